#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zendrova_io {

// A text as the debug texts of our error and record types show it: in double quotes,
// with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

// The kind of a platform I/O failure. Code that must tell platform failures apart
// (not found, already exists, ...) looks at this before it wraps the failure in an
// IoError or maps it to one of IoError's own variants.
enum class OsErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    StorageFull,
    CrossesDevices,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    // The operation was cancelled by its caller (ECANCELED: its scope was cancelled, as
    // when the client of a request went away). It says nothing of the disk or peer asked.
    Cancelled,
    // The peer gave up on the operation because this process stalled past a time limit the
    // peer keeps (stopped or starved of CPU, or cut off from the peer for that long): a
    // request body that stopped coming, a token sent after its window. The peer did not do
    // the operation; it says nothing of the peer or its disks.
    Stalled,
    Other,
};

// The name of a kind ("NotFound"), as it appears in debug texts.
std::string_view os_error_kind_name(OsErrorKind kind);
// The standard text of a kind, e.g. "failed to write whole buffer" for WriteZero.
std::string_view os_error_kind_text(OsErrorKind kind);
// The kind an operating-system error number belongs to; Other when unknown.
OsErrorKind os_error_kind_of_errno(int err);

// A failure of the platform's I/O, in one of four forms:
//  - an operating-system error: its error number, text "<strerror> (os error N)";
//  - a failure of a standard kind, with that kind's standard text;
//  - a failure described by a text of its own, classified under a kind;
//  - a failure of a call to another node, as the client that made the call saw it (see
//    of_peer), described by a text of its own and classified under a kind.
class OsError {
public:
    // An operating-system error number (errno). The kind is derived from it.
    static OsError from_errno(int err);
    // A failure of a standard kind; its text is os_error_kind_text(kind).
    static OsError of_kind(OsErrorKind kind);
    // A failure with a text of its own, e.g. custom(OsErrorKind::Other, "write after finish").
    static OsError custom(OsErrorKind kind, std::string text);
    // A failure of a call to another node, reported by the client that made it: the node
    // refused, dropped or did not answer the call, the connection broke under it, or the
    // node turned it away for now. It is about the node and the way to it, never about what
    // the node's disks did (their failures come back as the node's answer). The same kinds
    // from a local file system (a network or FUSE file system whose own connection died)
    // are not of this form.
    static OsError of_peer(OsErrorKind kind, std::string text);

    OsErrorKind kind() const { return kind_; }
    // Whether the client of another node reported this failure (of_peer).
    bool from_peer() const { return form_ == Form::Peer; }
    // The error number of an operating-system error, 0 for the other forms.
    int raw_os_error() const { return code_; }
    // The display text, e.g. "No such file or directory (os error 2)".
    std::string message() const;
    // The debug text: `Os { code: 2, kind: NotFound, message: "No such file or directory" }`,
    // `Kind(WriteZero)`, `Custom { kind: Other, error: "write after finish" }` or
    // `Peer { kind: ConnectionRefused, error: "connect failed: ..." }`.
    std::string debug() const;

    bool operator==(const OsError&) const = default;

private:
    enum class Form : uint8_t { Os, Simple, Custom, Peer };
    OsError(Form form, OsErrorKind kind, int code, std::string text)
        : form_(form), kind_(kind), code_(code), text_(std::move(text)) {}

    Form form_;
    OsErrorKind kind_;
    int code_;
    std::string text_;  // only for Custom and Peer
};

// The variants of IoError, in index order (the order is fixed: it is the variant index).
enum class IoErrorKind : uint8_t {
    VolumeNotFound = 0,
    VolumeExists = 1,
    VolumeNotEmpty = 2,
    FileNotFound = 3,
    FileAlreadyExists = 4,
    FileVersionNotFound = 5,
    CorruptMetadata = 6,
    UnsupportedMetadataVersion = 7,
    BitrotCheckFailed = 8,
    InvalidArgument = 9,
    Unsupported = 10,
    Encode = 11,
    Decode = 12,
    Io = 13,
    LockNotHeld = 14,
};

// The name of a variant ("FileNotFound").
std::string_view io_error_kind_name(IoErrorKind kind);

