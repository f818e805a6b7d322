/*
 * Checks how a filter string decides which log events pass, how an event becomes a line of text,
 * and that a filtered event costs no field evaluation. The filter and format tests work on plain
 * values: a Filter is built from a string and queried, and format_line gets a complete Event. The
 * macro test goes through the process-wide settings that configure installs, so it loads the
 * environment's settings again when it ends.
 */
#include "zendrova_io/log.h"

#include <gtest/gtest.h>

#include <string>

namespace zendrova_io::log {
namespace {

// One bad directive spoils the whole list: "debug,=info" starts with a valid part, yet debug stays
// off because the value as a whole falls back to info.
TEST(LogFilterTest, DirectiveRules) {
    using L = Level;
    const struct {
        const char* env;  // null: unset
        L level;
        const char* target;
        bool enabled;
    } cases[] = {
        // Unset, invalid or non-UTF-8 values fall back to "info".
        {nullptr, L::kInfo, "zendrovad", true},
        {nullptr, L::kDebug, "zendrovad", false},
        {"bogus level!", L::kInfo, "zendrovad", true},
        {"bogus level!", L::kDebug, "zendrovad", false},
        {"zendrova_io=loud", L::kInfo, "zendrovad", true},
        {"debug,=info", L::kDebug, "zendrovad", false},
        {"\xff\xfe", L::kInfo, "zendrovad", true},
        {"debug\xc0\xaf", L::kDebug, "zendrovad", false},
        // An empty value is an empty list: nothing passes.
        {"", L::kError, "zendrovad", false},
        {" , ", L::kError, "zendrovad", false},
        // A bare level is the default for every target.
        {"warn", L::kWarn, "zendrova_io::purge", true},
        {"warn", L::kInfo, "zendrova_io::purge", false},
        {"TRACE", L::kTrace, "x", true},
        {"off", L::kError, "zendrovad", false},
        // Target prefixes match at "::" boundaries; the most specific wins.
        {"info,zendrova_io=debug", L::kDebug, "zendrova_io::purge", true},
        {"info,zendrova_io=debug", L::kDebug, "zendrova_io", true},
        {"info,zendrova_io=debug", L::kDebug, "zendrova_iox", false},
        {"info,zendrova_io=debug", L::kDebug, "zendrovad", false},
        {"zendrova_io=trace,zendrova_io::purge=warn", L::kInfo, "zendrova_io::purge", false},
        {"zendrova_io::purge=warn,zendrova_io=trace", L::kInfo, "zendrova_io::purge", false},
        {"zendrova_io::purge=warn,zendrova_io=trace", L::kInfo, "zendrova_io::purge2", true},
        {"zendrova_io=error,trace", L::kWarn, "zendrova_io::x", false},
        // Without a default, uncovered targets are off.
        {"zendrova_io=debug", L::kError, "zendrovad", false},
        // A bare target enables every level for it; blanks around directives are fine.
        {" zendrovad , warn ", L::kTrace, "zendrovad::lock_server", true},
        {" zendrovad , warn ", L::kInfo, "zendrova_io", false},
        // Among equally specific directives the later wins.
        {"debug,error", L::kWarn, "zendrovad", false},
        {"zendrovad=error,zendrovad=debug", L::kDebug, "zendrovad", true},
    };
    for (const auto& c : cases) {
        // env may be null, and building a std::string from a null pointer is undefined, so the
        // label swaps in a word first.
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " +
                     std::string(level_name(c.level)) + " " + c.target);
        // Malformed text still yields a usable Filter here, unlike parse, which returns an empty
        // optional.
        Filter f = Filter::from_env_value(c.env);
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
    }
}

TEST(LogFilterTest, ParseRefusesMalformedLists) {
    // The defects in turn: a second equals sign, an empty target, a blank inside a target, a
    // single trailing colon, an empty last segment, an empty first segment and an unknown level
    // name.
    for (const char* text : {"info=debug=trace", "=debug", "a b=info", "zendrova_io:=info",
                             "zendrova_io::=info", "::x=info", "x=verbose"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Filter::parse(text).has_value());
    }
}

TEST(LogFormatTest, LineLayout) {
    // 2021-03-04T05:06:07.089012Z
    const uint64_t t = 1614834367ull * 1000000000ull + 89012345ull;
    // The nanosecond part 89012345 prints as .089012: six digits with the leading zero kept and
    // the last 345 ns cut. Level names are right-aligned to five characters, hence two spaces
    // before INFO and one before ERROR.
    const struct {
        Level level;
        // With colour on, the padding sits inside the coloured level, while the message and the
        // field value carry no escapes.
        bool color;
        std::initializer_list<Field> fields;
        std::string want;
    } cases[] = {
        {Level::kInfo, false, {}, "2021-03-04T05:06:07.089012Z  INFO zendrovad: started\n"},
        {Level::kError,
         false,
         {{"runtime_id", 3}, {"cpu", 12u}, {"addr", std::string("10.0.0.1:9000")}},
         "2021-03-04T05:06:07.089012Z ERROR zendrovad: started runtime_id=3 cpu=12 "
         "addr=10.0.0.1:9000\n"},
        {Level::kWarn,
         true,
         {{"n", 1}},
         "\x1b[2m2021-03-04T05:06:07.089012Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mzendrovad:\x1b[0m "
         "started \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_line(Event{t, c.level, "zendrovad", "started", c.fields}, c.color),
                  c.want);
    }
    // Time zero still prints six fractional digits, and a five-letter level gets no padding.
    EXPECT_EQ(format_line(Event{0, Level::kDebug, "a::b", "m", {}}, false),
              "1970-01-01T00:00:00.000000Z DEBUG a::b: m\n");
}

TEST(LogFormatTest, NoColorNeedsANonEmptyUtf8Value) {
    EXPECT_FALSE(no_color_from_env_value(nullptr));
    EXPECT_FALSE(no_color_from_env_value(""));
    EXPECT_FALSE(no_color_from_env_value("\xff"));
    EXPECT_TRUE(no_color_from_env_value("1"));
}

// Nothing resets this counter, so the 0 and 1 expected below rely on no earlier call in the
// process.
int evaluations = 0;
int counted() { return ++evaluations; }

TEST(LogMacroTest, FilteredEventsDoNotEvaluateFields) {
    // There is no bare level, so zendrovad is off entirely while zendrova_io::purge passes from
    // warn upwards. Colour is off because the search below needs level and target side by side
    // without escapes.
    configure(*Filter::parse("zendrova_io=warn"), false);
    ZV_LOG_INFO("zendrova_io::purge", "skipped", {{"n", counted()}});
    ZV_LOG_DEBUG("zendrovad", "skipped");
    EXPECT_EQ(evaluations, 0);
    testing::internal::CaptureStdout();
    ZV_LOG_WARN("zendrova_io::purge", "kept", {{"n", counted()}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(evaluations, 1);
    EXPECT_NE(out.find(" WARN zendrova_io::purge: kept n=1\n"), std::string::npos) << out;
    // The filter is process-wide; without this call, later tests in the same process would keep
    // the warn filter.
    configure_from_env();
}

}  // namespace
}  // namespace zendrova_io::log
