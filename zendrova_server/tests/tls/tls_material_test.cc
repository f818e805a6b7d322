#include "zendrovad/tls_material.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zendrovad {
namespace {

std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

class TlsMaterialTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string cmd =
            "cd " + dir_.path() +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ec.key -out ec.pem -days 2 -subj /CN=a >/dev/null 2>&1"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa8.key -out rsa.pem -days 2"
            " -subj /CN=b >/dev/null 2>&1"
            " && openssl pkey -in rsa8.key -traditional -out rsa1.key >/dev/null 2>&1"
            " && openssl ec -in ec.key -out sec1.key >/dev/null 2>&1"
            " && openssl pkey -in ec.key -aes256 -passout pass:secret -out enc.key >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    zendrova_io::testing::TempDir dir_{"zv-tls-material"};
};

TEST_F(TlsMaterialTest, KeyKindsAndFileLayouts) {
    // A file holding the certificate and its key serves as both paths.
    write_file(path("both.pem"), read_file(path("ec.pem")) + read_file(path("sec1.key")));
    // Only the first key is read; the malformed one after it never is.
    write_file(path("two.key"),
               read_file(path("ec.key")) +
                   "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
    // An encrypted key before a plain one is skipped.
    write_file(path("enc_then_plain.key"), read_file(path("enc.key")) + read_file(path("ec.key")));
    const struct {
        std::string cert, key;
    } cases[] = {
        {"ec.pem", "ec.key"},
        {"ec.pem", "sec1.key"},
        {"rsa.pem", "rsa8.key"},
        {"rsa.pem", "rsa1.key"},
        {"both.pem", "both.pem"},
        {"ec.pem", "two.key"},
        {"ec.pem", "enc_then_plain.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        auto a = build_tls_acceptor(path(c.cert), path(c.key), "h2");
        ASSERT_TRUE(a) << a.error().to_string();
        EXPECT_NE(*a, nullptr);
    }
    auto chain = load_cert_chain(path("both.pem"));
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->size(), 1u);
}

TEST_F(TlsMaterialTest, FailuresCarryTheirContextChains) {
    write_file(path("empty.pem"), "no blocks here\n");
    write_file(path("bad.pem"), "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n");
    write_file(path("cut.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
    const std::string missing = path("missing.pem");
    Config cfg;
    const struct {
        std::string name;
        std::optional<TlsConfig> s3, rpc;
        std::string text;
    } cases[] = {
        {"rpc key file without a key", std::nullopt,
         TlsConfig{path("ec.pem"), path("ec.pem"), std::nullopt},
         "building RPC TLS acceptor: loading private key from " + path("ec.pem") +
             ": no PEM private key in " + path("ec.pem")},
        {"encrypted key only", TlsConfig{path("ec.pem"), path("enc.key"), std::nullopt},
         std::nullopt,
         "building S3 TLS acceptor: loading private key from " + path("enc.key") +
             ": no PEM private key in " + path("enc.key")},
        {"empty CA bundle", std::nullopt,
         TlsConfig{path("ec.pem"), path("ec.key"), path("empty.pem")},
         "building RPC TLS connector: loading CA bundle from " + path("empty.pem") +
             ": no PEM certificates found in " + path("empty.pem")},
        {"missing certificate file", TlsConfig{missing, path("ec.key"), std::nullopt}, std::nullopt,
         "building S3 TLS acceptor: loading cert chain from " + missing +
             ": No such file or directory (os error 2)"},
        {"key of another certificate", TlsConfig{path("ec.pem"), path("rsa8.key"), std::nullopt},
         std::nullopt,
         "building S3 TLS acceptor: configuring the single certificate chain and key"},
        {"malformed certificate block", TlsConfig{path("bad.pem"), path("ec.key"), std::nullopt},
         std::nullopt,
         "building S3 TLS acceptor: loading cert chain from " + path("bad.pem") +
             ": parsing PEM certificates"},
        {"certificate block without its end",
         TlsConfig{path("cut.pem"), path("ec.key"), std::nullopt}, std::nullopt,
         "building S3 TLS acceptor: loading cert chain from " + path("cut.pem") +
             ": parsing PEM certificates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.s3_tls = c.s3;
        cfg.rpc_tls = c.rpc;
        auto m = TlsMaterial::load(cfg);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().to_string().substr(0, c.text.size()), c.text);
    }
}

TEST_F(TlsMaterialTest, WhichConfigurationsExist) {
    Config cfg;
    auto none = TlsMaterial::load(cfg);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->s3_acceptor() || none->rpc_acceptor() || none->rpc_connector());

    cfg.rpc_tls = TlsConfig{path("ec.pem"), path("ec.key"), std::nullopt};
    auto rpc_only = TlsMaterial::load(cfg);
    ASSERT_TRUE(rpc_only);
    EXPECT_TRUE(rpc_only->rpc_acceptor());
    EXPECT_FALSE(rpc_only->rpc_connector());
    EXPECT_FALSE(rpc_only->s3_acceptor());

    cfg.s3_tls = TlsConfig{path("rsa.pem"), path("rsa1.key"), path("does-not-matter")};
    cfg.rpc_tls->client_ca = path("ec.pem");
    auto all = TlsMaterial::load(cfg);
    ASSERT_TRUE(all) << all.error().to_string();
    TlsMaterial copy = *all;
    EXPECT_EQ(copy.s3_acceptor(), all->s3_acceptor());  // copies share, never rebuild
    EXPECT_TRUE(copy.rpc_connector());
    install_default_crypto_provider();  // a second call does nothing
}

}  // namespace
}  // namespace zendrovad
