/*
 * Chooses between gzip and plain answers and produces gzip bytes, either in one call or by joining
 * parts deflated separately. DeflatePart keeps the CRC and length of its text beside the raw
 * deflate bytes, so GzipJoin can write the trailer without seeing the text again. SendCoded
 * compresses nothing; it picks between bodies prepared earlier. No state is kept between calls.
 */
#include "server/http/gzip.h"

#include <zlib.h>

#include <cstdlib>

#include "pkg/common/geo.h"
#include "server/http/http.h"

namespace qor::http {

// The first gzip or x-gzip item decides. For "br, gzip;q=0" the first round skips br, the second
// finds "q=0", which parses to 0, and the result is false.
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    std::string_view params;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      params = item.substr(semi + 1);
      item = item.substr(0, semi);
    }
    item = common::TrimSpace(item);
    if (!HeaderNameEquals(item, "gzip") && !HeaderNameEquals(item, "x-gzip")) continue;
    params = common::TrimSpace(params);
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      // strtod needs a terminated string, which a view into the header is not, hence the copy.
      // Text that is no number parses as 0 and counts as a refusal.
      std::string q(common::TrimSpace(params.substr(2)));
      if (std::strtod(q.c_str(), nullptr) <= 0) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<DeflatedPart> DeflatePart(std::string_view data, bool last, int level) {
  z_stream zs{};
  // Negative windowBits: raw deflate, no header or trailer of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  DeflatedPart part;
  part.size = data.size();
  part.crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // A full flush ends the piece byte-aligned without a final block and
  // leaves nothing for the next piece to refer back to.
  const int flush = last ? Z_FINISH : Z_FULL_FLUSH;
  int rc = Z_OK;
  do {
    size_t have = part.bytes.size();
    // deflateBound is meant for Z_FINISH and a full flush can go past it, hence the spare bytes; a
    // round that still fills the buffer leads to another with more room.
    part.bytes.resize(have + deflateBound(&zs, zs.avail_in) + 64);
    zs.next_out = reinterpret_cast<Bytef*>(part.bytes.data() + have);
    zs.avail_out = static_cast<uInt>(part.bytes.size() - have);
    rc = deflate(&zs, flush);
    part.bytes.resize(part.bytes.size() - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_out == 0 || zs.avail_in > 0 || (last && rc != Z_STREAM_END)));
  deflateEnd(&zs);
  // A last part must have reached the end of its stream, while any other part leaves the stream
  // open and so ends with Z_OK.
  if (last ? rc != Z_STREAM_END : rc != Z_OK) return std::nullopt;
  return part;
}

SharedPieces GzipJoin(const DeflatedPart& first, std::shared_ptr<const DeflatedPart> middle,
                      const DeflatedPart& last) {
  // Header: magic, deflate, no flags, no time, no extra flags, Unix.
  std::string head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  head += first.bytes;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
  for (const DeflatedPart* p : {&first, middle.get(), &last}) {
    // crc32_combine needs the length of the text being appended, not of its deflated bytes.
    // Starting from the CRC of an empty text makes the first round yield the first part's own CRC.
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
    size += p->size;
  }
  std::string tail = last.bytes;
  // The trailer is the CRC, then the text length modulo 2^32, both with the low byte first: a
  // length of 300 becomes 2c 01 00 00.
  for (uint64_t v : {static_cast<uint64_t>(crc), size})
    for (int i = 0; i < 4; ++i) tail += static_cast<char>((v >> (8 * i)) & 0xff);
  // The middle's bytes live as long as the part they belong to.
  std::shared_ptr<const std::string> shared(middle, &middle->bytes);
  return {std::make_shared<const std::string>(std::move(head)), std::move(shared),
          std::make_shared<const std::string>(std::move(tail))};
}

void SendCoded(const Request& req, Response& res, std::string_view content_type, SharedPieces plain,
               SharedPieces gzip) {
  res.status = 200;
  res.body.clear();
  res.shared_body.reset();
  res.static_body.reset();
  res.SetHeader("Content-Type", std::string(content_type));
  // Set for the plain answer too, so that a cache does not hand one coding to a client that asked
  // for the other.
  res.SetHeader("Vary", "Accept-Encoding");
  if (!gzip.empty() && AcceptsGzip(req.GetHeader("Accept-Encoding"))) {
    res.SetHeader("Content-Encoding", "gzip");
    res.shared_pieces = std::move(gzip);
  } else {
    res.shared_pieces = std::move(plain);
  }
}

}  // namespace qor::http
