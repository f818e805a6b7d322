/*
 * Builds, classifies and prints two error types, one for system failures and one for storage
 * failures that can wrap the first. An OsError records the form it was made in, and that form
 * decides what its two printers show; an errno is sorted into a kind as it comes in. An IoError
 * holds one alternative of a variant, filled by the factories here, and gives back a wrapped
 * OsError through os_error(). The plain texts are for reading. The debug texts quote their strings
 * and also decide whether two IoErrors are equal, so a change to debug output changes equality.
 */
#include "zendrova_io/error.h"

#include <cerrno>
#include <cstring>

namespace zendrova_io {

// Puts s between double quotes and escapes quotes, backslashes, newlines and tabs, so that a value
// stays on one line and its end can be seen. An empty string becomes two quotes, which makes an
// empty field visible.
std::string debug_quote(std::string_view s) {
    std::string out;
    // Exact when nothing needs an escape: the text plus its two quotes. Escapes make the string
    // grow past this.
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                // Where char is signed, a byte from 0x80 up is negative and would pass the < 0x20
                // test without the cast. With it, the bytes of UTF-8 characters are copied as they
                // are.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10) out.push_back('1');
                    out.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
                    out.push_back('}');
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

std::string strerror_text(int err) {
    // strerror_r() works in the caller's buffer where strerror() may use a shared one, so threads
    // can format errors at the same time.
    char buf[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The conversion to std::string copies the text while buf is still alive; returning the
    // pointer itself could leave it dangling.
    return text;
}

}  // namespace

// Spells the kind like its enumerator, for the debug texts. These names reach IoError's operator==
// through debug(), so two kinds must not share one. The views point at string literals and stay
// valid for the whole run of the program.
std::string_view os_error_kind_name(OsErrorKind kind) {
    // With no default case, a compiler's switch warning can point out an enumerator that has no
    // name yet.
    switch (kind) {
        case OsErrorKind::NotFound:
            return "NotFound";
        case OsErrorKind::PermissionDenied:
            return "PermissionDenied";
        case OsErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case OsErrorKind::ConnectionReset:
            return "ConnectionReset";
        case OsErrorKind::ConnectionAborted:
            return "ConnectionAborted";
        case OsErrorKind::NotConnected:
            return "NotConnected";
        case OsErrorKind::AddrInUse:
            return "AddrInUse";
        case OsErrorKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case OsErrorKind::BrokenPipe:
            return "BrokenPipe";
        case OsErrorKind::AlreadyExists:
            return "AlreadyExists";
        case OsErrorKind::WouldBlock:
            return "WouldBlock";
        case OsErrorKind::NotADirectory:
            return "NotADirectory";
        case OsErrorKind::IsADirectory:
            return "IsADirectory";
        case OsErrorKind::DirectoryNotEmpty:
            return "DirectoryNotEmpty";
        case OsErrorKind::ReadOnlyFilesystem:
            return "ReadOnlyFilesystem";
        case OsErrorKind::StorageFull:
            return "StorageFull";
        case OsErrorKind::CrossesDevices:
            return "CrossesDevices";
        case OsErrorKind::InvalidInput:
            return "InvalidInput";
        case OsErrorKind::InvalidData:
            return "InvalidData";
        case OsErrorKind::TimedOut:
            return "TimedOut";
        case OsErrorKind::WriteZero:
            return "WriteZero";
        case OsErrorKind::Interrupted:
            return "Interrupted";
        case OsErrorKind::Unsupported:
            return "Unsupported";
        case OsErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case OsErrorKind::OutOfMemory:
            return "OutOfMemory";
        case OsErrorKind::Cancelled:
            return "Cancelled";
        case OsErrorKind::Stalled:
            return "Stalled";
        case OsErrorKind::Other:
            return "Other";
    }
    // Reached when kind holds a value outside the cases above, such as one made by a cast.
    return "Other";
}

// Gives wording for a person instead of the enumerator's name. OsError::message() uses it for
// errors that have neither an errno nor a text of their own.
std::string_view os_error_kind_text(OsErrorKind kind) {
    switch (kind) {
        case OsErrorKind::NotFound:
            return "entity not found";
        case OsErrorKind::PermissionDenied:
            return "permission denied";
        case OsErrorKind::ConnectionRefused:
            return "connection refused";
        case OsErrorKind::ConnectionReset:
            return "connection reset";
        case OsErrorKind::ConnectionAborted:
            return "connection aborted";
        case OsErrorKind::NotConnected:
            return "not connected";
        case OsErrorKind::AddrInUse:
            return "address in use";
        case OsErrorKind::AddrNotAvailable:
            return "address not available";
        case OsErrorKind::BrokenPipe:
            return "broken pipe";
        case OsErrorKind::AlreadyExists:
            return "entity already exists";
        case OsErrorKind::WouldBlock:
            return "operation would block";
        case OsErrorKind::NotADirectory:
            return "not a directory";
        case OsErrorKind::IsADirectory:
            return "is a directory";
        case OsErrorKind::DirectoryNotEmpty:
            return "directory not empty";
        case OsErrorKind::ReadOnlyFilesystem:
            return "read-only filesystem or storage medium";
        case OsErrorKind::StorageFull:
            return "no storage space";
        case OsErrorKind::CrossesDevices:
            return "cross-device link or rename";
        case OsErrorKind::InvalidInput:
            return "invalid input parameter";
        case OsErrorKind::InvalidData:
            return "invalid data";
        case OsErrorKind::TimedOut:
            return "timed out";
        case OsErrorKind::WriteZero:
            return "failed to write whole buffer";
        case OsErrorKind::Interrupted:
            return "operation interrupted";
        case OsErrorKind::Unsupported:
            return "unsupported";
        case OsErrorKind::UnexpectedEof:
            return "failed to fill whole buffer";
        case OsErrorKind::OutOfMemory:
            return "out of memory";
        case OsErrorKind::Cancelled:
            return "operation cancelled";
        case OsErrorKind::Stalled:
            return "this process stalled past its peer's time limit";
        case OsErrorKind::Other:
            return "other error";
    }
    return "other error";
}

// Sorts errno values into the smaller set of kinds that callers can branch on. Detail is lost on
// the way, which is why from_errno() stores the number beside the kind. InvalidData, WriteZero,
// UnexpectedEof and Stalled have no errno here, so whoever builds such an error must name the
// kind.
OsErrorKind os_error_kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
            return OsErrorKind::NotFound;
        // EPERM and EACCES become one kind; afterwards they can be told apart by the stored code.
        case EPERM:
        case EACCES:
            return OsErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return OsErrorKind::ConnectionRefused;
        case ECONNRESET:
            return OsErrorKind::ConnectionReset;
        case ECONNABORTED:
            return OsErrorKind::ConnectionAborted;
        case ENOTCONN:
            return OsErrorKind::NotConnected;
        case EADDRINUSE:
            return OsErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return OsErrorKind::AddrNotAvailable;
        case EPIPE:
            return OsErrorKind::BrokenPipe;
        case EEXIST:
            return OsErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a
        // second label for it would not compile.
        case EAGAIN:
            return OsErrorKind::WouldBlock;
        case ENOTDIR:
            return OsErrorKind::NotADirectory;
        case EISDIR:
            return OsErrorKind::IsADirectory;
        case ENOTEMPTY:
            return OsErrorKind::DirectoryNotEmpty;
        case EROFS:
            return OsErrorKind::ReadOnlyFilesystem;
        case ENOSPC:
            return OsErrorKind::StorageFull;
        case EXDEV:
            return OsErrorKind::CrossesDevices;
        case EINVAL:
            return OsErrorKind::InvalidInput;
        case ETIMEDOUT:
            return OsErrorKind::TimedOut;
        case EINTR:
            return OsErrorKind::Interrupted;
        case ENOSYS:
        // On Linux ENOTSUP has the same value as EOPNOTSUPP, so it lands here too.
        case EOPNOTSUPP:
            return OsErrorKind::Unsupported;
        case ENOMEM:
            return OsErrorKind::OutOfMemory;
        case ECANCELED:
            return OsErrorKind::Cancelled;
        default:
            // EIO, for instance, has no case and becomes Other; the code kept by from_errno()
            // still identifies it.
            return OsErrorKind::Other;
    }
}

