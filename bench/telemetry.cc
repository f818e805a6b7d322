// Node telemetry figures.
//
// Hardware inventory collection on this machine (reported, not a ratio: the inventory is
// collected once per process, before the telemetry listener serves):
//   inventory_collect_ms              one whole collection (median of several), with the
//                                     nvidia-smi the machine has (none is just as valid)
//   inventory_collect_hung_nvidia_smi_ms
//                                     one collection while a fake nvidia-smi first on
//                                     PATH never answers: bounded by the run's time-out
#include "bench_support.h"
#include "zendrovad/hardware_inventory/collect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace inv = zendrovad::hardware_inventory;

double collect_ms(const inv::CollectOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const inv::HardwareSnapshot s = inv::collect(options);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (s.subsystems.size() != 10) zendrova_bench::die("collection lost its statuses");
    return ms;
}

void inventory() {
    inv::CollectOptions options;
    options.data_paths = {"/var/tmp"};
    constexpr int kRuns = 7;
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(collect_ms(options));
    std::sort(runs.begin(), runs.end());
    std::printf("inventory_collect_ms %.2f (median of %d; min %.2f, max %.2f)\n", runs[kRuns / 2],
                kRuns, runs.front(), runs.back());

    // A fake nvidia-smi that hangs, first on PATH.
    const std::string dir = zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-hung");
    const std::string script = dir + "/nvidia-smi";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 3600\n";
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    const std::string old_path = old ? old : "";
    ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    const double hung = collect_ms(options);
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
    std::printf("inventory_collect_hung_nvidia_smi_ms %.2f (nvidia-smi time-out %lld ms)\n", hung,
                static_cast<long long>(options.nvidia_smi.timeout.count()));
}

}  // namespace

int main() {
    inventory();
    return 0;
}
