#pragma once

// HTTP GET for the update server with libcurl: one overall time limit for
// connection, redirects and body; redirects followed (http and https only);
// the proxy variables of the environment honoured; TLS peers verified.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/qorcli/error.h"

namespace qor::cli {

// Receives the body in pieces; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

// The final response's status code, or a transport error. The body of every
// status is passed to sink.
Result<long> HttpGet(const std::string& url, std::chrono::seconds limit, const BodySink& sink);

}  // namespace qor::cli
