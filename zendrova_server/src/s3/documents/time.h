#pragma once

// The time texts of the S3 documents.

#include <cstdint>
#include <string>

namespace zendrovad::s3 {

// The latest millisecond the documents can write: 9999-12-31T23:59:59.999Z.
inline constexpr uint64_t kMaxDocumentTimeMs = 253402300799999;

// `ms` (milliseconds since the Unix epoch) as RFC 3339 UTC text:
// "YYYY-MM-DDTHH:MM:SS", then "." and the milliseconds without trailing zeros when they
// are not zero (500 ms ".5", 120 ms ".12", 1 ms ".001"), then "Z". A value past
// kMaxDocumentTimeMs gives "1970-01-01T00:00:00Z". The one conversion of every document
// (listings, bucket listing, copy results). Pure; never fails.
std::string rfc3339_from_ms(uint64_t ms);

}  // namespace zendrovad::s3
