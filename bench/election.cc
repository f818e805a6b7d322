// Election of one version record from the answers of a 16-disk erasure set (12 data +
// 4 parity): error vote, parity vote, ETag vote and grouping by the decode-contract
// digest, as a read does it. Baseline: a naive election that counts with std::map and
// groups records by comparing every pair field by field (no digest).
// Prints `ratio election_vs_naive` (naive time over ours: above 1, ours is faster).
#include "zendrova_storage/election.h"

#include "zendrova_storage/object.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using namespace zendrova_storage;

// Set size for the whole run: it sizes the record and error vectors and the fixed arrays in
// `elect`, so an input there may hold at most this many entries.
constexpr size_t kDisks = 16;

// Builds one record per disk, all describing the same version, so that a correct election finds a
// single group.
std::vector<FileInfo> make_records() {
    FileInfo base = build_file_info("bucket", "some/object/key.bin", 64 << 20,
                                    "9b2cf535f27731c974343645a3985328", 1734000000000,
                                    "application/octet-stream", std::nullopt, {});
    for (int p = 1; p <= 4; ++p) {
        // Each pass takes the first entry of a one-part list and renumbers it 1 to 4; four parts
        // of 16 MiB add up to the 64 MiB given for the object.
        base.parts.push_back(single_part_info("e", 16 << 20, 16 << 20, 1734000000000)[0]);
        base.parts.back().number = p;
    }
    base.version_id = "0b0f3a5e-2a6b-4c34-9a1e-3f1f6d3c2b11";
    base.data_dir = "5d1c9e0a-4f5b-4e2a-8c3d-7b6a5f4e3d2c";
    return with_per_disk_index(base, default_erasure_info(12, 4, kDisks), kDisks);
}

// Ours: the pieces as the consensus read chains them.
size_t elect(const std::vector<const FileInfo*>& recs, const std::vector<const IoError*>& errs) {
    const size_t n = recs.size();
    // With 16 disks one error has to reach 8 votes to end the election. The floor of 1 keeps the
    // threshold from falling to zero when n is 0 or 1.
    if (auto e = dominant_error(errs); e && e->count >= std::max<size_t>(n / 2, 1)) return n;
    const auto parity = common_parity(recs, n);
    if (!parity) return n;
    // Records that must agree: 16 disks with parity 4 need 12.
    const size_t q = n - *parity;
    const auto etag = common_etag(recs, q);
    if (!etag) return n;
    // Group the records that carry the elected ETag by digest; a group is named by its
    // first disk in set order.
    Blake3Digest digests[kDisks];
    bool member[kDisks] = {};
    size_t count[kDisks] = {};
    size_t best = n, best_count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!recs[i] || recs[i]->metadata.at("etag") != *etag) continue;
        // Marks which digests have been filled in; the scan below must not match the slot of a
        // skipped disk.
        member[i] = true;
        digests[i] = decode_contract_hash(*recs[i]);
        size_t first = i;
        // Finds the earliest member with the same digest, so the whole group counts in one slot.
        // With disks 3 and 9 absent, every other record lands in count[0], which ends at 14, above
        // the quorum of 12.
        for (size_t j = 0; j < i; ++j) {
            if (member[j] && digests[j] == digests[i]) {
                first = j;
                break;
            }
        }
        if (++count[first] > best_count) best_count = count[first], best = first;
    }
    return best_count >= q ? best : n;
}

bool same_contract(const FileInfo& a, const FileInfo& b) {
    if (a.version_id != b.version_id || a.mod_time_ms != b.mod_time_ms || a.deleted != b.deleted ||
        a.metadata.count("etag") != b.metadata.count("etag") || a.parts.size() != b.parts.size()) {
        return false;
    }
    // The counts were found equal above, so an etag in `a` means there is one in `b` too.
    if (a.metadata.count("etag") && a.metadata.at("etag") != b.metadata.at("etag")) return false;
    for (size_t i = 0; i < a.parts.size(); ++i) {
        if (a.parts[i].number != b.parts[i].number || a.parts[i].size != b.parts[i].size) {
            return false;
        }
    }
    return a.erasure.data_blocks == b.erasure.data_blocks &&
           a.erasure.parity_blocks == b.erasure.parity_blocks &&
           a.erasure.block_size == b.erasure.block_size &&
           a.erasure.distribution == b.erasure.distribution;
}

