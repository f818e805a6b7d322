#pragma once

// A scratch directory for tests, shared by the tests of every library.

#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <utility>

namespace zendrova_io::testing {

// A fresh directory "<base>/<prefix>-XXXXXX", removed with everything in it at the end.
// /var/tmp by default rather than /tmp: the disks under test open files with O_DIRECT,
// which tmpfs may refuse. Aborts when the directory cannot be made (no test can run
// without it).
class TempDir {
public:
    explicit TempDir(std::string_view prefix, std::string_view base = "/var/tmp") {
        std::string tmpl = std::string(base) + "/" + std::string(prefix) + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = std::move(tmpl);
    }
    ~TempDir() {
        // The process-wide purge thread may still be emptying a trash inside this
        // directory; a removal that races it stops at the first vanished entry, so try
        // again until nothing is left.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
            if (!std::filesystem::exists(path_, ec)) return;
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace zendrova_io::testing