// Keeps the raw number and the kind derived from it. The text stays empty because the printers
// look it up from the code each time. For ENOENT, which is 2 on Linux, the kind is NotFound and
// message() ends in "(os error 2)".
OsError OsError::from_errno(int err) {
    return OsError(Form::Os, os_error_kind_of_errno(err), err, {});
}

// The kind is all this form carries. The code 0 is a filler that the printers do not read for it.
OsError OsError::of_kind(OsErrorKind kind) { return OsError(Form::Simple, kind, 0, {}); }

// Pairs the caller's own text with a kind the caller picks; nothing here checks that the two
// agree.
OsError OsError::custom(OsErrorKind kind, std::string text) {
    return OsError(Form::Custom, kind, 0, std::move(text));
}

// Stores the same things as custom() under a different form. message() prints both alike, while
// debug() labels this one Peer.
OsError OsError::of_peer(OsErrorKind kind, std::string text) {
    return OsError(Form::Peer, kind, 0, std::move(text));
}

// The form decides what is shown, not the kind: an errno error prints the system's text and number
// even where its kind is Other. For a custom or peer error the kind does not appear at all, so
// code that needs it must ask for it or use debug().
std::string OsError::message() const {
    switch (form_) {
        case Form::Os:
            return strerror_text(code_) + " (os error " + std::to_string(code_) + ")";
        case Form::Simple:
            return std::string(os_error_kind_text(kind_));
        case Form::Custom:
        case Form::Peer:
            return text_;
    }
    return text_;
}

