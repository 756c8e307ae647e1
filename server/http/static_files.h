#pragma once

#include <span>
#include <string_view>

#include "server/http/embedded.h"
#include "server/http/http.h"

namespace qor::http {

// Serves files of an embedded tree. `prefix` is stripped from the request
// path ("/admin/assets/") and the rest is looked up as `subdir` + "/" + rest
// ("assets/app.js"). Answers GET and HEAD with a content type by extension,
// ETag/If-None-Match, Last-Modified/If-Modified-Since, single byte ranges
// (206/416) and, for the bare prefix, a plain listing of the folder's files.
// A path with "..", a NUL or a backslash never leaves the tree: it is served
// as missing. Missing files are passed to `not_found`.
HandlerFunc ServeEmbedded(std::span<const EmbeddedFile> files, std::string_view prefix,
                          std::string_view subdir, HandlerFunc not_found);

// Content type for a file name by its extension ("application/octet-stream"
// when unknown).
std::string_view ContentTypeFor(std::string_view name);

}  // namespace qor::http
