#pragma once

// The cache routes "/zendrova/cache/{*key}" over the node's InMemoryStore. They sit behind
// Signature Version 4 like the S3 routes: the store is node memory, not for anyone who can
// reach the port.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/s3/app.h"

namespace zendrovad::s3 {

// GET: 200 "application/octet-stream" with the stored bytes (shared, not copied), or 404
// with an empty body.
zendrova_io::Task<zendrova_io::http::Response> cache_get(AppState state,
                                                         zendrova_io::http::Request req);

// PUT: reads the whole body (its payload hash checked as the signature promises) and
// stores it under the key: 200, empty body. A value above the store's per-value limit is
// refused with 413 before it is read; a store whose budget it would overrun answers 503
// "SlowDown" and keeps its old value. A body that cannot be read: 400, plain text
// "Failed to buffer the request body", and the store is unchanged.
zendrova_io::Task<zendrova_io::http::Response> cache_put(AppState state,
                                                         zendrova_io::http::Request req);

}  // namespace zendrovad::s3
