#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"

#include <string>
#include <string_view>

// Names and paths of a local data directory. Every name that reaches the disk passes
// through here: a volume is one directory directly under the root, a path is a
// "/"-separated path inside a volume, and neither may lead out of its directory.
namespace zendrova_io::local_fs {

inline constexpr std::string_view kTrashDir = ".zendrova.trash";
inline constexpr std::string_view kSysVol = ".zendrova.sys";
inline constexpr std::string_view kStagingVol = ".zendrova.staging";
inline constexpr std::string_view kMultipartVol = ".zendrova.multipart";
inline constexpr std::string_view kFormatFile = ".zendrova.format.json";
inline constexpr std::string_view kMetaFile = "obj.meta";
inline constexpr std::string_view kMetaBackupFile = "obj.meta.bkp";

// True for the three system volumes, compared byte for byte.
bool is_system_vol(std::string_view volume);

// The debug form of a text: in double quotes, with quotes, backslashes and control
// characters escaped (a NUL as \0), e.g. for "volume {}" messages.
std::string debug_quoted(std::string_view text);

// Refuses, with InvalidArgument("volume <debug form>"), a volume that is not exactly one
// non-empty path segment: empty, holding "/" or NUL, or "." or ".."; and the trash, which
// only the disk itself writes into.
Result<void, IoError> check_volume(std::string_view volume);

// Refuses, with InvalidArgument("path <debug form>"), a path that could leave its volume
// or that the file system cannot take: a leading "/", a NUL, or a "." or ".." segment.
// Empty segments inside or at the end (a//b, a/) are harmless and allowed; the empty
// path names the volume directory itself.
Result<void, IoError> check_path(std::string_view path);

// True for a data directory name this disk will use as a path component: a UUID in the
// canonical lowercase 36-character form (8-4-4-4-12 hexadecimal digits).
bool is_canonical_uuid(std::string_view text);

// `base` with every non-empty "/"-separated segment of `path` appended, each after one
// separator. Does not check the segments: callers pass checked paths only.
std::string append_segments(std::string base, std::string_view path);

// The non-empty "/"-separated segments of `path` joined by single separators: the form in
// which a checked path is resolved beneath its volume ("" for the volume itself).
std::string relative_path(std::string_view path);

// The path up to its last separator ("" for a path without one, "/" for "/x").
std::string parent_path(std::string_view path);

// The last component of a path (after the last separator).
std::string_view file_name(std::string_view path);

// A new random UUID (version 4) as 32 lowercase hexadecimal digits without dashes: the
// names of trash entries and of temporary files.
std::string random_hex32();

// The temporary sibling of `target` used by an atomic replacement:
// "." + name + "." + 32 hexadecimal digits + ".tmp" in the target's directory.
std::string temp_path_for(std::string_view target);

}  // namespace zendrova_io::local_fs
