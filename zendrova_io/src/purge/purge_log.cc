#include "purge/purge_log.h"

#include <string.h>

#include <cstdio>

namespace zendrova_io::purge {

// TEMPORARY until the log module lands: plain lines on standard error.
void warn_queue_full(const std::string& path) {
    std::fprintf(stderr, "WARN zendrova_io::purge: purge queue full p=\"%s\"\n", path.c_str());
}
void warn_not_initialised(const std::string& path) {
    std::fprintf(stderr, "WARN zendrova_io::purge: purge worker not initialised path=\"%s\"\n",
                 path.c_str());
}
void warn_purge_failed(const std::string& path, int err) {
    std::fprintf(stderr, "WARN zendrova_io::purge: purge failed path=\"%s\" error=%s\n",
                 path.c_str(), ::strerror(err));
}

}  // namespace zendrova_io::purge
