#pragma once

// TLS towards servers outside the cluster, which present certificates of public or
// site-wide authorities rather than the cluster's own.

#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"

#include <string>
#include <vector>

namespace zendrova_io::http {

// A client configuration trusting the system's roots (the TLS library's default
// certificate file and directory, where the system's CA store installs them), offering
// `alpn` and presenting no certificate. The server is verified as with every client
// configuration (tls.h): its certificate path, and the name dialled. Fails with
// RootCertificate when those locations cannot be set.
Result<TlsConnector, TlsConfigError> build_system_client_config(
    const std::vector<std::string>& alpn);

}  // namespace zendrova_io::http
