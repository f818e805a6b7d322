/*
 * Translates errors between IoError and WireError, the variant that the rpc messages carry, and
 * instantiates the codec templates for Request and Response. WireError::from picks an alternative
 * by the error's kind and moves its fields across; into_io_error visits the variant and rebuilds
 * an IoError from them. Kinds without an alternative of their own travel as text in Other, so for
 * them the round trip keeps the message but not the kind.
 */
#include "zendrova_io/rpc/messages.h"

#include "zendrova_io/out_of_descriptors.h"

#include <utility>

namespace zendrova_io::rpc {

WireError WireError::from(IoError error) {
    // Tested before the kind, because the switch below could reduce such an error to text and lose
    // its errno. The dereference relies on the test holding only for errors that carry an
    // os_error.
    if (is_out_of_descriptors(error)) return OutOfDescriptors{error.os_error()->raw_os_error()};
    switch (error.kind()) {
        case IoErrorKind::VolumeNotFound:
            // The payload can be moved from because `error` was taken by value; as<> has to name
            // the kind just matched, since its result is dereferenced unchecked.
            return VolumeNotFound{std::move(error.as<IoError::VolumeNotFound>()->volume)};
        case IoErrorKind::VolumeExists:
            return VolumeExists{std::move(error.as<IoError::VolumeExists>()->volume)};
        case IoErrorKind::VolumeNotEmpty:
            return VolumeNotEmpty{std::move(error.as<IoError::VolumeNotEmpty>()->volume)};
        case IoErrorKind::FileNotFound: {
            auto* e = error.as<IoError::FileNotFound>();
            return FileNotFound{std::move(e->volume), std::move(e->path)};
        }
        case IoErrorKind::FileAlreadyExists: {
            auto* e = error.as<IoError::FileAlreadyExists>();
            return FileAlreadyExists{std::move(e->volume), std::move(e->path)};
        }
        case IoErrorKind::FileVersionNotFound: {
            auto* e = error.as<IoError::FileVersionNotFound>();
            return FileVersionNotFound{std::move(e->volume), std::move(e->path),
                                       std::move(e->version_id)};
        }
        case IoErrorKind::CorruptMetadata: {
            auto* e = error.as<IoError::CorruptMetadata>();
            return CorruptMetadata{std::move(e->volume), std::move(e->path), std::move(e->msg)};
        }
        case IoErrorKind::LockNotHeld:
            return LockNotHeld{std::move(error.as<IoError::LockNotHeld>()->resource)};
        // Listed one by one instead of under a default, so that a compiler's switch warning can
        // point out a newly added kind.
        case IoErrorKind::UnsupportedMetadataVersion:
        case IoErrorKind::BitrotCheckFailed:
        case IoErrorKind::InvalidArgument:
        case IoErrorKind::Unsupported:
        case IoErrorKind::Encode:
        case IoErrorKind::Decode:
        case IoErrorKind::Io:
            return Other{error.message()};
    }
    // Reached only when the kind matches no case above.
    return Other{error.message()};
}

// Callable only on an rvalue, since it moves the strings out of the variant.
IoError WireError::into_io_error() && {
    return std::visit(
        [](auto&& e) -> IoError {
            using E = std::decay_t<decltype(e)>;
            // E is the plain alternative type: decay_t strips the reference that `auto&&` may
            // deduce.
            if constexpr (std::is_same_v<E, VolumeNotFound>) {
                return IoError::volume_not_found(std::move(e.volume));
            } else if constexpr (std::is_same_v<E, VolumeExists>) {
                return IoError::volume_exists(std::move(e.volume));
            } else if constexpr (std::is_same_v<E, VolumeNotEmpty>) {
                return IoError::volume_not_empty(std::move(e.volume));
            } else if constexpr (std::is_same_v<E, FileNotFound>) {
                return IoError::file_not_found(std::move(e.volume), std::move(e.path));
            } else if constexpr (std::is_same_v<E, FileAlreadyExists>) {
                return IoError::file_already_exists(std::move(e.volume), std::move(e.path));
            } else if constexpr (std::is_same_v<E, FileVersionNotFound>) {
                return IoError::file_version_not_found(std::move(e.volume), std::move(e.path),
                                                       std::move(e.version_id));
            } else if constexpr (std::is_same_v<E, CorruptMetadata>) {
                return IoError::corrupt_metadata(std::move(e.volume), std::move(e.path),
                                                 std::move(e.msg));
            } else if constexpr (std::is_same_v<E, LockNotHeld>) {
                return IoError::lock_not_held(std::move(e.resource));
            } else if constexpr (std::is_same_v<E, OutOfDescriptors>) {
                // Only the two numbers it is made from; anything else a peer sends under
                // this kind is still the lack of descriptors it names.
                const bool known = e.os_error == EMFILE || e.os_error == ENFILE;
                // For example, ENFILE from a peer stays ENFILE, while EIO becomes EMFILE.
                return IoError::from_errno(known ? e.os_error : EMFILE);
            } else {
                // An alternative added without a branch fails to compile here instead of passing
                // as Other.
                static_assert(std::is_same_v<E, Other>);
                // An InvalidArgument sent as Other therefore comes back through IoError::decode,
                // with its message as the text.
                return IoError::decode(std::move(e.text));
            }
        },
        std::move(v));
}

// The template definitions are compiled for these two types here, for other units to link to.
template Result<std::vector<uint8_t>, IoError> encode<Request>(const Request&);
template Result<std::vector<uint8_t>, IoError> encode<Response>(const Response&);
template Result<Request, IoError> decode<Request>(std::span<const uint8_t>);
template Result<Response, IoError> decode<Response>(std::span<const uint8_t>);
template std::string debug_text<Request>(const Request&);
template std::string debug_text<Response>(const Response&);

}  // namespace zendrova_io::rpc