// The error value of the storage I/O library: every disk backend operation, the
// "obj.meta" codec, the bucket metadata record and the byte streams report failures as
// an IoError. A closed set of 15 variants, each with fixed fields and a fixed message.
// Callers that count or rank errors compare kind() only, never the fields.
class IoError {
public:
    struct VolumeNotFound {
        std::string volume;
    };
    struct VolumeExists {
        std::string volume;
    };
    struct VolumeNotEmpty {
        std::string volume;
    };
    struct FileNotFound {
        std::string volume;
        std::string path;
    };
    struct FileAlreadyExists {
        std::string volume;
        std::string path;
    };
    struct FileVersionNotFound {
        std::string volume;
        std::string path;
        std::string version_id;
    };
    struct CorruptMetadata {
        std::string volume;
        std::string path;
        std::string msg;
    };
    struct UnsupportedMetadataVersion {
        uint32_t found;
        uint32_t max;
    };
    struct BitrotCheckFailed {
        std::string volume;
        std::string path;
    };
    struct InvalidArgument {
        std::string msg;
    };
    struct Unsupported {
        std::string what;
    };
    struct Encode {
        std::string msg;
    };
    struct Decode {
        std::string msg;
    };
    struct Io {
        OsError error;
    };
    // A disk refused an operation of a write because its node's lock table does not hold
    // the write's lock (`resource`) for it now: the lease lapsed, another writer took the
    // key, or the table restarted. The disk is sound and changed nothing.
    struct LockNotHeld {
        std::string resource;
    };

    using Variant = std::variant<VolumeNotFound, VolumeExists, VolumeNotEmpty, FileNotFound,
                                 FileAlreadyExists, FileVersionNotFound, CorruptMetadata,
                                 UnsupportedMetadataVersion, BitrotCheckFailed, InvalidArgument,
                                 Unsupported, Encode, Decode, Io, LockNotHeld>;

    // Any variant converts implicitly: `return IoError::Decode{"..."};` works too.
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    IoError(V&& v) : v_(std::forward<V>(v)) {}
    // clang-format on

    // Named factories, one per variant.
    static IoError volume_not_found(std::string volume);
    static IoError volume_exists(std::string volume);
    static IoError volume_not_empty(std::string volume);
    static IoError file_not_found(std::string volume, std::string path);
    static IoError file_already_exists(std::string volume, std::string path);
    static IoError file_version_not_found(std::string volume, std::string path,
                                          std::string version_id);
    static IoError corrupt_metadata(std::string volume, std::string path, std::string msg);
    // The codec's own form: volume and path empty (callers fill them in with with_location).
    static IoError corrupt_metadata(std::string msg);
    static IoError unsupported_metadata_version(uint32_t found, uint32_t max);
    static IoError bitrot_check_failed(std::string volume, std::string path);
    static IoError invalid_argument(std::string msg);
    static IoError unsupported(std::string what);
    static IoError encode(std::string msg);
    static IoError decode(std::string msg);
    static IoError io(OsError error);
    // An operating-system error number as Io: "io: <strerror> (os error N)"; keeps the kind.
    static IoError from_errno(int err);
    // Io with a standard kind and its standard text, e.g. WriteZero.
    static IoError io_kind(OsErrorKind kind);
    // Io with a text of its own, e.g. io_custom(OsErrorKind::Other, "write after finish").
    static IoError io_custom(OsErrorKind kind, std::string text);
    // Io with a failure of a call to another node (OsError::of_peer).
    static IoError io_peer(OsErrorKind kind, std::string text);
    static IoError lock_not_held(std::string resource);

    IoErrorKind kind() const { return static_cast<IoErrorKind>(v_.index()); }
    // The display form: the variant's fixed text with its fields filled in.
    std::string message() const;
    // The debug form: `FileNotFound { volume: "v", path: "p" }`, `Decode("x")`, `Io(...)`.
    std::string debug() const;

    // The platform error of an Io variant, nullptr for the other variants.
    const OsError* os_error() const;
    // The variant's fields when it holds V, else nullptr.
    template <class V>
    const V* as() const {
        return std::get_if<V>(&v_);
    }
    template <class V>
    V* as() {
        return std::get_if<V>(&v_);
    }
    const Variant& variant() const { return v_; }

    // Whether this is an Io error of kind Cancelled: its operation ended because its
    // caller cancelled it, which is its own outcome, never a fault of a disk or peer.
    bool cancelled() const;

    // For CorruptMetadata raised by the codec with empty location: returns the error
    // with volume and path set. Any other variant is returned unchanged.
    IoError with_location(std::string volume, std::string path) &&;

    // Same variant and same fields (tests); ranking by kind uses kind().
    bool operator==(const IoError& other) const;

private:
    Variant v_;
};

}  // namespace zendrova_io
