#pragma once

// Test TLS material made by the openssl command in a scratch directory: a CA, a server
// certificate for 127.0.0.1, ::1 and "localhost" signed by it, a client certificate
// signed by it, a second, unrelated CA and a client certificate signed by that one.

#include "support/temp_dir.h"
#include "zendrova_io/http/pem.h"
#include "zendrova_io/http/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io::testing {

class TestCerts {
public:
    TestCerts() : dir_("zv-http-certs") {
        const std::string d = dir_.path();
        const std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=zv-test-ca >/dev/null 2>&1"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout other.key -out other.pem -days 2 -subj /CN=zv-other-ca >/dev/null 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout server.key -out server.csr -subj /CN=zv-test-server >/dev/null 2>&1"
            " && printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\n' > san.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 2 -extfile san.ext >/dev/null 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout client.key -out client.csr -subj /CN=zv-test-client >/dev/null 2>&1"
            " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out client.pem -days 2 -extfile san.ext >/dev/null 2>&1"
            " && openssl x509 -req -in client.csr -CA other.pem -CAkey other.key"
            " -CAcreateserial -out stranger.pem -days 2 -extfile san.ext >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
    }

    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // The DER certificates of a PEM file, in order.
    static std::vector<std::vector<uint8_t>> certs(const std::string& file) {
        std::vector<std::vector<uint8_t>> out;
        auto r = http::PemReader::open(file);
        if (!r) return out;
        for (;;) {
            auto b = r->next();
            if (!b || !*b) break;
            if ((*b)->is_certificate()) out.push_back((*b)->der);
        }
        return out;
    }
    static http::PrivateKeyDer key(const std::string& file) {
        auto r = http::PemReader::open(file);
        if (r) {
            for (;;) {
                auto b = r->next();
                if (!b || !*b) break;
                if (auto k = (*b)->private_key_kind()) return {*k, (*b)->der};
            }
        }
        return {};
    }

    // `client_ca` names the PEM file of the roots client certificates are verified
    // against; empty for a server that asks for none.
    http::TlsAcceptor acceptor(std::vector<std::string> alpn,
                               const std::string& client_ca = "") const {
        auto a = http::build_server_config(
            certs(path("server.pem")), key(path("server.key")), alpn,
            client_ca.empty() ? std::vector<std::vector<uint8_t>>{} : certs(path(client_ca)));
        if (!a) ADD_FAILURE() << a.error().message();
        return a ? *a : nullptr;
    }
    // `client_cert` names the PEM file of the certificate presented (its key is
    // client.key); empty for a client that presents none.
    http::TlsConnector connector(std::vector<std::string> alpn, bool trusted = true,
                                 const std::string& client_cert = "") const {
        std::optional<http::CertifiedKey> identity;
        if (!client_cert.empty()) {
            identity = http::CertifiedKey{certs(path(client_cert)), key(path("client.key"))};
        }
        auto c = http::build_client_config(certs(path(trusted ? "ca.pem" : "other.pem")), alpn,
                                           identity);
        if (!c) ADD_FAILURE() << c.error().message();
        return c ? *c : nullptr;
    }

private:
    TempDir dir_;
    bool ok_ = false;
};

}  // namespace zendrova_io::testing
