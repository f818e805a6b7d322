#include "zendrova_io/alloc/memory_limit.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_io {

namespace {

// A limit at or above this is no limit (cgroup v1 writes its "unlimited" as the largest
// page-rounded signed value).
constexpr uint64_t kNoLimit = uint64_t{1} << 60;

// The first word of `path` as a byte count; nothing for "max", a missing file or text.
std::optional<uint64_t> read_limit(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || word.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v >= kNoLimit) return std::nullopt;
    return v;
}

// The value of `key` in a "key value" file such as v1's memory.stat.
std::optional<uint64_t> read_keyed(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    std::string k;
    uint64_t v = 0;
    while (in >> k >> v) {
        if (k == key) return v < kNoLimit ? std::optional<uint64_t>(v) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = s.find(sep, at);
        out.emplace_back(s.substr(at, end == std::string_view::npos ? s.npos : end - at));
        if (end == std::string_view::npos) return out;
        at = end + 1;
    }
}

// mountinfo escapes blanks and backslashes in paths as three octal digits.
std::string unescape(std::string_view s) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
            octal(s[i + 3])) {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

struct CgroupMount {
    std::string root;   // the part of the hierarchy mounted
    std::string point;  // where
};

// The mounts of the v2 hierarchy and of the v1 memory controller, from mountinfo.
void find_mounts(const std::string& proc, std::optional<CgroupMount>& v2,
                 std::optional<CgroupMount>& v1_memory) {
    std::ifstream in(proc + "/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, dev, root, point;
        if (!(head >> id >> parent >> dev >> root >> point)) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype, source, options;
        if (!(tail >> fstype >> source)) continue;
        tail >> options;
        CgroupMount m{unescape(root), unescape(point)};
        if (fstype == "cgroup2") {
            if (!v2) v2 = m;
        } else if (fstype == "cgroup") {
            for (const std::string& o : split(options, ',')) {
                if (o == "memory" && !v1_memory) v1_memory = m;
            }
        }
    }
}

// The directory of cgroup `path` under `mount`: the mount shows the hierarchy from its
// root down, so the path is taken relative to that root. A path outside it (a namespace
// whose view the mount does not show) is the mount's own top.
std::string group_dir(const CgroupMount& mount, const std::string& path) {
    std::string rel;
    if (mount.root == "/") {
        rel = path;
    } else if (path.rfind(mount.root, 0) == 0 &&
               (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
        rel = path.substr(mount.root.size());
    }
    if (rel == "/") rel.clear();
    return mount.point + rel;
}

// The directories from `dir` up to `top`, both included.
std::vector<std::string> up_to(std::string dir, const std::string& top) {
    std::vector<std::string> out{dir};
    while (dir.size() > top.size() && dir.rfind(top, 0) == 0) {
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < top.size()) break;
        dir.resize(slash);
        out.push_back(dir);
    }
    if (out.back() != top) out.push_back(top);
    return out;
}

}  // namespace

MemoryLimit find_memory_limit(const std::string& proc) {
    MemoryLimit best{0, "unknown"};
    const auto consider = [&best](std::optional<uint64_t> v, std::string source) {
        if (v && *v > 0 && (best.bytes == 0 || *v < best.bytes)) {
            best.bytes = static_cast<std::size_t>(*v);
            best.source = std::move(source);
        }
    };
    {
        const std::string meminfo = proc + "/meminfo";
        const std::optional<uint64_t> kb = read_keyed(meminfo, "MemTotal:");
        if (kb) consider(*kb * 1024, "MemTotal of " + meminfo);
    }

    std::string v2_path;
    std::string v1_path;
    bool have_v2 = false;
    bool have_v1 = false;
    {
        std::ifstream in(proc + "/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t a = line.find(':');
            const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            const std::string hierarchy = line.substr(0, a);
            const std::string controllers = line.substr(a + 1, b - a - 1);
            const std::string path = line.substr(b + 1);
            if (hierarchy == "0" && controllers.empty()) {
                v2_path = path;
                have_v2 = true;
            }
            for (const std::string& c : split(controllers, ',')) {
                if (c == "memory") {
                    v1_path = path;
                    have_v1 = true;
                }
            }
        }
    }
    std::optional<CgroupMount> v2_mount;
    std::optional<CgroupMount> v1_mount;
    find_mounts(proc, v2_mount, v1_mount);

    if (have_v2 && v2_mount) {
        const std::string dir = group_dir(*v2_mount, v2_path);
        for (const std::string& d : up_to(dir, v2_mount->point)) {
            consider(read_limit(d + "/memory.max"), d + "/memory.max");
        }
    }
    if (have_v1 && v1_mount) {
        const std::string dir = group_dir(*v1_mount, v1_path);
        // The kernel's own sum of the limits above the group, where it shows one; the walk
        // covers the groups the mount shows when it does not.
        consider(read_keyed(dir + "/memory.stat", "hierarchical_memory_limit"),
                 dir + "/memory.stat");
        for (const std::string& d : up_to(dir, v1_mount->point)) {
            consider(read_limit(d + "/memory.limit_in_bytes"), d + "/memory.limit_in_bytes");
        }
    }
    return best;
}

std::size_t machine_memory_bytes() {
    static const std::size_t bytes = find_memory_limit().bytes;
    return bytes;
}

}  // namespace zendrova_io
