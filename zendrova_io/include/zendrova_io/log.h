#pragma once

// Structured logging: one text line per event on standard output,
//   2026-01-02T03:04:05.123456Z  INFO zendrova_io::purge: message path=/a count=3
// (UTC time with microseconds, level, target, message, fields as name=value), with colour
// escape sequences unless NO_COLOR holds a non-empty UTF-8 value. Which events pass is set
// by the ZENDROVA_LOG filter (see Filter). Safe to call from any thread; each line is
// written whole.
//
// Use the macros: their fields are not even evaluated when the event is filtered out.
//   ZV_LOG_INFO("zendrova_io::purge", "trash swept", {{"path", p}, {"files", n}});

#include <fmt/core.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_io::log {

// Ordered from the least to the most verbose.
enum class Level : uint8_t { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for kOff).
std::string_view level_name(Level level);

// One named field; the value is formatted with fmt when the field is made.
struct Field {
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
    std::string_view name;
    std::string value;
};

// A level filter made of comma-separated directives:
//   "<level>"           the default for every target;
//   "<target>=<level>"  events of <target> and its sub-targets ("zendrova_io" covers
//                       "zendrova_io::purge" but not "zendrova_iox");
//   "<target>"          every level for that target.
// Levels: off, error, warn, info, debug, trace (any case). The most specific (longest)
// matching target wins; among equals, the later directive. A target no directive covers
// gets the default, which is off when there is none. Blanks around directives and empty
// directives are ignored; an empty text is a valid, empty list that lets nothing through.
class Filter {
public:
    // Parses a directive list; nullopt when any directive is not valid.
    static std::optional<Filter> parse(std::string_view text);
    // The filter for the value of ZENDROVA_LOG: "info" when the variable is unset (null),
    // not valid UTF-8 or not a valid list; otherwise the parsed list.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive allows (a quick first check).
    Level max_level() const { return max_; }

private:
    struct Directive {
        std::string target;  // empty: the default
        Level level;
    };
    std::vector<Directive> directives_;
    Level max_ = Level::kOff;
};

// One event, as the formatter sees it.
struct Event {
    uint64_t unix_nanos;  // time of the event
    Level level;
    std::string_view target;
    std::string_view message;
    std::initializer_list<Field> fields;
};

// The output line of `e`, ending with '\n'; with colour escape sequences when `color`.
std::string format_line(const Event& e, bool color);

// True when NO_COLOR's value (null when unset) turns colour off: non-empty valid UTF-8.
bool no_color_from_env_value(const char* value);

// Replaces the process-wide filter and colour choice. Until this is called they are read
// from ZENDROVA_LOG and NO_COLOR at the first event.
void configure(Filter filter, bool color);
// Reads ZENDROVA_LOG and NO_COLOR now.
void configure_from_env();

// Whether an event of `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

// Formats and writes one event (the filter is checked again).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace zendrova_io::log

#define ZV_LOG(level, target, message, ...)                                                    \
    do {                                                                                       \
        if (::zendrova_io::log::enabled((level), (target))) {                                  \
            ::zendrova_io::log::write((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                      \
    } while (0)

#define ZV_LOG_ERROR(target, message, ...) \
    ZV_LOG(::zendrova_io::log::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_WARN(target, message, ...) \
    ZV_LOG(::zendrova_io::log::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_INFO(target, message, ...) \
    ZV_LOG(::zendrova_io::log::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_DEBUG(target, message, ...) \
    ZV_LOG(::zendrova_io::log::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_TRACE(target, message, ...) \
    ZV_LOG(::zendrova_io::log::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)
