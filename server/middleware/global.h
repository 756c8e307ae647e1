#pragma once

// Middleware that runs for every request, in this order: RequestLogger,
// Recovery, CORS.

#include "server/http/http.h"

namespace qor::middleware {

// One line per request on standard output: time, status, duration, client
// address, method and path.
http::HandlerFunc RequestLogger();

// Catches a failure escaping any later handler: its description and a stack
// trace go to standard error and the request is answered 500 with no body.
http::HandlerFunc Recovery();

// Sets the three CORS headers on every answer and ends OPTIONS requests with
// 204 before any route or guard runs.
http::HandlerFunc CORS();

}  // namespace qor::middleware
