#pragma once

// The pieces of CopyObject that tests reach directly.

#include "zendrova_io/result.h"
#include "zendrovad/s3/error.h"

#include <string>
#include <string_view>

namespace zendrovad::s3 {

struct CopySource {
    std::string bucket;
    std::string key;
    bool operator==(const CopySource&) const = default;
};

// The "x-amz-copy-source" value: visible ASCII, leading "/"s dropped, percent-decoded
// (an escape that is not "%" and two hex digits stays), valid UTF-8, no "?versionId=",
// then "bucket/key" split at the first "/". The names pass validate_bucket_and_key.
zendrova_io::Result<CopySource, AppError> parse_copy_source(std::string_view value);

}  // namespace zendrovad::s3
