// Fuzzes what the S3 front end reads from a request head (see head_text.h) before any
// handler touches the engine: the bucket and object queries, the table's choice of
// operation, Range, Content-Length, x-amz-copy-source, the version id and the
// conditional headers. Beyond not crashing:
//   - the table either serves a head (with a handler) or refuses it, never both;
//   - a Range that parses is ordered (start <= end), and the window it leaves of an
//     object of any size lies inside the object and is not empty;
//   - a Content-Length that parses is the decimal the header holds.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of request heads into the directory given as its argument.

#include "check.h"
#include "head_text.h"
#include "s3/handlers/bucket_query.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/object_get.h"
#include "s3/handlers/object_put.h"
#include "s3/handlers/operations.h"
#include "s3/handlers/small_body.h"
#include "zendrova_storage/engine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

using namespace zendrovad::s3;

#ifndef ZV_FUZZ_SEEDS

namespace {

using zv_fuzz::check;

void check_range(const zendrova_storage::ByteRange& range) {
    if (const auto* ft = std::get_if<zendrova_storage::ByteRange::FromTo>(&range.v)) {
        check(ft->start <= ft->end, "range ends before it starts");
    }
    for (const uint64_t size :
         {uint64_t{0}, uint64_t{1}, uint64_t{4096}, UINT64_MAX - 1, UINT64_MAX}) {
        if (const auto w = zendrova_storage::resolve(range, size)) {
            check(w->length > 0 && w->offset < size && w->length <= size - w->offset,
                  "range window outside the object");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zv_fuzz::HeadText head = zv_fuzz::parse_head_text(zv_fuzz::as_text(data, size));
    const auto& headers = head.headers;
    std::optional<std::string_view> query;
    if (const auto q = head.target.find('?'); q != std::string::npos) {
        query = std::string_view(head.target).substr(q + 1);
    }

    (void)BucketQuery::decode(query);
    (void)ObjectQuery::decode(query);
    (void)unimplemented_subresource(query.value_or(""));
    for (const S3Resource r : {S3Resource::Service, S3Resource::Bucket, S3Resource::Object}) {
        const S3Decision d = decide_operation(r, head.method, query.value_or(""), headers);
        check(d.refusal.has_value() != (d.handler != nullptr), "neither served nor refused");
        if (d.refusal) (void)d.refusal->message();
    }

    if (auto range = parse_range_header(headers); range && *range) check_range(**range);
    if (const auto length = parse_content_length(headers)) {
        std::string_view text = *headers.get("content-length");
        if (text.starts_with('+')) text.remove_prefix(1);
        check(text.find_first_not_of("0123456789") == std::string_view::npos,
              "Content-Length with more than digits");
        while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
        check(std::to_string(*length) == text, "Content-Length is not the decimal sent");
    }
    if (const auto source = headers.get("x-amz-copy-source")) (void)parse_copy_source(*source);
    (void)parse_version_id(headers.get("x-amz-version-id"));
    (void)parse_version_conditions(headers, "");
    (void)parse_version_conditions(headers, "x-amz-copy-source-");
    (void)write_precondition(headers);
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string seeds[] = {
        "GET /bucket?list-type=2&prefix=photos%2F&delimiter=%2F&max-keys=1000&"
        "continuation-token=abc&start-after=x&encoding-type=url&fetch-owner=true\n",
        "GET /bucket?marker=m&max-keys=%2B10&prefix=a+b\n",
        "GET /bucket?versioning\n",
        "GET /bucket?acl&location\n",
        "DELETE /bucket?force=true\n",
        "GET /bucket/key?versionId=0123456789abcdef0123456789abcdef\n"
        "range: bytes=0-99\nif-match: \"abc\", W/\"def\"\n"
        "if-modified-since: Sun, 06 Nov 1994 08:49:37 GMT\n",
        "GET /bucket/key?partNumber=2\nrange: bytes=-500\n",
        "GET /bucket/key\nrange: bytes=100-\nif-none-match: *\n",
        "PUT /bucket/key\ncontent-length: 1048576\nif-none-match: *\n",
        "PUT /bucket/key?partNumber=3&uploadId=0f1e2d\ncontent-length: +0042\n",
        "PUT /bucket/dst\nx-amz-copy-source: /src-bucket/some%20key%2Fpath\n"
        "x-amz-copy-source-if-match: \"etag\"\n"
        "x-amz-copy-source-if-unmodified-since: Tue, 02 Jan 2024 03:04:05 GMT\n"
        "x-amz-metadata-directive: REPLACE\n",
        "PUT /bucket/dst?partNumber=1&uploadId=u\nx-amz-copy-source: b/k\n"
        "x-amz-copy-source-range: bytes=0-10\n",
        "POST /bucket/key?uploads\n",
        "POST /bucket/key?uploadId=abc\n",
        "POST /bucket?delete\ncontent-length: 118\n",
        "PUT /bucket?tagging\n",
        "GET /?x-id=ListBuckets\n",
    };
    return dir->write_all(seeds);
}

#endif
