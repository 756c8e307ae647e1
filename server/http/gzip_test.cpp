#include "server/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

// Joined parts inflate to the texts in order, with the trailer's CRC and
// length checked by zlib: empty parts, a middle larger than the window and
// incompressible bytes included.
TEST(GzipJoin, PartsInflateToTheWholeText) {
  std::mt19937 rng(7);
  std::string noise(300'000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repeated;
  while (repeated.size() < 200'000) repeated += R"({"ip":"198.18.0.1","reason":"manual"},)";
  const std::vector<std::vector<std::string>> cases = {
      {"", repeated, "]}}"},
      {"{\"a\":", noise, ""},
      {"only the last part"},
      {"", "", ""},
  };
  for (const auto& texts : cases) {
    std::vector<DeflatedPart> parts;
    std::string whole;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto part = DeflatePart(texts[i], i + 1 == texts.size());
      ASSERT_TRUE(part);
      parts.push_back(std::move(*part));
      whole += texts[i];
    }
    std::string joined;
    if (parts.size() == 1) joined = GzipJoin({&parts[0]});
    else joined = GzipJoin({&parts[0], &parts[1], &parts[2]});
    EXPECT_EQ(Gunzip(joined), whole) << texts.size() << " parts, " << whole.size() << " bytes";
  }
}

}  // namespace
}  // namespace qor::http
