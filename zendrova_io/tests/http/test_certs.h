#pragma once

// Test TLS material made by the openssl command in a scratch directory: a CA, a server
// certificate for 127.0.0.1, ::1 and "localhost" signed by it, and a second, unrelated CA.

#include "support/temp_dir.h"
#include "zendrova_io/http/pem.h"
#include "zendrova_io/http/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
            " -out server.pem -days 2 -extfile san.ext >/dev/null 2>&1";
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

    http::TlsAcceptor acceptor(std::vector<std::string> alpn) const {
        auto a =
            http::build_server_config(certs(path("server.pem")), key(path("server.key")), alpn);
        if (!a) ADD_FAILURE() << a.error().message();
        return a ? *a : nullptr;
    }
    http::TlsConnector connector(std::vector<std::string> alpn, bool trusted = true) const {
        auto c = http::build_client_config(certs(path(trusted ? "ca.pem" : "other.pem")), alpn);
        if (!c) ADD_FAILURE() << c.error().message();
        return c ? *c : nullptr;
    }

private:
    TempDir dir_;
    bool ok_ = false;
};

}  // namespace zendrova_io::testing
