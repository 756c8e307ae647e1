#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qor::http {

// One file of a folder tree compiled into the program. All views point at
// static storage and stay valid for the life of the process.
struct EmbeddedFile {
  std::string_view path;   // relative to the tree's root, '/'-separated, e.g. "assets/app.js"
  std::string_view data;
  std::string_view etag;   // quoted strong validator derived from the content
  int64_t mtime;           // seconds since 1970 of the source file at build time
};

}  // namespace qor::http

namespace qor::web {

// The console bundle (index.html and assets/), generated at build time.
std::span<const qor::http::EmbeddedFile> Files();

}  // namespace qor::web
