#pragma once

// The known-answer vectors of the erasure code: each file holds d data shards followed
// by the p parity shards the fixed construction computes for them, unit bytes each.

#include "support/build_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace zendrova_storage::testing {

struct RsVector {
    size_t d;
    size_t p;
    size_t unit;

    std::string file() const {
        return "rs_d" + std::to_string(d) + "_p" + std::to_string(p) + "_u" + std::to_string(unit) +
               ".bin";
    }
};

inline constexpr RsVector kRsVectors[] = {
    {1, 1, 1024},   {2, 1, 1024},  {1, 2, 1024},  {2, 2, 1024},  {3, 5, 1024},   {4, 2, 1024},
    {4, 4, 1024},   {5, 3, 1024},  {6, 2, 1024},  {6, 3, 1024},  {8, 4, 1024},   {8, 8, 1024},
    {10, 6, 1024},  {12, 4, 1024}, {14, 2, 1024}, {16, 4, 1024}, {16, 16, 1024}, {2, 14, 1024},
    {32, 32, 1024}, {4, 2, 65472}, {8, 4, 65472},
};

// The file's shards, d + p of them in slot order. Fails the test when the file is
// missing or has the wrong length.
inline std::vector<std::vector<uint8_t>> load_rs_vector(const RsVector& v) {
    const std::string path =
        std::string(zendrova_io::testing::build_paths::testdata_dir) + "/rs/" + v.file();
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    EXPECT_EQ(all.size(), (v.d + v.p) * v.unit) << path;
    std::vector<std::vector<uint8_t>> shards;
    if (all.size() != (v.d + v.p) * v.unit) return shards;
    for (size_t s = 0; s < v.d + v.p; ++s) {
        shards.emplace_back(all.begin() + s * v.unit, all.begin() + (s + 1) * v.unit);
    }
    return shards;
}

// The survivor sets a decode test walks for n = d + p shards: every d-subset when there
// are at most `exhaustive_limit` of them, else a fixed pseudo-random sample of `sample`
// subsets plus the edge sets (first d, last d). Each set is a list of d slot indexes.
inline std::vector<std::vector<size_t>> survivor_sets(size_t d, size_t p,
                                                      size_t exhaustive_limit = 256,
                                                      size_t sample = 24) {
    const size_t n = d + p;
    std::vector<std::vector<size_t>> sets;
    // Count d-subsets of n, capped.
    double count = 1;
    for (size_t i = 0; i < d; ++i) count = count * static_cast<double>(n - i) / (i + 1);
    if (count <= static_cast<double>(exhaustive_limit)) {
        std::vector<size_t> pick(d);
        for (size_t i = 0; i < d; ++i) pick[i] = i;
        while (true) {
            sets.push_back(pick);
            size_t i = d;
            while (i > 0 && pick[i - 1] == n - d + (i - 1)) --i;
            if (i == 0) break;
            ++pick[i - 1];
            for (size_t j = i; j < d; ++j) pick[j] = pick[j - 1] + 1;
        }
        return sets;
    }
    std::vector<size_t> first(d), last(d);
    for (size_t i = 0; i < d; ++i) {
        first[i] = i;
        last[i] = p + i;
    }
    sets.push_back(first);
    sets.push_back(last);
    uint64_t state = 0x9E3779B97F4A7C15ull ^ (d * 1000 + p);
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (size_t s = 0; s < sample; ++s) {
        std::vector<size_t> slots(n);
        for (size_t i = 0; i < n; ++i) slots[i] = i;
        for (size_t i = n - 1; i > 0; --i) std::swap(slots[i], slots[next() % (i + 1)]);
        slots.resize(d);
        std::sort(slots.begin(), slots.end());
        sets.push_back(slots);
    }
    return sets;
}

}  // namespace zendrova_storage::testing
