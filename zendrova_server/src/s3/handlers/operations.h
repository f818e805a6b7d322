#pragma once

// What the S3 front end serves: for each resource (the service "/", a bucket, an object)
// the query keys that select an operation or change what one does, and for each method
// whether that is served or refused. A request that asks for something the front end
// does not serve is answered 501 NotImplemented "<Operation> is not implemented" before
// any handler runs, on every method, so nothing is ever done in its place (a PUT of an
// ACL never overwrites the object, a DELETE of tagging never removes it).
//
// Keys are matched byte for byte as they stand in the raw query, before any decoding
// and case-sensitively. A key in no table (the "x-id" that SDKs append, the presigned
// "X-Amz-*" parameters, listing parameters on a method that does not list) asks for
// nothing and is passed on.

#include "zendrova_io/http/message.h"
#include "zendrovad/s3/error.h"

#include <optional>
#include <string_view>

namespace zendrovad::s3 {

enum class S3Resource { Service, Bucket, Object };

// The refusal of a request on `resource`, or nothing when it is served. A key that
// selects a served operation of the method makes the request that operation, whatever
// other sub-resources the query names (GET "?versioning&acl" is GetBucketVersioning);
// otherwise the first key, in query order, that the method does not serve decides. HEAD
// is judged as GET. On an object, an "x-amz-copy-source" together with "partNumber" or
// "uploadId", and any "x-amz-copy-source-range", ask for UploadPartCopy.
// Then the headers: on an object write (PUT, POST) or a bucket's PUT, headers that ask
// for a feature the stored object or bucket would not have (server-side encryption, ACLs
// other than the owner's own, tags, Object Lock, other storage classes, website
// redirects) are refused; on an object read, encryption headers are.
std::optional<FixedText> unserved_operation(S3Resource resource, std::string_view method,
                                            std::string_view raw_query,
                                            const zendrova_io::http::HeaderMap& headers);

// As unserved_operation for the query alone.
std::optional<FixedText> unserved_query(S3Resource resource, std::string_view method,
                                        std::string_view raw_query);

}  // namespace zendrovad::s3
