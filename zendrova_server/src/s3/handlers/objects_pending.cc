// PLACEHOLDER: the object handlers are not written yet. Until they are, every object route
// answers 501 "NotImplemented". Replace this whole file with the object handlers (same
// declarations, s3/handlers/objects.h).

#include "s3/handlers/objects.h"
#include "zendrovad/s3/error.h"

namespace zendrovad::s3 {

using zendrova_io::Task;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

namespace {

Task<Response> pending(AppState, Request) {
    co_return AppError(AppError::NotImplemented{"object operations are not available yet"})
        .into_response();
}

}  // namespace

Task<Response> get_object(AppState s, Request r) { return pending(std::move(s), std::move(r)); }
Task<Response> head_object(AppState s, Request r) { return pending(std::move(s), std::move(r)); }
Task<Response> delete_object(AppState s, Request r) { return pending(std::move(s), std::move(r)); }
Task<Response> put_object(AppState s, Request r) { return pending(std::move(s), std::move(r)); }
Task<Response> post_object(AppState s, Request r) { return pending(std::move(s), std::move(r)); }
Task<Response> delete_objects(AppState s, Request r) { return pending(std::move(s), std::move(r)); }

}  // namespace zendrovad::s3
