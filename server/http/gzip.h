#pragma once

// Content coding: gzip answers for clients that accept them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace qor::http {

// Whether an Accept-Encoding header value admits a gzip-coded answer.
bool AcceptsGzip(std::string_view accept_encoding);

// Compresses `data` into the gzip format (RFC 1952); nullopt on failure.
std::optional<std::string> GzipCompress(std::string_view data, int level = 1);

// A piece of text deflated on its own (raw deflate, a fresh window), to be
// joined with others into one gzip stream without compressing the whole
// again: a piece that is not the last ends on a byte boundary with no final
// block, so the next piece's blocks follow it directly.
struct DeflatedPart {
  std::string bytes;
  uint32_t crc = 0;   // CRC-32 of the text
  uint64_t size = 0;  // length of the text
};
std::optional<DeflatedPart> DeflatePart(std::string_view data, bool last, int level = 1);

// The gzip stream (RFC 1952) of three parts' texts in order, as pieces to
// be sent one after another: the header with `first`'s bytes, `middle`'s
// bytes shared as they are, `last`'s bytes with the trailer. `first` and
// `middle` made with last == false, `last` with last == true.
SharedPieces GzipJoin(const DeflatedPart& first, std::shared_ptr<const DeflatedPart> middle,
                      const DeflatedPart& last);

// Answers `req` with one of two prepared bodies, shared and never copied:
// `gzip` (Content-Encoding: gzip) when given and the request accepts it,
// `plain` otherwise. The answer varies on Accept-Encoding either way.
void SendCoded(const Request& req, Response& res, std::string_view content_type, SharedPieces plain,
               SharedPieces gzip);

}  // namespace qor::http
