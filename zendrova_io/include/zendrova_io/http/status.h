#pragma once

// The reason phrases of the HTTP status code registry, one table for the server's status
// lines and the clients' error texts.

#include <string_view>

namespace zendrova_io::http {

// The registry's phrase of `status` ("OK", "Not Found"); empty for a code it does not
// name, so each caller chooses its own fallback.
std::string_view reason_phrase(int status);

}  // namespace zendrova_io::http