size_t naive(const std::vector<const FileInfo*>& recs, const std::vector<const IoError*>& errs) {
    const size_t n = recs.size();
    std::map<int, size_t> err_count;
    for (const IoError* e : errs) {
        if (e) ++err_count[static_cast<int>(e->kind())];
    }
    for (const auto& [k, c] : err_count) {
        if (c >= std::max<size_t>(n / 2, 1)) return n;
    }
    std::map<int, size_t> parity_count;
    for (const FileInfo* r : recs) {
        if (r && erasure_is_valid(*r)) ++parity_count[r->erasure.parity_blocks];
    }
    std::optional<size_t> parity;
    // The map runs in ascending order, so the largest parity with enough votes wins. Here 14
    // records vote for 4, and 14 >= 16 - 4.
    for (const auto& [v, c] : parity_count) {
        if (c >= n - v) parity = v;
    }
    if (!parity) return n;
    const size_t q = n - *parity;
    std::map<std::string, size_t> etag_count;
    for (const FileInfo* r : recs) {
        if (r) ++etag_count[r->metadata.at("etag")];
    }
    std::string etag;
    size_t etag_best = 0;
    for (const auto& [e, c] : etag_count) {
        // The strict comparison leaves a tie with the etag that sorts first.
        if (c > etag_best) etag = e, etag_best = c;
    }
    if (etag_best < q) return n;
    size_t best = n, best_count = 0;
    // Counts the full group again for each candidate: 14 present records make 14 x 14 = 196
    // comparisons. Later candidates only tie, so the first disk of the group stays the winner, as
    // in `elect`.
    for (size_t i = 0; i < n; ++i) {
        if (!recs[i] || recs[i]->metadata.at("etag") != etag) continue;
        size_t count = 0;
        for (size_t j = 0; j < n; ++j) {
            if (recs[j] && recs[j]->metadata.at("etag") == etag &&
                same_contract(*recs[i], *recs[j])) {
                ++count;
            }
        }
        if (count > best_count) best_count = count, best = i;
    }
    return best_count >= q ? best : n;
}

// Best average of five rounds, in nanoseconds; one pair of clock reads spans 20000 calls, so their
// cost hardly counts.
template <class F>
double ns_per_call(F f) {
    size_t sink = 0;
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        constexpr int kIters = 20000;
        const auto start = Clock::now();
        for (int i = 0; i < kIters; ++i) sink += f();
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIters;
        best = std::min(best, ns);
    }
    // Makes the sum of results observable, so the calls can't be optimised away. Both elections
    // return 0 here, so nothing is printed.
    if (sink == 42) std::puts("");
    return best;
}

}  // namespace

int main() {
    const std::vector<FileInfo> records = make_records();
    // These pointers refer into `records`, which must outlive them and not be resized.
    std::vector<const FileInfo*> recs;
    for (const auto& r : records) recs.push_back(&r);
    // Two disks missing the object, as in a degraded read.
    const IoError missing = IoError::file_not_found("bucket", "some/object/key.bin");
    std::vector<const IoError*> errs(kDisks, nullptr);
    recs[3] = nullptr, errs[3] = &missing;
    recs[9] = nullptr, errs[9] = &missing;

    // Both must elect disk 0, the first of the 14 agreeing records, before anything is timed; a
    // result of 16 would mean no winner.
    if (elect(recs, errs) != 0 || naive(recs, errs) != 0) {
        std::fprintf(stderr, "elections disagree\n");
        return 1;
    }
    const double ours = ns_per_call([&] { return elect(recs, errs); });
    const double base = ns_per_call([&] { return naive(recs, errs); });
    std::printf("election over %zu records (2 missing): %.0f ns\n", kDisks, ours);
    std::printf("naive pairwise election: %.0f ns\n", base);
    std::printf("ratio election_vs_naive %.3f\n", base / ours);
    return 0;
}
