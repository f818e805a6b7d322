#pragma once

#include <string>

// The warnings of the purge worker, target "zendrova_io::purge".
namespace zendrova_io::purge {

// "purge queue full", field p: the refused path.
void warn_queue_full(const std::string& path);
// "purge worker not initialised", field path: the dropped path.
void warn_not_initialised(const std::string& path);
// "purge failed", fields path and error (the system's text for `err`).
void warn_purge_failed(const std::string& path, int err);

}  // namespace zendrova_io::purge
