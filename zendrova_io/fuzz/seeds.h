#pragma once

// The seed-corpus programs of the fuzz targets (built with ZV_FUZZ_SEEDS): each writes a
// few valid encodings into the directory named on its command line.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zv_fuzz {

// The corpus directory being filled: seeds are written as "<dir>/seed-<n><suffix>",
// numbered in the order written.
class SeedDir {
public:
    // The directory named by the only argument; nothing, after a usage line on stderr,
    // when the command line is not exactly that.
    static std::optional<SeedDir> from_args(int argc, char** argv) {
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
            return std::nullopt;
        }
        return SeedDir(argv[1]);
    }

    // Writes one seed: the bytes of `head` (a target's mode byte, or nothing), then those
    // of `body` (anything with data() and size() over bytes). False, after naming the file
    // on stderr, when it cannot be written whole.
    template <class Body>
    bool write(const Body& body, std::string_view suffix = {}, std::string_view head = {}) {
        const std::string path = dir_ + "/seed-" + std::to_string(next_++) + std::string(suffix);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const bool ok = f != nullptr &&
                        std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                        std::fwrite(body.data(), 1, body.size(), f) == body.size();
        if (f == nullptr || std::fclose(f) != 0 || !ok) {
            std::perror(path.c_str());
            return false;
        }
        return true;
    }

    // Writes every seed of `seeds` in order, each as write() does; the seed program's exit
    // status: 0, or 1 once one could not be written.
    template <class Seeds>
    int write_all(const Seeds& seeds) {
        for (const auto& seed : seeds) {
            if (!write(seed)) return 1;
        }
        return 0;
    }

private:
    explicit SeedDir(std::string dir) : dir_(std::move(dir)) {}

    std::string dir_;
    int next_ = 0;
};

}  // namespace zv_fuzz