// Shows the form along with the contents, so errors with the same message() can still be told
// apart. For ENOENT the result begins with Os { code: 2, kind: NotFound, and ends with the quoted
// system text.
std::string OsError::debug() const {
    switch (form_) {
        case Form::Os:
            return "Os { code: " + std::to_string(code_) +
                   ", kind: " + std::string(os_error_kind_name(kind_)) +
                   ", message: " + debug_quote(strerror_text(code_)) + " }";
        case Form::Simple:
            return "Kind(" + std::string(os_error_kind_name(kind_)) + ")";
        case Form::Custom:
            return "Custom { kind: " + std::string(os_error_kind_name(kind_)) +
                   ", error: " + debug_quote(text_) + " }";
        case Form::Peer:
            return "Peer { kind: " + std::string(os_error_kind_name(kind_)) +
                   ", error: " + debug_quote(text_) + " }";
    }
    return {};
}

// IoError::debug() puts this name in front of the fields, so it is part of what operator==
// compares. Renaming an entry changes the debug text of that kind.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::VolumeNotFound:
            return "VolumeNotFound";
        case IoErrorKind::VolumeExists:
            return "VolumeExists";
        case IoErrorKind::VolumeNotEmpty:
            return "VolumeNotEmpty";
        case IoErrorKind::FileNotFound:
            return "FileNotFound";
        case IoErrorKind::FileAlreadyExists:
            return "FileAlreadyExists";
        case IoErrorKind::FileVersionNotFound:
            return "FileVersionNotFound";
        case IoErrorKind::CorruptMetadata:
            return "CorruptMetadata";
        case IoErrorKind::UnsupportedMetadataVersion:
            return "UnsupportedMetadataVersion";
        case IoErrorKind::BitrotCheckFailed:
            return "BitrotCheckFailed";
        case IoErrorKind::InvalidArgument:
            return "InvalidArgument";
        case IoErrorKind::Unsupported:
            return "Unsupported";
        case IoErrorKind::Encode:
            return "Encode";
        case IoErrorKind::Decode:
            return "Decode";
        case IoErrorKind::Io:
            return "Io";
        case IoErrorKind::LockNotHeld:
            return "LockNotHeld";
    }
    // A value outside the cases reads as Io here, whereas IoError's message() and debug() return
    // an empty string for it.
    return "Io";
}

// The strings come in by value and are moved into the alternative, so a caller that hands over a
// temporary pays for no copy. The returned struct converts to IoError; the factories below work
// the same way.
IoError IoError::volume_not_found(std::string volume) { return VolumeNotFound{std::move(volume)}; }
IoError IoError::volume_exists(std::string volume) { return VolumeExists{std::move(volume)}; }
IoError IoError::volume_not_empty(std::string volume) { return VolumeNotEmpty{std::move(volume)}; }
IoError IoError::file_not_found(std::string volume, std::string path) {
    return FileNotFound{std::move(volume), std::move(path)};
}
IoError IoError::file_already_exists(std::string volume, std::string path) {
    return FileAlreadyExists{std::move(volume), std::move(path)};
}
IoError IoError::file_version_not_found(std::string volume, std::string path,
                                        std::string version_id) {
    return FileVersionNotFound{std::move(volume), std::move(path), std::move(version_id)};
}
IoError IoError::corrupt_metadata(std::string volume, std::string path, std::string msg) {
    return CorruptMetadata{std::move(volume), std::move(path), std::move(msg)};
}
// For a caller that does not know where the metadata came from: volume and path stay empty until
// with_location() fills them in. Printed before that, message() starts with "corrupt obj.meta at
// /: ".
IoError IoError::corrupt_metadata(std::string msg) {
    return CorruptMetadata{{}, {}, std::move(msg)};
}
// The version found comes first and the highest accepted one second. Both are uint32_t, so swapped
// arguments would compile and show up only in the text.
IoError IoError::unsupported_metadata_version(uint32_t found, uint32_t max) {
    return UnsupportedMetadataVersion{found, max};
}
IoError IoError::bitrot_check_failed(std::string volume, std::string path) {
    return BitrotCheckFailed{std::move(volume), std::move(path)};
}
IoError IoError::invalid_argument(std::string msg) { return InvalidArgument{std::move(msg)}; }
IoError IoError::unsupported(std::string what) { return Unsupported{std::move(what)}; }
IoError IoError::encode(std::string msg) { return Encode{std::move(msg)}; }
IoError IoError::decode(std::string msg) { return Decode{std::move(msg)}; }
IoError IoError::io(OsError error) { return Io{std::move(error)}; }
// Takes the number as an argument and does not read errno itself, so the caller must save errno
// before another call can change it.
IoError IoError::from_errno(int err) { return Io{OsError::from_errno(err)}; }
IoError IoError::io_kind(OsErrorKind kind) { return Io{OsError::of_kind(kind)}; }
IoError IoError::io_custom(OsErrorKind kind, std::string text) {
    return Io{OsError::custom(kind, std::move(text))};
}
// Differs from io_custom() in the form of the wrapped OsError alone. operator== sees that
// difference through debug(), so the two are unequal even with the same kind and text.
IoError IoError::io_peer(OsErrorKind kind, std::string text) {
    return Io{OsError::of_peer(kind, std::move(text))};
}
IoError IoError::lock_not_held(std::string resource) { return LockNotHeld{std::move(resource)}; }

