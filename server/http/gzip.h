#pragma once

// Content coding: gzip answers for clients that accept them.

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

// Answers `req` with one of two prepared bodies, shared and never copied:
// `gzip` (Content-Encoding: gzip) when given and the request accepts it,
// `plain` otherwise. The answer varies on Accept-Encoding either way.
void SendCoded(const Request& req, Response& res, std::string_view content_type,
               std::shared_ptr<const std::string> plain, std::shared_ptr<const std::string> gzip);

}  // namespace qor::http
