// command_output and the GPU section against a fake nvidia-smi placed first on PATH.

#include "support/files.h"
#include "support/temp_dir.h"
#include "zendrovad/hardware_inventory/collect.h"
#include "zendrovad/hardware_inventory/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace zendrovad::hardware_inventory {
namespace {

using zendrova_io::testing::slurp;
using zendrova_io::testing::spit;
using zendrova_io::testing::TempDir;

constexpr std::string_view kQueryArg = "--query-gpu=index,uuid,name,pci.bus_id,memory.total";

// A directory put first on PATH for the life of the fixture, holding an executable
// "nvidia-smi" shell script whose body each test writes. The script logs its arguments
// to args.log, one run per line.
class FakeNvidiaSmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
        options_.timeout = std::chrono::milliseconds(5000);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    void install(const std::string& body) {
        const std::string script = dir_.path() + "/nvidia-smi";
        spit(script, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/args.log\"\n" + body);
        ::chmod(script.c_str(), 0755);
    }
    // A file beside the script that its body can cat.
    void file(const std::string& name, const std::string& content) {
        spit(dir_.path() + "/" + name, content);
    }
    std::string args_log() { return slurp(dir_.path() + "/args.log"); }

    TempDir dir_{"zv-nvsmi"};
    std::string old_path_;
    CommandOptions options_;
};

// Dispatches on the first argument: the query prints query.csv, "nvlink" prints
// nvlink-<index>.txt (or fails when there is none).
const char* const kDispatch = R"sh(d="$(dirname "$0")"
case "$1" in
  --query-gpu=*) cat "$d/query.csv" ;;
  nvlink) [ -f "$d/nvlink-$4.txt" ] || exit 3; cat "$d/nvlink-$4.txt" ;;
  *) exit 2 ;;
esac
)sh";