// The fixed texts. Every variant is listed: a new one must be handled here.
std::string IoError::message() const {
    // kind() has to name the alternative that v_ holds, because std::get throws
    // std::bad_variant_access on a mismatch. debug() depends on the same pairing.
    switch (kind()) {
        case IoErrorKind::VolumeNotFound:
            return "volume not found: " + std::get<VolumeNotFound>(v_).volume;
        case IoErrorKind::VolumeExists:
            return "volume already exists: " + std::get<VolumeExists>(v_).volume;
        case IoErrorKind::VolumeNotEmpty:
            return "volume not empty: " + std::get<VolumeNotEmpty>(v_).volume;
        case IoErrorKind::FileNotFound: {
            const auto& e = std::get<FileNotFound>(v_);
            // Volume and path are joined by a plain slash, so volume v with path a/b reads v/a/b
            // and the border between them is lost. debug() prints them as separate fields.
            return "file not found: " + e.volume + "/" + e.path;
        }
        case IoErrorKind::FileAlreadyExists: {
            const auto& e = std::get<FileAlreadyExists>(v_);
            return "file already exists: " + e.volume + "/" + e.path;
        }
        case IoErrorKind::FileVersionNotFound: {
            const auto& e = std::get<FileVersionNotFound>(v_);
            // Volume v, path a and version 7 give "file version not found: v/a@7".
            return "file version not found: " + e.volume + "/" + e.path + "@" + e.version_id;
        }
        case IoErrorKind::CorruptMetadata: {
            const auto& e = std::get<CorruptMetadata>(v_);
            return "corrupt obj.meta at " + e.volume + "/" + e.path + ": " + e.msg;
        }
        case IoErrorKind::UnsupportedMetadataVersion: {
            const auto& e = std::get<UnsupportedMetadataVersion>(v_);
            // With found 3 and max 2 this reads "unsupported obj.meta version 3 (max 2)".
            return "unsupported obj.meta version " + std::to_string(e.found) + " (max " +
                   std::to_string(e.max) + ")";
        }
        case IoErrorKind::BitrotCheckFailed: {
            const auto& e = std::get<BitrotCheckFailed>(v_);
            return "bitrot check failed at " + e.volume + "/" + e.path;
        }
        case IoErrorKind::InvalidArgument:
            return "invalid argument: " + std::get<InvalidArgument>(v_).msg;
        case IoErrorKind::Unsupported:
            return "unsupported operation: " + std::get<Unsupported>(v_).what;
        case IoErrorKind::Encode:
            return "encode: " + std::get<Encode>(v_).msg;
        case IoErrorKind::Decode:
            return "decode: " + std::get<Decode>(v_).msg;
        case IoErrorKind::Io:
            // The wrapped error supplies its own message, so io_kind(OsErrorKind::TimedOut) reads
            // "io: timed out".
            return "io: " + std::get<Io>(v_).error.message();
        case IoErrorKind::LockNotHeld:
            return "lock not held by the disk's lock table: " + std::get<LockNotHeld>(v_).resource;
    }
    return {};
}

