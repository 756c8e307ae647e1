#pragma once

#include <expected>
#include <span>
#include <string>

#include "server/http/embedded.h"
#include "server/http/http.h"

namespace qor::api {

// Registers the administration console: files under /admin/assets/, the
// index page at /admin and /admin/, the redirect from /, and the fallback
// for everything else (the index page for the console's own client-side
// paths under /admin/, a JSON 404 otherwise). Fails with the start-up message
// when the bundle lacks its assets folder or its index page.
std::expected<void, std::string> RegisterConsole(http::Router& router, std::span<const http::EmbeddedFile> files);

}  // namespace qor::api
