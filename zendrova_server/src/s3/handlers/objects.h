#pragma once

// The object routes "/{bucket}/{*key}" and the DeleteObjects POST on "/{bucket}". The
// router registers these entries; each takes the request whole (bucket and key from the
// path parameters "bucket" and "key") and answers every failure with its S3 error
// document.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/s3/app.h"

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
// POST "/{bucket}" and "/{bucket}/".
zendrova_io::Task<zendrova_io::http::Response> delete_objects(AppState state,
                                                              zendrova_io::http::Request req);

}  // namespace zendrovad::s3