// Prints the kind's name and then the fields: a single string goes in parentheses, several fields
// go in braces with labels. String fields pass through debug_quote(), so a quote or comma inside a
// value cannot be taken for the end of the field.
std::string IoError::debug() const {
    const std::string name(io_error_kind_name(kind()));
    // Shared by the alternatives that hold one string: a missing volume v becomes
    // VolumeNotFound("v").
    auto one = [&](const std::string& s) { return name + "(" + debug_quote(s) + ")"; };
    switch (kind()) {
        case IoErrorKind::VolumeNotFound:
            return one(std::get<VolumeNotFound>(v_).volume);
        case IoErrorKind::VolumeExists:
            return one(std::get<VolumeExists>(v_).volume);
        case IoErrorKind::VolumeNotEmpty:
            return one(std::get<VolumeNotEmpty>(v_).volume);
        case IoErrorKind::FileNotFound: {
            const auto& e = std::get<FileNotFound>(v_);
            return name + " { volume: " + debug_quote(e.volume) + ", path: " + debug_quote(e.path) +
                   " }";
        }
        case IoErrorKind::FileAlreadyExists: {
            const auto& e = std::get<FileAlreadyExists>(v_);
            return name + " { volume: " + debug_quote(e.volume) + ", path: " + debug_quote(e.path) +
                   " }";
        }
        case IoErrorKind::FileVersionNotFound: {
            const auto& e = std::get<FileVersionNotFound>(v_);
            return name + " { volume: " + debug_quote(e.volume) + ", path: " + debug_quote(e.path) +
                   ", version_id: " + debug_quote(e.version_id) + " }";
        }
        case IoErrorKind::CorruptMetadata: {
            const auto& e = std::get<CorruptMetadata>(v_);
            return name + " { volume: " + debug_quote(e.volume) + ", path: " + debug_quote(e.path) +
                   ", msg: " + debug_quote(e.msg) + " }";
        }
        case IoErrorKind::UnsupportedMetadataVersion: {
            const auto& e = std::get<UnsupportedMetadataVersion>(v_);
            return name + " { found: " + std::to_string(e.found) +
                   ", max: " + std::to_string(e.max) + " }";
        }
        case IoErrorKind::BitrotCheckFailed: {
            const auto& e = std::get<BitrotCheckFailed>(v_);
            return name + " { volume: " + debug_quote(e.volume) + ", path: " + debug_quote(e.path) +
                   " }";
        }
        case IoErrorKind::InvalidArgument:
            return one(std::get<InvalidArgument>(v_).msg);
        case IoErrorKind::Unsupported:
            return one(std::get<Unsupported>(v_).what);
        case IoErrorKind::Encode:
            return one(std::get<Encode>(v_).msg);
        case IoErrorKind::Decode:
            return one(std::get<Decode>(v_).msg);
        case IoErrorKind::Io:
            // The nested text is already in debug form and is not quoted again: a simple timeout
            // gives Io(Kind(TimedOut)).
            return name + "(" + std::get<Io>(v_).error.debug() + ")";
        case IoErrorKind::LockNotHeld:
            return one(std::get<LockNotHeld>(v_).resource);
    }
    return {};
}

// Returns null for kinds other than Io. The pointer leads into this object's variant, so it must
// not be used once the IoError has been destroyed or assigned to.
const OsError* IoError::os_error() const {
    const Io* io = std::get_if<Io>(&v_);
    return io ? &io->error : nullptr;
}

// True for an Io error whose OsError has the kind Cancelled, whether that came from ECANCELED or
// from a factory given the kind. ClientResponse::read_all() asks this before it turns a body
// failure into a transport error.
bool IoError::cancelled() const {
    const OsError* os = os_error();
    return os != nullptr && os->kind() == OsErrorKind::Cancelled;
}

// Callable only on an rvalue, as in std::move(err).with_location(volume, path), because the result
// takes over this object's contents. It replaces the location of a CorruptMetadata, even one
// already set, and passes other kinds through unchanged, so a caller need not test the kind first.
IoError IoError::with_location(std::string volume, std::string path) && {
    if (auto* e = std::get_if<CorruptMetadata>(&v_)) {
        e->volume = std::move(volume);
        e->path = std::move(path);
    }
    // *this is an lvalue even in a && method, so without the move the strings in the variant would
    // be copied.
    return std::move(*this);
}

// Comparing the kinds first avoids building two strings when they differ. Fields count through the
// debug text, so two FileNotFound errors with paths a and b are unequal.
bool IoError::operator==(const IoError& other) const {
    return kind() == other.kind() && debug() == other.debug();
}

}  // namespace zendrova_io
