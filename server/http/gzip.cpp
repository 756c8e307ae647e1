#include "server/http/gzip.h"

#include <zlib.h>

#include <cstdlib>

#include "pkg/common/geo.h"
#include "server/http/http.h"

namespace qor::http {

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

void SendCoded(const Request& req, Response& res, std::string_view content_type,
               std::shared_ptr<const std::string> plain, std::shared_ptr<const std::string> gzip) {
  res.status = 200;
  res.body.clear();
  res.SetHeader("Content-Type", std::string(content_type));
  res.SetHeader("Vary", "Accept-Encoding");
  if (gzip && AcceptsGzip(req.GetHeader("Accept-Encoding"))) {
    res.SetHeader("Content-Encoding", "gzip");
    res.shared_body = std::move(gzip);
  } else {
    res.shared_body = std::move(plain);
  }
}

}  // namespace qor::http
