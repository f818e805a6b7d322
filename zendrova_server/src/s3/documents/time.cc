/*
 * Turns a millisecond count into the date text of the S3 documents by splitting it into a day
 * number, a second of the day and a millisecond remainder.
 */
#include "s3/documents/time.h"

#include "zendrova_io/civil_date.h"

#include <cstdio>

namespace zendrovad::s3 {

using zendrova_io::civil_from_days;
using zendrova_io::CivilDate;

std::string rfc3339_from_ms(uint64_t ms) {
    if (ms > kMaxDocumentTimeMs) return "1970-01-01T00:00:00Z";
    const uint64_t secs = ms / 1000;
    const unsigned millis = static_cast<unsigned>(ms % 1000);
    const CivilDate date = civil_from_days(static_cast<int64_t>(secs / 86400));
    // 86399999 ms is day 0 with in_day 86399 and millis 999, which prints as 23:59:59.999.
    const unsigned in_day = static_cast<unsigned>(secs % 86400);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                          static_cast<long long>(date.year), date.month, date.day, in_day / 3600,
                          in_day / 60 % 60, in_day % 60);
    std::string out(buf, static_cast<size_t>(n));
    if (millis != 0) {
        char frac[4];
        std::snprintf(frac, sizeof frac, "%03u", millis);
        // millis is not zero here, so the trimming loop meets another digit before the view runs
        // empty: "120" becomes "12".
        std::string_view digits(frac, 3);
        while (digits.back() == '0') digits.remove_suffix(1);
        out.push_back('.');
        out.append(digits);
    }
    out.push_back('Z');
    return out;
}

}  // namespace zendrovad::s3
