/*
 * Decides which log events pass a per-module filter and writes those that do to stdout, one text
 * line each. Filter text is parsed into directives, which are published together with the colour
 * choice as one immutable configuration behind an atomic pointer. The first query or write builds
 * that configuration from the environment unless configure ran earlier; later calls only load the
 * pointer. A write checks the filter, formats the line without a lock, then takes the output mutex
 * to print it.
 */
#include "zendrova_io/log.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/clock.h"
#include "zendrova_io/utf8.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <time.h>
#include <unistd.h>

namespace zendrova_io::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
    const std::string lower = ascii_lower(s);
    if (lower == "off") return Level::kOff;
    if (lower == "error") return Level::kError;
    if (lower == "warn") return Level::kWarn;
    if (lower == "info") return Level::kInfo;
    if (lower == "debug") return Level::kDebug;
    if (lower == "trace") return Level::kTrace;
    return std::nullopt;
}

// Module paths: identifier characters separated by "::".
bool valid_target(std::string_view t) {
    // An empty segment is refused wherever it falls: "a::" passes the separator check, then fails
    // on the next pass because no character follows. A single ":" fails too.
    if (t.empty()) return false;
    std::size_t i = 0;
    for (;;) {
        std::size_t start = i;
        while (i < t.size() &&
               (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-')) {
            ++i;
        }
        if (i == start) return false;
        if (i == t.size()) return true;
        if (t.substr(i, 2) != "::") return false;
        i += 2;
    }
}

// `prefix` covers `target` when equal, or when `target` continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    // The separator check keeps "io" from covering "iox", while "io::net" is covered.
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Not modified once published through g_config, so readers use it without a lock.
struct Config {
    Filter filter;
    bool color;
};

std::atomic<const Config*> g_config{nullptr};
std::once_flag g_env_once;
// Guards both stdout and configure's list of configurations. It is not recursive, so neither
// configure nor write may be called while it is held.
std::mutex g_out_mu;

const Config* config() {
    const Config* c = g_config.load(std::memory_order_acquire);
    if (c != nullptr) [[likely]]
        return c;
    std::call_once(g_env_once, [] {
        // An explicit configure that came first is kept; the environment only fills an empty slot.
        if (g_config.load(std::memory_order_acquire) == nullptr) configure_from_env();
    });
    return g_config.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::kOff:
            return "OFF";
        case Level::kError:
            return "ERROR";
        case Level::kWarn:
            return "WARN";
        case Level::kInfo:
            return "INFO";
        case Level::kDebug:
            return "DEBUG";
        case Level::kTrace:
            return "TRACE";
    }
    return "?";
}

// One malformed part rejects the whole text, while blank parts, as in "info,,", are skipped. For
// "warn,db::pool=debug" the result is a default of warn, debug for db::pool and a max_ of at least
// debug.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view part = trim_space(text.substr(0, comma));
        if (!part.empty()) {
            Directive d;
            std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                // Level names are tried before targets, so a bare "debug" sets the default level
                // and cannot name a module.
                if (auto level = parse_level(part)) {
                    d = Directive{"", *level};
                } else if (valid_target(part)) {
                    d = Directive{std::string(part), Level::kTrace};
                } else {
                    return std::nullopt;
                }
            } else {
                std::string_view target = trim_space(part.substr(0, eq));
                auto level = parse_level(trim_space(part.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                d = Directive{std::string(target), *level};
            }
            f.max_ = std::max(f.max_, d.level);
            f.directives_.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

Filter Filter::from_env_value(const char* value) {
    if (value != nullptr && is_valid_utf8(value)) {
        if (auto f = parse(value)) return std::move(*f);
    }
    // The dereference is sound because "info" parses as a bare level.
    return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
    // max_ is the loosest level of the directives, so an event beyond it is refused without
    // scanning them.
    if (level == Level::kOff || level > max_) return false;
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        // The empty target is the default and needs its own test, since covers would match it only
        // against an empty target or one starting with "::".
        if (!covers(d.target, target) && !d.target.empty()) continue;
        // The longest matching target wins whatever its position; on equal length the later one
        // does, so "io=info,io=debug" gives debug.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best != nullptr && level <= best->level;
}

std::string format_line(const Event& e, bool color) {
    time_t secs = static_cast<time_t>(e.unix_nanos / 1000000000);
    // Truncates rather than rounds: 1234567890 ns becomes second 1 and 234567 microseconds.
    unsigned micros = static_cast<unsigned>((e.unix_nanos % 1000000000) / 1000);
    struct tm tm {};
    ::gmtime_r(&secs, &tm);
    char ts[64];
    std::snprintf(ts, sizeof(ts), "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);

    std::string line;
    line.reserve(96 + e.message.size());
    auto dim = [&](std::string_view s) {
        if (color) line += "\x1b[2m";
        line += s;
        if (color) line += "\x1b[0m";
    };
    dim(ts);
    line += ' ';
    std::string_view name = level_name(e.level);
    if (color) {
        switch (e.level) {
            case Level::kError:
                line += "\x1b[31m";
                break;
            case Level::kWarn:
                line += "\x1b[33m";
                break;
            case Level::kInfo:
                line += "\x1b[32m";
                break;
            case Level::kDebug:
                line += "\x1b[34m";
                break;
            case Level::kTrace:
            case Level::kOff:
                line += "\x1b[35m";
                break;
        }
    }
    // Right-aligns names to five columns, so "WARN" gets one space; the min keeps the unsigned
    // subtraction from wrapping on a longer name.
    line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    line += name;
    if (color) line += "\x1b[0m";
    line += ' ';
    dim(std::string(e.target) + ":");
    line += ' ';
    line += e.message;
    for (const Field& f : e.fields) {
        line += ' ';
        if (color) line += "\x1b[3m";
        line += f.name;
        // The reset ends the italics of the name before dimming starts for the "=".
        if (color) line += "\x1b[0m\x1b[2m";
        line += '=';
        if (color) line += "\x1b[0m";
        line += f.value;
    }
    line += '\n';
    return line;
}

bool no_color_from_env_value(const char* value) {
    // Only presence counts, not meaning: "0" turns colour off as much as "1".
    return value != nullptr && value[0] != '\0' && is_valid_utf8(value);
}

void configure(Filter filter, bool color) {
    // Configurations are never freed: another thread may still read the previous one,
    // and replacing them happens a handful of times per process. They stay reachable
    // from here (and live past static destruction, for threads that log at exit).
    static auto* all = new std::vector<const Config*>();
    auto* c = new Config{std::move(filter), color};
    {
        std::lock_guard<std::mutex> lock(g_out_mu);
        all->push_back(c);
    }
    // The release store pairs with the acquire loads in config, so a thread that sees the pointer
    // also sees a fully built Config.
    g_config.store(c, std::memory_order_release);
}

void configure_from_env() {
    configure(Filter::from_env_value(std::getenv("ZENDROVA_LOG")),
              !no_color_from_env_value(std::getenv("NO_COLOR")));
}

bool enabled(Level level, std::string_view target) {
    return config()->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // Loaded once, so the filter and the colour come from the same configuration even if configure
    // runs meanwhile.
    const Config* c = config();
    if (!c->filter.enabled(level, target)) return;
    std::string line = format_line(Event{now_nanos(), level, target, message, fields}, c->color);
    // The line already ends in its newline and is written and flushed under one lock, so lines
    // from concurrent writers do not interleave.
    std::lock_guard<std::mutex> lock(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace zendrova_io::log
