#pragma once

// Whole-file reads and writes for tests that look at or plant files on a disk directly.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zendrova_io::testing {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file with `content`, making its parent directories first.
inline void spit(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace zendrova_io::testing
