#pragma once

// A request head written as plain lines, the input of the targets that fuzz what is read
// from a request's method, target and header fields (not its wire framing, which the
// HTTP/1.1 reader's own target covers):
//
//   METHOD TARGET\n
//   name: value\n        (split at the first ":"; one optional space after it is dropped)
//   ...
//
// A line without ":" is skipped. Any bytes may stand anywhere, so the decoders see what
// the wire reader would hand them and more.

#include "zendrova_io/http/message.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv_fuzz {

struct HeadText {
    std::string method;
    std::string target;
    zendrova_io::http::HeaderMap headers;
};

inline HeadText parse_head_text(std::string_view in) {
    HeadText out;
    const auto next_line = [&in]() {
        const std::size_t lf = in.find('\n');
        const std::string_view line = in.substr(0, lf);
        in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
        return line;
    };
    const std::string_view first = next_line();
    const std::size_t sp = first.find(' ');
    out.method = std::string(first.substr(0, sp));
    if (sp != std::string_view::npos) out.target = std::string(first.substr(sp + 1));
    while (!in.empty()) {
        const std::string_view line = next_line();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        out.headers.append(line.substr(0, colon), value);
    }
    return out;
}

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zv_fuzz
