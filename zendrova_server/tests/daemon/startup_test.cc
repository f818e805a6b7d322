// zendrovad as a process: how start-up fails, and what a started node does with its disks.

#include "daemon/daemon_fixture.h"
#include "zendrova_io/types.h"

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

using StartupTest = DaemonFixture;

using zendrova_io::testing::slurp;

TEST_F(StartupTest, StartupFailuresExitWithTheReport) {
    std::string no_dir = config_text();
    no_dir.replace(no_dir.find(disk(0)), disk(0).size(), dir() + "/absent");
    const std::string pem = dir() + "/not.pem";
    std::ofstream(pem) << "no PEM blocks here\n";
    const std::string bad_tls =
        config_text() + "[s3_tls]\ncert_path = \"" + pem + "\"\nkey_path = \"" + pem + "\"\n";
    const struct {
        std::string name;
        std::vector<std::string> args;  // after the program name
        int status;
        std::string err;  // the whole of standard error, or a prefix ending in "..."
    } cases[] = {
        {"missing file",
         {"--config", dir() + "/none.toml"},
         1,
         "Error: reading " + dir() +
             "/none.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"bad TOML",
         {"--config", write_config("self_id = = 1\n", "bad.toml")},
         1,
         "Error: TOML parse error..."},
        {"missing data directory",
         {"--config", write_config(no_dir, "nodir.toml")},
         1,
         "Error: data_dirs[0] = " + dir() + "/absent is not an existing directory\n"},
        {"unusable TLS files",
         {"--config", write_config(bad_tls, "tls.toml")},
         1,
         "Error: loading TLS material\n\nCaused by:\n    0: building S3 TLS acceptor\n"
         "    1: loading cert chain from " +
             pem + "\n    2: no PEM certificates found in " + pem + "\n"},
        {"no arguments", {}, 2, "..."},
        {"help", {"--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{ZENDROVAD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child(argv, dir() + "/case");
        EXPECT_EQ(child.wait(30s), c.status);
        const std::string err = child.err();
        if (c.err.ends_with("...")) {
            EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 3))) << err;
            EXPECT_FALSE(err.empty());
        } else {
            EXPECT_EQ(err, c.err);
        }
    }
}

TEST_F(StartupTest, PortHeldByAnotherProcessFailsEveryRuntime) {
    const struct {
        const char* which;
        bool rpc;
    } cases[] = {{"s3", false}, {"rpc", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        PortHolder held(true);
        const uint16_t s3_port = c.rpc ? free_port() : held.port();
        if (c.rpc) rpc_port_ = held.port();
        auto node = start(write_config(config_text(4, 2, s3_port)));
        EXPECT_EQ(node->wait(60s), 1);  // a node that served nothing does not exit 0
        const std::string out = node->out();
        EXPECT_NE(out.find(std::string("runtime exited: runtime 0: bind ") + c.which +
                           " on 127.0.0.1:" + std::to_string(held.port()) +
                           ": Address already in use (os error 98)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("runtime exited cleanly"), std::string::npos) << out;
        // The RPC listener is bound after the S3 one, and nothing serves before both are.
        EXPECT_EQ(out.find("runtime serving"), std::string::npos) << out;
    }
}

TEST_F(StartupTest, ADiskThatCannotBeOpenedFailsItsRuntime) {
    const std::string config = write_config(config_text());
    std::ofstream(disk(2) + "/.zendrova.trash") << "in the way";
    auto node = start(config);
    EXPECT_EQ(node->wait(60s), 1);
    const std::string out = node->out();
    EXPECT_NE(out.find("runtime exited: runtime 0: init local disk 2 at " + disk(2) + ": "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Not a directory (os error 20)"), std::string::npos) << out;
}

TEST_F(StartupTest, SelfIdFromTheEnvironmentMustNameANode) {
    auto node = start(write_config(config_text()), {{"ZENDROVA_SELF_ID", "5"}});
    EXPECT_EQ(node->wait(30s), 1);
    EXPECT_EQ(node->err(), "Error: self_id 5 not present in nodes table\n");
}

TEST_F(StartupTest, FreshDisksAreFormattedPrivately) {
    auto node = start(write_config(config_text()));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto record = zendrova_io::FormatJson::from_json(slurp(disk(i) + "/.zendrova.format.json"));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->this_disk, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(record->set_drive_count, 4u);
        struct stat st;
        ASSERT_EQ(::stat((disk(i) + "/.zendrova.sys").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(StartupTest, RestartKeepsTheDeploymentAndRefusesAForeignDisk) {
    const std::string config = write_config(config_text());
    std::string first_id;
    {
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        first_id = zendrova_io::FormatJson::from_json(slurp(disk(0) + "/.zendrova.format.json"))
                       ->id.to_string();
        EXPECT_NE(node->out().find("deployment_id=" + first_id), std::string::npos);
    }
    {
        // Formatted disks: the same id, nothing rewritten.
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        EXPECT_NE(node->out().find("deployment_id=" + first_id), std::string::npos) << node->out();
        EXPECT_EQ(node->out().find("seed: generating"), std::string::npos);
    }
    // One disk from another deployment: runtime 0 refuses to mount it, and the other
    // runtimes stop waiting for an id that will never come.
    auto foreign = zendrova_io::FormatJson::from_json(slurp(disk(3) + "/.zendrova.format.json"));
    ASSERT_TRUE(foreign.has_value());
    foreign->id = zendrova_io::Uuid::new_v4();
    std::ofstream(disk(3) + "/.zendrova.format.json", std::ios::trunc) << foreign->to_json();
    auto node = start(config);
    EXPECT_EQ(node->wait(60s), 1);
    const std::string out = node->out();
    EXPECT_NE(out.find("runtime exited: runtime 0: cluster format bootstrap: local disk has "
                       "deployment_id " +
                       foreign->id.to_string() + " but cluster majority is " + first_id +
                       " \u2014 refusing to mount"),
              std::string::npos)
        << out;
    if (out.find("runtime_id=1") != std::string::npos) {
        EXPECT_NE(out.find("runtime exited: runtime 1: runtime 0 ended before publishing the "
                           "cluster deployment id"),
                  std::string::npos)
            << out;
    }
}

}  // namespace
}  // namespace zendrovad::testing
