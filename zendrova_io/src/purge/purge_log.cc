/*
 * Turns the purge code's failures into structured warnings under one shared target; callers carry
 * on afterwards.
 */
#include "purge/purge_log.h"

#include "zendrova_io/error.h"
#include "zendrova_io/log.h"

#include <fmt/format.h>

namespace zendrova_io::purge {

namespace {
constexpr std::string_view kTarget = "zendrova_io::purge";
}  // namespace

void warn_queue_full(const std::string& path) {
    // `{:?}` quotes and escapes the path, so a newline in a file name shows as \n.
    ZV_LOG_WARN(kTarget, "purge queue full", {{"p", fmt::format("{:?}", path)}});
}

void warn_not_initialised(const std::string& path) {
    ZV_LOG_WARN(kTarget, "purge worker not initialised", {{"path", fmt::format("{:?}", path)}});
}

void warn_purge_failed(const std::string& path, int err) {
    // Uses the code remove_tree returned; errno itself may have changed since.
    ZV_LOG_WARN(
        kTarget, "purge failed",
        {{"path", fmt::format("{:?}", path)}, {"error", OsError::from_errno(err).message()}});
}

}  // namespace zendrova_io::purge
