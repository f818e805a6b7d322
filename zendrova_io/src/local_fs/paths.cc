/*
 * Checks names by scanning their text and builds paths by joining strings; nothing here touches
 * the disk or keeps state. The two checks return an error that quotes the refused text through
 * debug_quoted, while the builders accept whatever they are given, so a check has to run before
 * its text is joined into a path. The splitting and joining helpers build on each other, up to the
 * temporary name made from a target's parent, its last component and a random part.
 */
#include "local_fs/paths.h"

#include "zendrova_io/uuid.h"

#include <cstdio>

namespace zendrova_io::local_fs {

bool is_system_vol(std::string_view volume) {
    return volume == kSysVol || volume == kStagingVol || volume == kMultipartVol;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // control characters below; as unsigned it is copied unchanged, which keeps UTF-8 text
        // readable.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// The other system volumes pass; a caller that must keep them out also needs is_system_vol.
Result<void, IoError> check_volume(std::string_view volume) {
    if (volume.empty() || volume == "." || volume == ".." || volume == kTrashDir ||
        volume.find('/') != std::string_view::npos || volume.find('\0') != std::string_view::npos) {
        return unexpected(IoError::invalid_argument("volume " + debug_quoted(volume)));
    }
    return {};
}

Result<void, IoError> check_path(std::string_view path) {
    bool bad = path.find('\0') != std::string_view::npos || (!path.empty() && path[0] == '/');
    size_t start = 0;
    // For "a/../b" the segments start at 0, 2 and 5, and the second one refuses the path. A start
    // equal to the size, as after "a/", is one last empty segment.
    while (!bad && start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (seg == "." || seg == "..") bad = true;
        start = end + 1;
    }
    if (bad) return unexpected(IoError::invalid_argument("path " + debug_quoted(path)));
    return {};
}

// Upper-case digits are refused, so an id has just one accepted spelling.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string append_segments(std::string base, std::string_view path) {
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Skips empty segments: "/d" with "a//b/" gives "/d/a/b".
        if (end > start) {
            base += '/';
            base.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return base;
}

std::string relative_path(std::string_view path) {
    std::string out = append_segments(std::string(), path);
    if (!out.empty()) out.erase(0, 1);  // the separator before the first segment
    return out;
}

std::string parent_path(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// The result points into `path` and must not outlive its text; "a/" gives an empty name.
std::string_view file_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string random_hex32() { return Uuid::new_v4().to_simple_string(); }

// The name grows by 38 bytes, which counts against the file system's limit on a component.
std::string temp_path_for(std::string_view target) {
    std::string parent = parent_path(target);
    std::string tmp = "." + std::string(file_name(target)) + "." + random_hex32() + ".tmp";
    if (parent.empty()) return tmp;
    // Joining as below would give "//".
    if (parent == "/") return "/" + tmp;
    return parent + "/" + tmp;
}

}  // namespace zendrova_io::local_fs
