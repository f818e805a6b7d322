#pragma once

// The messages of POST "/v1/kv": a client's request to the KV slab service of a kv-mode
// node and the node's reply, in the byte encoding of codec.h (variant index, then the
// variant's fields in declaration order). Reordering a field or a variant changes the wire
// format that clients speak.

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/codec.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_io::rpc {

// The variants of KvRequest, declared outside it so that each is complete before the
// variant that holds them.
namespace kv_requests {

// Discovery (slot_bytes 0) or the first sizing of the slab (any other slot size).
struct Attach {
    uint32_t slot_bytes = 0;
    bool operator==(const Attach&) const = default;
};
struct Reserve {
    uint32_t count = 0;
    bool operator==(const Reserve&) const = default;
};
// (slot, key) pairs; only keys of exactly 54 bytes are ever bound.
struct Commit {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    bool operator==(const Commit&) const = default;
};
struct Lookup {
    std::vector<std::vector<uint8_t>> keys;
    bool operator==(const Lookup&) const = default;
};
struct Release {
    std::vector<uint32_t> slots;
    bool operator==(const Release&) const = default;
};
struct Reset {
    bool operator==(const Reset&) const = default;
};
// A lookup whose keys' first 32 bytes name logical blocks, counted as served.
struct Read {
    std::vector<std::vector<uint8_t>> keys;
    bool operator==(const Read&) const = default;
};

}  // namespace kv_requests

// The body of POST "/v1/kv", 7 variants in wire order.
struct KvRequest {
    static constexpr std::string_view kName = "KvRequest";

    using Attach = kv_requests::Attach;
    using Reserve = kv_requests::Reserve;
    using Commit = kv_requests::Commit;
    using Lookup = kv_requests::Lookup;
    using Release = kv_requests::Release;
    using Reset = kv_requests::Reset;
    using Read = kv_requests::Read;

    using Variant = std::variant<Attach, Reserve, Commit, Lookup, Release, Reset, Read>;
    Variant v;

    KvRequest() = default;
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    KvRequest(V&& alt) : v(std::forward<V>(alt)) {}
    // clang-format on

    template <class V>
    const V* as() const {
        return std::get_if<V>(&v);
    }
    bool operator==(const KvRequest&) const = default;
};

namespace kv_responses {

// The slab's shared-memory name and geometry; an empty name and zero sizes before any
// slab exists (the answer to discovery).
struct Attached {
    std::string shm_name;
    uint32_t slot_bytes = 0;
    uint32_t slot_count = 0;
    bool operator==(const Attached&) const = default;
};
// The reserved slots, possibly fewer than asked.
struct Reserved {
    std::vector<uint32_t> slots;
    bool operator==(const Reserved&) const = default;
};
// One entry per requested key, in request order; absent: not bound.
struct Slots {
    std::vector<std::optional<uint32_t>> slots;
    bool operator==(const Slots&) const = default;
};
struct Done {
    bool operator==(const Done&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

}  // namespace kv_responses

// The reply body of POST "/v1/kv", 5 variants in wire order.
struct KvResponse {
    static constexpr std::string_view kName = "KvResponse";

    using Attached = kv_responses::Attached;
    using Reserved = kv_responses::Reserved;
    using Slots = kv_responses::Slots;
    using Done = kv_responses::Done;
    using Error = kv_responses::Error;

    using Variant = std::variant<Attached, Reserved, Slots, Done, Error>;
    Variant v;

    KvResponse() = default;
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    KvResponse(V&& alt) : v(std::forward<V>(alt)) {}
    // clang-format on

    static KvResponse error(std::string message) { return Error{std::move(message)}; }

    template <class V>
    const V* as() const {
        return std::get_if<V>(&v);
    }
    bool operator==(const KvResponse&) const = default;
};

}  // namespace zendrova_io::rpc

#define ZV_KV_DESCRIBE(Type, Name, ...)                              \
    template <>                                                      \
    struct zendrova_io::rpc::Describe<Type> {                        \
        using T = Type;                                              \
        static constexpr std::string_view name = Name;               \
        static constexpr Shape shape = Shape::Named;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }
#define ZV_KV_DESCRIBE_UNIT(Type, Name)                \
    template <>                                        \
    struct zendrova_io::rpc::Describe<Type> {          \
        static constexpr std::string_view name = Name; \
        static constexpr Shape shape = Shape::Unit;    \
        static constexpr std::tuple<> fields{};        \
    }

ZV_KV_DESCRIBE(zendrova_io::rpc::KvRequest::Attach, "Attach", field("slot_bytes", &T::slot_bytes));
ZV_KV_DESCRIBE(zendrova_io::rpc::KvRequest::Reserve, "Reserve", field("count", &T::count));
ZV_KV_DESCRIBE(zendrova_io::rpc::KvRequest::Commit, "Commit", field("entries", &T::entries));
ZV_KV_DESCRIBE(zendrova_io::rpc::KvRequest::Lookup, "Lookup", field("keys", &T::keys));
ZV_KV_DESCRIBE(zendrova_io::rpc::KvRequest::Release, "Release", field("slots", &T::slots));
ZV_KV_DESCRIBE_UNIT(zendrova_io::rpc::KvRequest::Reset, "Reset");
ZV_KV_DESCRIBE(zendrova_io::rpc::KvRequest::Read, "Read", field("keys", &T::keys));

ZV_KV_DESCRIBE(zendrova_io::rpc::KvResponse::Attached, "Attached", field("shm_name", &T::shm_name),
               field("slot_bytes", &T::slot_bytes), field("slot_count", &T::slot_count));
ZV_KV_DESCRIBE(zendrova_io::rpc::KvResponse::Reserved, "Reserved", field("slots", &T::slots));
ZV_KV_DESCRIBE(zendrova_io::rpc::KvResponse::Slots, "Slots", field("slots", &T::slots));
ZV_KV_DESCRIBE_UNIT(zendrova_io::rpc::KvResponse::Done, "Done");
ZV_KV_DESCRIBE(zendrova_io::rpc::KvResponse::Error, "Error", field("message", &T::message));

#undef ZV_KV_DESCRIBE_UNIT
#undef ZV_KV_DESCRIBE

namespace zendrova_io::rpc {

// Instantiated once, in the rpc library.
extern template Result<std::vector<uint8_t>, IoError> encode<KvRequest>(const KvRequest&);
extern template Result<std::vector<uint8_t>, IoError> encode<KvResponse>(const KvResponse&);
extern template Result<KvRequest, IoError> decode<KvRequest>(std::span<const uint8_t>);
extern template Result<KvResponse, IoError> decode<KvResponse>(std::span<const uint8_t>);
extern template std::string debug_text<KvRequest>(const KvRequest&);
extern template std::string debug_text<KvResponse>(const KvResponse&);

}  // namespace zendrova_io::rpc
