#include "server/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <random>

namespace qor::http {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream must end with its trailer checked";
  EXPECT_EQ(zs.avail_in, 0u) << "nothing may follow the trailer";
  inflateEnd(&zs);
  return out;
}

// Joined parts, sent as their pieces one after another, inflate to the
// texts in order, with the trailer's CRC and length checked by zlib: empty
// parts, a middle larger than the window and incompressible bytes included.
TEST(GzipJoin, PartsInflateToTheWholeText) {
  std::mt19937 rng(7);
  std::string noise(300'000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repeated;
  while (repeated.size() < 200'000) repeated += R"({"ip":"198.18.0.1","reason":"manual"},)";
  const std::vector<std::array<std::string, 3>> cases = {
      {"", repeated, "]}}"},
      {"{\"a\":", noise, ""},
      {"", "", ""},
      {repeated, "x", repeated},
  };
  for (const auto& texts : cases) {
    auto first = DeflatePart(texts[0], false);
    auto middle = DeflatePart(texts[1], false);
    auto last = DeflatePart(texts[2], true);
    ASSERT_TRUE(first && middle && last);
    auto shared = std::make_shared<const DeflatedPart>(std::move(*middle));
    SharedPieces pieces = GzipJoin(*first, shared, *last);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].get(), &shared->bytes) << "the middle part is sent as it is, not copied";
    std::string joined;
    for (const auto& p : pieces) joined += *p;
    EXPECT_EQ(Gunzip(joined), texts[0] + texts[1] + texts[2]) << joined.size() << " bytes";
  }
}

}  // namespace
}  // namespace qor::http
