#pragma once

// What the S3 front end serves, as one table (operations.cc): for each resource (the
// service "/", a bucket, an object) and method, the operations it serves and what selects
// each, the query parameters each reads and the request headers each honours. The router
// registers the S3 routes from this table and hands every request to the handler of the
// operation the table finds for it; a request the table does not serve is answered 501
// NotImplemented before any handler runs or the engine is called, so nothing is ever done
// in its place (a PUT of an ACL never overwrites the object, a DELETE of a bucket's
// metadata configuration never deletes the bucket, an append never replaces the object).
//
// Query keys are read as the signature check reads them: percent-decoded in the lossy mode
// (zendrova_io::percent_decode_lossy), so "%61cl" is "acl", and compared case-sensitively.
// A request is served when
// - no key of its query selects an operation that is not served (the first such key, in
//   query order, names the refusal, e.g. "PutBucketEncryption is not implemented");
// - its keys select at most one served operation of the method (two at once are a
//   malformed request, 400), or none and the method has one served without a selecting
//   key (the "x-amz-copy-source" header chooses between PutObject and CopyObject, and
//   between UploadPart and UploadPartCopy);
// - every other key is a parameter that operation reads, or one of the few keys that
//   change nothing (e.g. "x-id"): else "<Operation> with <key> is not implemented";
// - every request header that the table names is honoured by that operation with the value
//   given, and every other "x-amz-*" header is one the table names: else "<Operation> with
//   <header> is not implemented" or the header's own text ("Server-side encryption is not
//   implemented"). Headers outside "x-amz-*" that the table does not name (Host,
//   User-Agent, Accept, Connection, ...) ask nothing of an S3 operation and pass;
// - every header the table says carries one value (Range, x-amz-copy-source, the body's
//   digests and payload mode) has lines that all say the same, blanks around each aside:
//   else 400 with the header's code (InvalidArgument for Range, InvalidDigest for
//   Content-MD5, InvalidRequest for the others), "<header> is given on several lines that
//   differ". The handlers and the body layer then read the first line as the value.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/s3/app.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::s3 {

enum class S3Resource { Service, Bucket, Object };

// A route entry: the handler of the operations that one row or more of the table give it.
using S3Handler = zendrova_io::Task<zendrova_io::http::Response> (*)(AppState,
                                                                     zendrova_io::http::Request);

// Why a request is refused. Views into the table or into the request: valid while both
// are. No allocation until message() is called.
struct S3Refusal {
    // A request whose keys select two served operations at once is malformed (400
    // MalformedRequest "<subject> and <detail> cannot be asked for in one request"), and
    // lines of one header that differ are answered 400 (several_lines_code); every other
    // refusal is 501 NotImplemented.
    bool conflict = false;
    // The whole text when not empty ("Object Lock is not supported")...
    std::string_view text;
    // ...else subject + " with " + detail (+ ": " + value) + " is not implemented", or
    // subject + " is not implemented" when there is no detail.
    std::string_view subject;
    std::string_view detail;
    std::string_view value;
    // Set for a header that carries one value given on lines that differ: a 400 with this
    // S3 code and the message subject + " is given on several lines that differ".
    std::string_view several_lines_code;

    // The message (bytes of the request outside visible ASCII shown as "?", each of
    // `detail` and `value` cut to its first 64 bytes).
    std::string message() const;
    // The error document: 501 NotImplemented, 400 MalformedRequest for a conflict, or the
    // 400 of lines that differ.
    zendrova_io::http::Response into_response() const;
};

// What the table makes of a request.
struct S3Decision {
    // The operation's name ("PutObject") and its route entry, when served.
    std::string_view operation;
    S3Handler handler = nullptr;
    // Set when refused.
    std::optional<S3Refusal> refusal;
};

// Looks `method`, the raw query (without "?") and the headers of a request on `resource`
// up in the table. HEAD on the service is judged as its GET. Never allocates.
S3Decision decide_operation(S3Resource resource, std::string_view method,
                            std::string_view raw_query,
                            const zendrova_io::http::HeaderMap& headers);

// The refusal of the first header that the table says carries one value and that is
// given on lines that differ (see above), or nothing. decide_operation applies it; so
// does every route that reads such a header outside the table (the cache's writes and
// their digests). Never allocates.
std::optional<S3Refusal> differing_lines(const zendrova_io::http::HeaderMap& headers);

// As decide_operation for the query alone, without headers.
std::optional<S3Refusal> unserved_query(S3Resource resource, std::string_view method,
                                        std::string_view raw_query);

// A resource and method the table serves some operation on.
struct S3Route {
    S3Resource resource;
    std::string_view method;
};

// Every resource and method the table serves anything on, once each, in the table's order
// (the order the router registers them in, which the "allow" header of a 405 lists).
std::vector<S3Route> served_routes();

}  // namespace zendrovad::s3
