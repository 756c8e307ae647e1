#pragma once

// HTTP GET for the update server with libcurl: one overall time limit for
// connection, redirects and body; the proxy variables of the environment
// honoured; TLS peers verified. What the tool fetches runs as root, so every
// address it is sent to, redirects included, must be HTTPS, or plain HTTP to
// this machine itself (a test or a local mirror).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/qorcli/error.h"

namespace qor::cli {

// Receives the body in pieces; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

// Fails, naming the address, unless url is https://, or http:// to
// localhost, 127.0.0.0/8 or [::1].
Status CheckFetchURL(const std::string& url);

// The final response's status code, or a transport error. Redirects are
// followed (at most 10) only to addresses CheckFetchURL accepts; the body of
// the final response, whatever its status, is passed to sink.
Result<long> HttpGet(const std::string& url, std::chrono::seconds limit, const BodySink& sink);

}  // namespace qor::cli
