#pragma once

// What the protocol halves of the server share.

#include "zendrova_io/http/server.h"

#include <string>
#include <string_view>

namespace zendrova_io::http::detail {

// The 24 bytes an HTTP/2 client opens with.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/1.1 on `t`; `initial` holds bytes already read from it.
Task<void> serve_h1(TransportPtr t, std::string initial, SharedHandler handler,
                    ServerOptions options);

// Serves HTTP/2 on `t`; `initial` holds bytes already read from it (the preface, when
// the protocol was recognised by it).
Task<void> serve_h2(TransportPtr t, std::string initial, SharedHandler handler,
                    ServerOptions options);

// The reason phrase of a status ("OK", "Not Found"), "Unknown" for others.
std::string_view reason_phrase(int status);

// Whether a response with this status carries no body (1xx, 204, 304).
inline bool status_has_no_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace zendrova_io::http::detail
