#pragma once

// The object routes "/{bucket}/{*key}" and the DeleteObjects POST on "/{bucket}". The
// router registers these entries; each takes the request whole (bucket and key from the
// path parameters "bucket" and "key") and answers every failure with its S3 error
// document.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/s3/app.h"

#include <cstddef>

namespace zendrovad::s3 {

zendrova_io::Task<zendrova_io::http::Response> get_object(AppState state,
                                                          zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> head_object(AppState state,
                                                           zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> delete_object(AppState state,
                                                             zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> put_object(AppState state,
                                                          zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> post_object(AppState state,
                                                           zendrova_io::http::Request req);
// POST "/{bucket}" and "/{bucket}/". Each key's <Error> is what a DeleteObject of it
// would answer (map_delete_failure); each key answered with a server fault is logged with
// its bucket and key, as a whole answer is (log_server_fault), the first
// kMaxKeyFaultsLogged of a request one line each and the rest counted in one more line.
// A key cut short because the client went away ends the request as the client's
// (kClientClosedRequest), nothing logged.
zendrova_io::Task<zendrova_io::http::Response> delete_objects(AppState state,
                                                              zendrova_io::http::Request req);

// The keys of one DeleteObjects whose server faults are logged one line each: when a set
// cannot be reached every key of it fails alike, and one request must not flood the log.
inline constexpr size_t kMaxKeyFaultsLogged = 10;

}  // namespace zendrovad::s3
