#pragma once

// The bucket handlers: ListBuckets on "/", and PUT, HEAD, DELETE and GET on "/{bucket}"
// (CreateBucket, PutBucketVersioning, HeadBucket, DeleteBucket, GetBucketLocation,
// GetBucketVersioning, the refused sub-resources, ListObjects V1 and V2).
//
// Each route entry takes the request whole (the bucket from the path parameter "bucket",
// the BucketQuery from the raw query, refused with a plain-text 400 before anything
// else) and answers every failure with its S3 error document. Runtime-thread only.

#include "s3/handlers/bucket_query.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zendrovad::s3 {

// The most bytes of a PutBucketVersioning document.
inline constexpr uint64_t kMaxVersioningBody = 64 * 1024;

using HandlerResult = zendrova_io::Task<zendrova_io::Result<zendrova_io::http::Response, AppError>>;

// ---- The typed handlers. ----

// GET "/": every bucket with its creation date.
HandlerResult list_buckets(AppState state);
// CreateBucket, or PutBucketVersioning when the query holds "versioning".
HandlerResult put_bucket(AppState state, std::string bucket, BucketQuery query,
                         zendrova_io::http::Request req);
HandlerResult put_bucket_versioning(AppState state, std::string bucket,
                                    zendrova_io::http::Request req);
HandlerResult head_bucket(AppState state, std::string bucket);
// Forced (the bucket removed with what it holds) only for "force" with an empty value or
// "true"; any other value is an ordinary delete that refuses a bucket with objects.
HandlerResult delete_bucket(AppState state, std::string bucket, BucketQuery query);
// "location", then "versioning", then the first refused sub-resource of the raw query,
// then ListObjectsV2 ("list-type" present) or ListObjects.
HandlerResult get_bucket_query(AppState state, std::string bucket, BucketQuery query,
                               std::string raw_query);
HandlerResult list_objects_v2(AppState state, std::string bucket, BucketQuery query);
HandlerResult list_objects_v1(AppState state, std::string bucket, BucketQuery query);

enum class VersioningParse { Ok, Malformed };

// Reads the Status of a VersioningConfiguration document into `status` (left empty when
// it has none): the root element's name is not checked, a namespace prefix is
// disregarded, other children are skipped. A document with a DTD, a second Status, or
// that is not well-formed XML is malformed.
VersioningParse parse_versioning(std::string_view doc, std::optional<std::string>& status);

// Whether DELETE's "force" parameter asks for a forced delete.
bool force_requested(const BucketQuery& query);

// ---- The route entries (decode the request, run the typed handler, answer). ----

zendrova_io::Task<zendrova_io::http::Response> route_list_buckets(AppState state,
                                                                  zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> route_put_bucket(AppState state,
                                                                zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> route_head_bucket(AppState state,
                                                                 zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> route_delete_bucket(AppState state,
                                                                   zendrova_io::http::Request req);
zendrova_io::Task<zendrova_io::http::Response> route_get_bucket(AppState state,
                                                                zendrova_io::http::Request req);

}  // namespace zendrovad::s3