TEST_F(FakeNvidiaSmiTest, OutputIsTrimmedAndFailuresAreAbsent) {
    const struct {
        std::string name;
        std::string body;
        std::optional<std::string> out;
    } cases[] = {
        {"plain", "printf '  line one\\nline two\\n\\n'\n", "line one\nline two"},
        {"stderr is discarded", "echo oops >&2; echo fine\n", "fine"},
        {"non-zero exit", "echo partial; exit 1\n", std::nullopt},
        {"killed by a signal", "echo partial; kill -9 $$\n", std::nullopt},
        {"empty", "printf ' \\n'\n", std::nullopt},
        {"not UTF-8", "printf 'GPU \\377\\n'\n", std::nullopt},
        {"reads no stdin", "cat; echo done\n", "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.body);
        EXPECT_EQ(command_output({"-q"}, options_), c.out);
    }
}

TEST_F(FakeNvidiaSmiTest, ArgumentsTravelUnchangedWithoutAShell) {
    install("echo ok\n");
    const std::vector<std::string> args = {"a b", "$(touch pwned)", "*", ";echo x"};
    EXPECT_EQ(command_output(args, options_), "ok");
    EXPECT_EQ(args_log(), "a b $(touch pwned) * ;echo x\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FakeNvidiaSmiTest, AbsentProgram) {
    ::setenv("PATH", (dir_.path() + "/empty").c_str(), 1);
    EXPECT_EQ(command_output({"-L"}, options_), std::nullopt);
    options_.program = "/no/such/nvidia-smi";
    EXPECT_EQ(command_output({"-L"}, options_), std::nullopt);
}

TEST_F(FakeNvidiaSmiTest, HugeOutputIsCutOff) {
    // Writes forever; past the cap the run is killed and gives nothing.
    install("yes GPU\n");
    options_.output_cap = 4096;
    // Ended by the cap, not by the time-out: a generous one, for a loaded machine.
    options_.timeout = std::chrono::seconds(30);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_output({}, options_), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, options_.timeout);
}

// Whether `pid` is gone or only waits to be reaped by whoever inherited it.
bool dead(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST_F(FakeNvidiaSmiTest, HungRunIsKilledWithItsChildren) {
    // The script's own child holds stdout open too; both must go.
    install(
        "sleep 30 &\necho $! > \"$(dirname \"$0\")/child.pid\"\necho $$ > "
        "\"$(dirname \"$0\")/self.pid\"\nwait\n");
    // Long enough for a loaded machine to start the script and write both ids.
    options_.timeout = std::chrono::milliseconds(5000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_output({}, options_), std::nullopt);
    // Ended by the time-out, not by the 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    const pid_t self = std::atoi(slurp(dir_.path() + "/self.pid").c_str());
    const pid_t child = std::atoi(slurp(dir_.path() + "/child.pid").c_str());
    ASSERT_GT(self, 0);
    ASSERT_GT(child, 0);
    // The script itself was reaped by us: it is no child of ours any more.
    EXPECT_EQ(::waitpid(self, nullptr, WNOHANG), -1);
    // Its orphan was killed; its new parent reaps it in its own time.
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
        gone = dead(child);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST_F(FakeNvidiaSmiTest, ClosedOutputButStillRunningIsBounded) {
    install("exec >&-; sleep 30\n");
    options_.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_output({}, options_), std::nullopt);
    // Ended by the time-out, not by the 30 s sleep; the bound leaves room for a loaded
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

PciDevice pci(std::string address, std::string vendor, std::string device, std::string klass,
              std::optional<int32_t> numa) {
    PciDevice d;
    d.address = std::move(address);
    d.vendor_id = std::move(vendor);
    d.device_id = std::move(device);
    d.class_id = std::move(klass);
    d.device_type = pci_device_type(d.class_id);
    d.numa_node = numa;
    return d;
}

TEST_F(FakeNvidiaSmiTest, GpusWithoutNvidiaSmi) {
    install("exit 9\n");
    const struct {
        std::string name;
        std::vector<PciDevice> pci;
        std::vector<std::string> gpu_names;
        bool detail;
    } cases[] = {
        {"nvidia display",
         {pci("0000:01:00.0", "10de", "2330", "030200", 0)},
         {"PCI 10de:2330"},
         true},
        {"amd display",
         {pci("0000:02:00.0", "1002", "740f", "030000", std::nullopt)},
         {"PCI 1002:740f"},
         false},
        {"accelerator of another vendor",
         {pci("0000:03:00.0", "1d0f", "7064", "120000", 1)},
         {"PCI 1d0f:7064"},
         false},
        {"no gpu", {pci("0000:00:02.0", "15b3", "1017", "020000", 1)}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuInventory inv = linux_gpus(c.pci, options_);
        std::vector<std::string> names;
        for (const auto& g : inv.gpus) {
            names.push_back(g.name);
            EXPECT_EQ(g.source, "sysfs");
            EXPECT_EQ(g.index, std::nullopt);
        }
        EXPECT_EQ(names, c.gpu_names);
        EXPECT_EQ(inv.detail.has_value(), c.detail);
        if (inv.detail) EXPECT_EQ(*inv.detail, kGpuDetailNvmlUnavailable);
    }
    const GpuInventory amd = linux_gpus(cases[1].pci, options_);
    EXPECT_EQ(amd.gpus.at(0).vendor, "AMD");
}

TEST_F(FakeNvidiaSmiTest, GpusMergedWithNvidiaSmi) {
    install(kDispatch);
    file("query.csv",
         "1, GPU-bbbb, NVIDIA H100 80GB HBM3, 00000000:C1:00.0, 81559\n"
         "0, GPU-aaaa, NVIDIA H100 80GB HBM3, 00000000:41:00.0, 81559\n"
         "only, four, fields, here\n"
         "[N/A], GPU-cccc, Odd GPU, 00000000:99:00.0, [N/A]\n"
         "7, GPU-dddd, Big GPU, 00000000:9A:00.0, 17592186044416\n");
    file("nvlink-0.txt",
         "GPU 0: NVIDIA H100 80GB HBM3 (UUID: GPU-aaaa)\n"
         "\t Link 0: 26.562 GB/s\n"
         "\t Link 1: <inactive>\n");
    const std::vector<PciDevice> pcis = {
        pci("0000:41:00.0", "10de", "2330", "030200", 0),
        pci("0000:42:00.0", "1002", "740f", "030000", 0),
        pci("0000:99:00.0", "8086", "0b25", "088000", 1),  // not a GPU by class
        pci("0000:c1:00.0", "10de", "2330", "030200", 1),
    };
    const GpuInventory inv = linux_gpus(pcis, options_);
    EXPECT_EQ(inv.detail, std::nullopt);

    std::vector<GpuDevice> expected(5);
    expected[0] = {.index = 0,
                   .name = "NVIDIA H100 80GB HBM3",
                   .vendor = "NVIDIA",
                   .uuid = "GPU-aaaa",
                   .pci_address = "0000:41:00.0",  // the sysfs form stays
                   .numa_node = 0,
                   .memory_total_bytes = 81559ull << 20,
                   .nvlinks = {{.link = 0, .state = "26.562 GB/s", .bandwidth_gbps = 26.562},
                               {.link = 1, .state = "<inactive>"}},
                   .source = "NVML (nvidia-smi)"};
    expected[1] = {.index = 1,
                   .name = "NVIDIA H100 80GB HBM3",
                   .vendor = "NVIDIA",
                   .uuid = "GPU-bbbb",
                   .pci_address = "0000:c1:00.0",
                   .numa_node = 1,
                   .memory_total_bytes = 81559ull << 20,
                   .source = "NVML (nvidia-smi)"};
    // 2^44 MiB does not fit in 64 bits as bytes; its bus id matches no PCI function.
    expected[2] = {.index = 7,
                   .name = "Big GPU",
                   .vendor = "NVIDIA",
                   .uuid = "GPU-dddd",
                   .pci_address = "0000:9a:00.0",
                   .source = "NVML (nvidia-smi)"};
    // Unindexed GPUs follow, in their earlier order: the sysfs AMD card, then the line
    // without an index (appended; it takes the NUMA node of the non-GPU function there).
    expected[3] = {.name = "PCI 1002:740f",
                   .vendor = "AMD",
                   .pci_address = "0000:42:00.0",
                   .numa_node = 0,
                   .source = "sysfs"};
    expected[4] = {.name = "Odd GPU",
                   .vendor = "NVIDIA",
                   .uuid = "GPU-cccc",
                   .pci_address = "0000:99:00.0",
                   .numa_node = 1,
                   .source = "NVML (nvidia-smi)"};
    ASSERT_EQ(inv.gpus.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inv.gpus[i], expected[i]);
    }
    // One query, then one NVLink query per indexed GPU, with exactly these arguments.
    EXPECT_EQ(args_log(), std::string(kQueryArg) + " --format=csv,noheader,nounits\n" +
                              "nvlink --status -i 1\nnvlink --status -i 0\n" +
                              "nvlink --status -i 7\n");
}

TEST_F(FakeNvidiaSmiTest, HungNvidiaSmiFallsBackToSysfs) {
    install("sleep 30\n");
    options_.timeout = std::chrono::milliseconds(200);
    const GpuInventory inv =
        linux_gpus({pci("0000:01:00.0", "10de", "2330", "030200", 0)}, options_);
    ASSERT_EQ(inv.gpus.size(), 1u);
    EXPECT_EQ(inv.gpus[0].source, "sysfs");
    EXPECT_EQ(inv.detail, std::string(kGpuDetailNvmlUnavailable));
}

}  // namespace
}  // namespace zendrovad::hardware_inventory
