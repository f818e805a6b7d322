/*
 * Serves byte values from the node's in-memory store under the key taken from the route. A read is
 * one lookup. A write first refuses conflicting header lines, then buffers the body under the
 * store's per-value limit, and hands it over with its memory charge. Each way the buffering or the
 * store can fail is mapped to its own HTTP status, and the store is touched only after the body
 * was read successfully.
 */
#include "s3/handlers/cache.h"

#include "s3/handlers/operations.h"
#include "s3/handlers/small_body.h"

#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Body;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

namespace {

// The result owns its text, so it can be moved into the store. A route without the parameter gives
// the empty key.
std::string key_of(const Request& req) {
    return std::string(req.param("key").value_or(std::string_view()));
}

Response buffer_failure(int status, std::string_view why) {
    return Response::text(status, "text/plain; charset=utf-8",
                          "Failed to buffer the request body: " + std::string(why));
}

Response slow_down() { return s3_error_response(503, "SlowDown", "cache memory budget exhausted"); }

}  // namespace

Task<Response> cache_get(AppState state, Request req) {
    std::optional<Bytes> value = state.store().get(key_of(req));
    // Only a missing entry is a 404: a stored value of zero bytes still gives 200 with an empty
    // body.
    if (!value) co_return Response::with_status(404);
    Response r;
    r.status = 200;
    r.headers.set("content-type", "application/octet-stream");
    r.body = Body::full(std::move(*value));
    co_return r;
}

Task<Response> cache_put(AppState state, Request req) {
    // The body's digests carry one value each, as on the S3 routes.
    if (std::optional<S3Refusal> refused = differing_lines(req.headers)) {
        co_return refused->into_response();
    }
    InMemoryStore& store = state.store();
    std::string key = key_of(req);
    Task<Result<Bytes, SmallBodyError>> read =
        read_small_body(state.auth(), req, store.limits().max_value_bytes);
    Result<Bytes, SmallBodyError> body = co_await std::move(read);
    if (!body) {
        SmallBodyError& e = body.error();
        switch (e.kind) {
            case SmallBodyError::Kind::MissingLength:
                co_return buffer_failure(411, "a Content-Length is required");
            case SmallBodyError::Kind::TooLarge:
                co_return buffer_failure(413, "length limit exceeded");
            case SmallBodyError::Kind::Refused:
                co_return std::move(*e.cause).into_response();
            case SmallBodyError::Kind::Unreadable:
                // A cause of another kind than Storage has a more exact answer of its own. A
                // storage cause, or none at all, falls through to the plain 400.
                if (e.cause && e.cause->kind() != AppErrorKind::Storage) {
                    co_return std::move(*e.cause).into_response();
                }
                co_return buffer_failure(400, "the body could not be read or failed its check");
        }
    }
    // The size is read before the call below moves the body out: argument evaluation order is not
    // fixed, so computing the charge inside that call could see an emptied body.
    const uint64_t charge = InMemoryStore::charge_for(body->size());
    switch (store.put_chunk(std::move(key), std::move(body).value(), charge)) {
        case InMemoryStore::PutOutcome::Stored:
            co_return Response::with_status(200);
        case InMemoryStore::PutOutcome::TooLarge:
            co_return buffer_failure(413, "length limit exceeded");
        case InMemoryStore::PutOutcome::OverBudget:
            co_return slow_down();
    }
    // The switch covers the named outcomes; this return keeps the coroutine from running off its
    // end without a response.
    co_return slow_down();
}

}  // namespace zendrovad::s3
