// The pieces of start-up one by one: error report, command line, self-id override, cores,
// deployment-id cell.

#include "config/config_doc.h"
#include "support/temp_dir.h"
#include "zendrovad/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace zendrovad {
namespace {

// Contexts stack outwards: the one added last heads the report, and the older messages follow as
// causes down to the root. A lone message gets no "Caused by" part, and a single cause is indented
// without a number.
TEST(ErrorChainTest, Report) {
    EXPECT_EQ(ErrorChain("region must be non-empty").report(), "Error: region must be non-empty\n");
    EXPECT_EQ(ErrorChain("no physical cores detected").context("enumerate physical cores").report(),
              "Error: enumerate physical cores\n\nCaused by:\n    no physical cores detected\n");
    const ErrorChain three = ErrorChain("no PEM private key in /k")
                                 .context("loading private key from /k")
                                 .context("loading TLS material");
    // Three messages leave two causes below the heading, and from two causes on they are numbered,
    // starting at 0 with the newest and ending with the root.
    EXPECT_EQ(three.report(),
              "Error: loading TLS material\n\nCaused by:\n    0: loading private key from /k\n"
              "    1: no PEM private key in /k\n");
    // The same order, outermost first, joined by ": ". The tests below compare whole errors in
    // this form.
    EXPECT_EQ(three.one_line(),
              "loading TLS material: loading private key from /k: no PEM private key in /k");
}

// A parse either yields a config path or tells the process to end with exit_code. Exit code 0
// appears both with a path and for help, so config is what tells these apart. A missing value, a
// repeated --config and an unknown option all give 2, even when a usable path came first.
TEST(CommandLineTest, Outcomes) {
    const struct {
        std::vector<const char*> args;
        std::optional<std::string> config;
        int exit_code;
    } cases[] = {
        {{"zendrovad", "--config", "/etc/z.toml"}, "/etc/z.toml", 0},
        {{"zendrovad", "--config=/etc/z.toml"}, "/etc/z.toml", 0},
        {{"zendrovad", "--help"}, std::nullopt, 0},
        {{"zendrovad", "-h"}, std::nullopt, 0},
        {{"zendrovad"}, std::nullopt, 2},
        {{"zendrovad", "--config"}, std::nullopt, 2},
        {{"zendrovad", "--config", "a", "--config", "b"}, std::nullopt, 2},
        {{"zendrovad", "--config", "a", "--verbose"}, std::nullopt, 2},
        {{"zendrovad", "-c", "a"}, std::nullopt, 2},
        {{"zendrovad", "--version"}, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Unlike the argv of main, this array has no null pointer after its last entry, so the
        // parser can go only by the count.
        CliOutcome out = parse_command_line(static_cast<int>(c.args.size()), c.args.data());
        // Both captures end before the first check, because gtest prints failures to stdout and
        // would otherwise write them into the captured text.
        const std::string stdout_text = ::testing::internal::GetCapturedStdout();
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.config, c.config);
        EXPECT_EQ(out.exit_code, c.exit_code);
        // This picks the help rows: the text that was asked for goes to stdout.
        if (!c.config && c.exit_code == 0) {
            EXPECT_NE(stdout_text.find("zendrovad: distributed object storage node"),
                      std::string::npos);
            EXPECT_NE(stdout_text.find("CONFIG"), std::string::npos) << stdout_text;
            EXPECT_NE(stdout_text.find("Path to the TOML config file describing this node and its "
                                       "peers"),
                      std::string::npos);
        }
        // Usage errors must say something on stderr; the wording is left open.
        if (c.exit_code == 2) {
            EXPECT_FALSE(stderr_text.empty());
        }
    }
}

// An id is a 16-bit number with at most one leading plus; leading zeros don't count towards its
// size. Digits are taken from the left and the first problem is reported: in "99999x" the value
// passes 65535 at the fifth digit, before the x is reached, so the error is about size and not
// about a bad digit.
TEST(SelfIdTest, Parse) {
    const struct {
        std::string text;
        std::optional<uint16_t> id;
        std::string error;
    } cases[] = {
        {"7", 7, ""},
        {"+7", 7, ""},
        {"0065535", 65535, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {" 7", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"++7", std::nullopt, "invalid digit found in string"},
        {"70000", std::nullopt, "number too large to fit in target type"},
        {"99999x", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_self_id(c.text);
        if (c.id) {
            // ASSERT leaves the test here on a failure, so the value below is read only when there
            // is one.
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.id);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Supplies parsed configs and a node list for the override cases, in which an id from the
// environment replaces the one in the config.
class SelfIdOverrideTest : public ::testing::Test {
protected:
    Config read(const std::string& text) {
        auto c = Config::read_toml(text);
        // EXPECT and not ASSERT, since ASSERT returns without a value and so compiles only in a
        // void function.
        EXPECT_TRUE(c.has_value()) << c.error().to_string();
        return std::move(c).value();
    }
    // Nodes 1 and 7 have 4 disks and node 9 has 2. Against a config with 4 data_dirs, moving to 7
    // fits and moving to 9 fails, except in kv mode.
    const std::string two_nodes_ =
        "[{id = 1, rpc_addr = \"127.0.0.1:1\", disk_count = 4}, {id = 7, rpc_addr = "
        "\"127.0.0.1:2\", disk_count = 4}, {id = 9, rpc_addr = \"127.0.0.1:3\", disk_count = 2}]";
};

TEST_F(SelfIdOverrideTest, Outcomes) {
    // Names no backend and starts with the node's own id, so the override has to move self_node_id
    // along with self_id; with the ucx backend it stays 1.
    const std::string dct =
        "[rdma]\nself_node_id = 1\ndev_name = \"m\"\ndc_key = 1\n[rdma.qos]\ntraffic_class = "
        "0\nservice_level = 0";
    const struct {
        std::string name;
        std::string text;
        // Null means the variable is not set, which leaves the config alone; an empty string is a
        // set value and fails to parse.
        const char* env;
        uint16_t self_id;                   // after a success
        // Nothing here means that the rdma id is not checked.
        std::optional<uint16_t> rdma_node;  // after a success
        std::string error;                  // empty: success
    } cases[] = {
        {"unset", testing::ConfigDoc().text(), nullptr, 1, std::nullopt, ""},
        {"not UTF-8 counts as unset", testing::ConfigDoc().text(), "\xff", 1, std::nullopt, ""},
        {"same id", testing::ConfigDoc().text(), "1", 1, std::nullopt, ""},
        {"another node", testing::ConfigDoc().set("nodes", two_nodes_).text(), "+7", 7,
         std::nullopt, ""},
        {"dct follows", testing::ConfigDoc().set("nodes", two_nodes_).section(dct).text(), "7", 7,
         7, ""},
        {"ucx keeps its id",
         testing::ConfigDoc()
             .set("nodes", two_nodes_)
             .section("[rdma]\nbackend = \"ucx\"\nself_node_id = 1")
             .text(),
         "7", 7, 1, ""},
        {"not in nodes", testing::ConfigDoc().text(), "3", 0, std::nullopt,
         "self_id 3 not present in nodes table"},
        {"other disk count", testing::ConfigDoc().set("nodes", two_nodes_).text(), "9", 0,
         std::nullopt, "data_dirs.len() (4) must equal this node's disk_count (2)"},
        {"kv mode ignores disks",
         testing::ConfigDoc().set("nodes", two_nodes_).set("mode", "\"kv\"").text(), "9", 9,
         std::nullopt, ""},
        {"empty", testing::ConfigDoc().text(), "", 0, std::nullopt,
         "cannot parse integer from empty string"},
        {"too large", testing::ConfigDoc().text(), "70000", 0, std::nullopt,
         "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed anew for each row, because the override changes the config in place.
        Config config = read(c.text);
        auto r = apply_self_id_override(config, c.env);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().one_line();
            EXPECT_EQ(config.self_id, c.self_id);
            if (c.rdma_node) {
                EXPECT_EQ(config.rdma->self_node_id, c.rdma_node);
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().one_line(), c.error);
            // A refused override must leave the old id, also when the number parsed well and only
            // a later check failed, as for node 9 and its disk count.
            EXPECT_EQ(config.self_id, 1);  // unchanged
        }
    }
}

TEST(PhysicalCoresTest, AscendingAndWithinTheAllowedCpus) {
    auto allowed = allowed_cpus();
    ASSERT_TRUE(allowed.has_value()) << allowed.error().one_line();
    ASSERT_FALSE(allowed->empty());
    // The order matters below: back() is taken as the highest CPU, and binary_search needs a
    // sorted mask.
    EXPECT_TRUE(std::is_sorted(allowed->begin(), allowed->end()));
    // CPU numbers start at 0. The configured count is used and not the online one, which can be
    // lower than an allowed CPU's number when others are offline.
    EXPECT_LT(allowed->back(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF)));
    // The whole mask, then only its first CPU: one core, that CPU.
    const std::vector<std::vector<size_t>> masks = {*allowed, {allowed->front()}};
    for (const std::vector<size_t>& mask : masks) {
        SCOPED_TRACE(mask.size());
        auto cores = physical_cores(mask);
        ASSERT_TRUE(cores.has_value()) << cores.error().one_line();
        ASSERT_FALSE(cores->empty());
        // Hyperthreads of one core count once, so there can be fewer cores than CPUs but never
        // more.
        EXPECT_LE(cores->size(), mask.size());
        EXPECT_TRUE(std::is_sorted(cores->begin(), cores->end()));
        // A core is given as the number of one of its CPUs, and that CPU must come from the mask.
        for (size_t cpu : *cores) {
            EXPECT_TRUE(std::binary_search(mask.begin(), mask.end(), cpu)) << cpu;
        }
    }
    EXPECT_EQ(*physical_cores({allowed->front()}), std::vector<size_t>{allowed->front()});
    // A mask that names no CPU of the machine leaves nothing to run on.
    auto none = physical_cores({1u << 20});
    // The result is an error and not an empty list; the message names the mask, here 1 << 20 =
    // 1048576.
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().one_line(),
              "no physical cores detected among the CPUs this process may run on [1048576]");
}

// A cell starts pending and is settled once, by set or by fail.
TEST(BootstrapCellTest, PublishOnceOrFail) {
    BootstrapCell published;
    EXPECT_EQ(published.state(), BootstrapCell::State::kPending);
    EXPECT_FALSE(published.get());
    const zendrova_io::Uuid id = zendrova_io::Uuid::new_v4();
    published.set(id);
    published.fail();  // too late: the id stays
    EXPECT_EQ(published.state(), BootstrapCell::State::kPublished);
    EXPECT_EQ(published.get(), id);

    BootstrapCell failed;
    failed.fail();
    EXPECT_EQ(failed.state(), BootstrapCell::State::kFailed);
    // get() is empty both before and after a failure, so only state() tells a reader whether an id
    // may still come.
    EXPECT_FALSE(failed.get());
}

}  // namespace
}  // namespace zendrovad
