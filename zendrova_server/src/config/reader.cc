// The typed TOML reader of the configuration. toml++ only parses the text; everything the
// record needs on top of it lives here, driven by one description per record:
//  - a record is read from a table (keys in document order, unknown keys skipped, an
//    alias counting as its field, missing keys reported in declaration order) or from an
//    array of its values in declaration order;
//  - integers are checked against their field's width, floats also take integers;
//  - enumerations are a word or a table with one key (the word) holding nothing;
//  - every error names the key path and the value's position.

#include "zendrova_io/error.h"
#include "zendrova_storage/toml_describe.h"
#include "zendrovad/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace zendrovad {
namespace {

using zendrova_io::Result;
using zendrova_io::unexpected;

// The key path of the value being read, e.g. "nodes[1].rpc_addr".
class KeyPath {
public:
    // The default path is empty and stands for the document root, so a missing top-level key is
    // reported without a key path.
    KeyPath() = default;
    // Returns an extended copy and leaves this path alone, so a table's fields can all build on
    // the same parent path. The dot goes in only after existing text: the root with "nodes" gives
    // "nodes", and "nodes[1]" with "rpc_addr" gives "nodes[1].rpc_addr".
    KeyPath key(std::string_view k) const {
        KeyPath p = *this;
        if (!p.text_.empty()) p.text_ += '.';
        p.text_ += k;
        return p;
    }
    // Adds the zero-based position with no dot before it: "nodes" with 1 gives "nodes[1]", the
    // second element.
    KeyPath index(size_t i) const {
        KeyPath p = *this;
        p.text_ += fmt::format("[{}]", i);
        return p;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

ConfigError error_at(const toml::node& where, const KeyPath& path, std::string message) {
    const toml::source_position& pos = where.source().begin;
    return ConfigError{std::move(message), path.text(), pos.line, pos.column};
}

// Used when the TOML kind itself is wrong. A value of the right kind but with bad content goes
// through error_at() with a message of its own.
ConfigError invalid_type(const toml::node& v, const KeyPath& path, std::string_view expected) {
    return error_at(v, path,
                    fmt::format("invalid type: {}, expected {}",
                                zendrova_storage::describe_toml_value(v), expected));
}

// ---- Value readers: ValueReader<T>::read(node, path) -> Result<T, ConfigError>. ----

template <class T>
struct ValueReader;

// The names appear in error texts. A type that matches none of the three tests falls through to
// "u64".
template <class T>
constexpr std::string_view uint_name() {
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    return "u64";
}

// bool counts as unsigned in the type traits, so it must be excluded here. Otherwise this template
// would compete with the boolean reader's rules and describe a flag as an integer.
template <class T>
requires std::is_unsigned_v<T> &&(!std::is_same_v<T, bool>)struct ValueReader<T> {
    static Result<T, ConfigError> read(const toml::node& v, const KeyPath& path) {
        if (!v.is_integer()) return unexpected(invalid_type(v, path, uint_name<T>()));
        const int64_t n = *v.value<int64_t>();
        // The sign is tested first, because a negative number cast to uint64_t would turn into a
        // huge one. For a uint16_t field, 65535 passes while 65536 and -1 are refused. For
        // uint64_t the upper test cannot fail, since TOML integers arrive as int64_t.
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) {
            return unexpected(error_at(
                v, path,
                fmt::format("invalid value: integer `{}`, expected {}", n, uint_name<T>())));
        }
        return static_cast<T>(n);
    }
};

template <>
struct ValueReader<bool> {
    static Result<bool, ConfigError> read(const toml::node& v, const KeyPath& path) {
        if (!v.is_boolean()) return unexpected(invalid_type(v, path, "a boolean"));
        return *v.value<bool>();
    }
};

template <>
struct ValueReader<double> {
    static Result<double, ConfigError> read(const toml::node& v, const KeyPath& path) {
        // An integer is taken as the equal float.
        if (v.is_integer()) return static_cast<double>(*v.value<int64_t>());
        // Integers have already returned, so what is refused here is neither kind of number. The
        // TOML floats inf and nan pass, as no range is checked at this point.
        if (!v.is_floating_point()) return unexpected(invalid_type(v, path, "f64"));
        return *v.value<double>();
    }
};

template <>
struct ValueReader<std::string> {
    static Result<std::string, ConfigError> read(const toml::node& v, const KeyPath& path) {
        if (!v.is_string()) return unexpected(invalid_type(v, path, "a string"));
        return *v.value<std::string>();
    }
};

template <>
struct ValueReader<std::filesystem::path> {
    static Result<std::filesystem::path, ConfigError> read(const toml::node& v,
                                                           const KeyPath& path) {
        // Only the TOML type is checked. Whether the path exists is left to Config::validate(), so
        // reading a configuration does not touch the file system.
        if (!v.is_string()) return unexpected(invalid_type(v, path, "path string"));
        return std::filesystem::path(*v.value<std::string>());
    }
};

template <>
struct ValueReader<SocketAddr> {
    static Result<SocketAddr, ConfigError> read(const toml::node& v, const KeyPath& path) {
        if (!v.is_string()) return unexpected(invalid_type(v, path, "socket address"));
        // The parser says only yes or no, so each malformed address gets the same message, placed
        // at the value.
        auto addr = SocketAddr::parse(*v.value<std::string>());
        if (!addr) return unexpected(error_at(v, path, "invalid socket address syntax"));
        return *addr;
    }
};

// A socket address kept as its display text (the cluster layout's node record).
struct SocketAddrText {
    // Parsing and printing again brings equal addresses to one spelling: "[0:0:0:0:0:0:0:1]:080"
    // is stored as "[::1]:80". Text that does not parse is refused here and never reaches the
    // record.
    static Result<std::string, ConfigError> read(const toml::node& v, const KeyPath& path) {
        ZV_TRY(SocketAddr addr, ValueReader<SocketAddr>::read(v, path));
        return addr.to_string();
    }
};

// A value that is present must be a valid T, and the result then always holds something. The empty
// state comes from a key that is absent: this reader is not called and the member keeps its
// default.
template <class T>
struct ValueReader<std::optional<T>> {
    static Result<std::optional<T>, ConfigError> read(const toml::node& v, const KeyPath& path) {
        ZV_TRY(T value, ValueReader<T>::read(v, path));
        return std::optional<T>(std::move(value));
    }
};

// ---- Enumerations. ----

template <class E>
struct EnumDesc;

// The words are the same ones to_string(Mode) returns. Keep both in step when adding a mode, so
// that a printed mode can be read back.
template <>
struct EnumDesc<Mode> {
    static constexpr std::string_view name = "Mode";
    static constexpr std::array<std::pair<std::string_view, Mode>, 2> words = {
        {{"storage", Mode::kStorage}, {"kv", Mode::kKv}}};
};
template <>
struct EnumDesc<TransportMode> {
    static constexpr std::string_view name = "TransportMode";
    static constexpr std::array<std::pair<std::string_view, TransportMode>, 2> words = {
        {{"h2", TransportMode::kH2}, {"rdma", TransportMode::kRdma}}};
};
template <>
struct EnumDesc<RdmaBackend> {
    static constexpr std::string_view name = "RdmaBackend";
    static constexpr std::array<std::pair<std::string_view, RdmaBackend>, 2> words = {
        {{"dct", RdmaBackend::kDct}, {"ucx", RdmaBackend::kUcx}}};
};

// "`a` or `b`", "one of `a`, `b`, `c`".
template <class E>
std::string expected_words() {
    // Mode gives "`storage` or `kv`". The list form below serves any other number of words.
    const auto& words = EnumDesc<E>::words;
    if (words.size() == 2) {
        return fmt::format("`{}` or `{}`", words[0].first, words[1].first);
    }
    std::string out = "one of ";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", words[i].first);
    }
    return out;
}

// The comparison is exact and case-sensitive, so "KV" is an unknown variant. `where` supplies the
// position of the error and need not be the node that holds the word.
template <class E>
Result<E, ConfigError> match_word(const toml::node& where, const KeyPath& path,
                                  std::string_view word) {
    for (const auto& [w, value] : EnumDesc<E>::words) {
        if (w == word) return value;
    }
    return unexpected(error_at(
        where, path, fmt::format("unknown variant `{}`, expected {}", word, expected_words<E>())));
}

// Accepts two spellings of the same value: mode = "kv" and mode = { kv = {} }. Both go through
// match_word(), so they accept the same words.
template <class E>
requires std::is_enum_v<E>
struct ValueReader<E> {
    static Result<E, ConfigError> read(const toml::node& v, const KeyPath& path) {
        if (v.is_string()) return match_word<E>(v, path, *v.value<std::string>());
        const toml::table* t = v.as_table();
        if (t == nullptr) {
            return unexpected(invalid_type(v, path, fmt::format("enum {}", EnumDesc<E>::name)));
        }
        // Exactly one key is needed because the key is the value: an empty table names no variant
        // and two keys would name two.
        if (t->size() != 1) {
            return unexpected(error_at(
                v, path,
                fmt::format("invalid length {}, expected a table with exactly one key naming a "
                            "variant of enum {}",
                            t->size(), EnumDesc<E>::name)));
        }
        // The iterator owns the pair it yields: keep it alive while the pair is used.
        const auto it = t->begin();
        const auto& [key, inner] = *it;
        // The key is checked before its content, so { foo = 1 } complains about the word `foo` and
        // not about the 1.
        ZV_TRY(E value, match_word<E>(v, path, key.str()));
        // A unit variant carries nothing: an empty table or an empty array.
        const bool empty = (inner.is_table() && inner.as_table()->empty()) ||
                           (inner.is_array() && inner.as_array()->empty());
        // The path gains the word here, so mode = { kv = 1 } is reported for key `mode.kv` at the
        // position of the 1.
        if (!empty) {
            return unexpected(invalid_type(inner, path.key(key.str()), "unit variant"));
        }
        return value;
    }
};

// ---- Records. ----

// How a field behaves when its key is absent from a table, or its element from an array.
enum class Need : uint8_t {
    // The table reader tests for this value alone once all keys have been read. The array reader
    // refuses a missing element unless its field is kDefault.
    kRequired,  // refused in both forms
    kDefault,   // the record's default in both forms
    kOptional,  // absent from a table: none; missing from an array: refused
};

// One row of a record's description. The table reader finds a row by name or alias, the array
// reader by its index, and both then call the same `read`, so a value is checked alike in either
// form.
template <class R>
struct FieldDesc {
    std::string_view name;
    std::string_view alias;  // a second accepted key; empty when none
    Need need;
    // Reads the node and stores the result in the right member of the record. On error the member
    // is left unassigned and the error is returned.
    Result<void, ConfigError> (*read)(const toml::node&, R&, const KeyPath&);
};

// Splits a pointer to a data member into the record and the member's type, so field() needs
// nothing but the pointer. There is no general definition, so passing some other constant does not
// compile.
template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

// The description of one field stored in member M, read by `Reader` (by default the
// reader of the member's type).
template <auto M, class Reader = ValueReader<typename MemberOf<M>::Type>>
constexpr FieldDesc<typename MemberOf<M>::Record> field(std::string_view name, Need need,
                                                        std::string_view alias = {}) {
    using R = typename MemberOf<M>::Record;
    // The lambda captures nothing: the member and its reader are template arguments. That lets it
    // become the plain function pointer FieldDesc holds, and rows for members of different types
    // fit in one constexpr array.
    return FieldDesc<R>{
        name, alias, need,
        [](const toml::node& v, R& r, const KeyPath& p) -> Result<void, ConfigError> {
            ZV_TRY(r.*M, Reader::read(v, p));
            return {};
        }};
}

// Specialized once per record with a `name` for messages and `fields` in declaration order. Having
// `fields` is what makes ValueReader treat the type as a record.
template <class R>
struct RecordDesc;

// Where read_toml collects the keys no field reads; null when the caller does not ask.
thread_local std::vector<UnknownKey>* unknown_sink = nullptr;

// Works in two passes. The first walks the table's keys in document order and reads each known one
// into `out`; the second looks for required fields that were not seen. A bad value is therefore
// reported ahead of a missing field, wherever it stands in the file.
template <class R>
Result<R, ConfigError> read_record_table(const toml::table& t, const KeyPath& path) {
    const auto& fields = RecordDesc<R>::fields;
    // One flag per field, at the same index as in `fields`. It serves both to catch a field given
    // twice and to find the missing ones.
    std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> seen{};
    // toml++ keeps keys sorted; the record reads them in document order so that the first
    // bad value in the file is the one reported.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(t.size());
    // The entries point into the table and copy nothing, so `t` must stay unchanged while they are
    // in use.
    for (auto it = t.begin(); it != t.end(); ++it) entries.emplace_back(&it->first, &it->second);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const toml::source_position& pa = a.first->source().begin;
        const toml::source_position& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    // Value initialization puts the record's own defaults in place, so a kDefault or kOptional
    // field that is not read needs no further step.
    R out{};
    for (const auto& [key, value] : entries) {
        const std::string_view name = key->str();
        bool known = false;
        for (size_t i = 0; i < fields.size(); ++i) {
            const FieldDesc<R>& f = fields[i];
            // The empty alias is tested first because a TOML key may itself be an empty string,
            // which would otherwise match each field without an alias.
            if (name != f.name && (f.alias.empty() || name != f.alias)) continue;
            // The parser already refuses the same key twice, so this catches a field given under
            // both its name and its alias. With `set_drive_count` followed by `replication`, the
            // error stands at `replication` but names `set_drive_count`, the field's main name.
            if (seen[i]) {
                return unexpected(
                    error_at(*value, path.key(name), fmt::format("duplicate field `{}`", f.name)));
            }
            seen[i] = true;
            known = true;
            ZV_TRY_VOID(f.read(*value, out, path.key(name)));
            break;
        }
        // An unknown key is noted, not refused, and reading goes on. Its value is not entered, so
        // a whole unknown table adds a single entry.
        if (!known && unknown_sink != nullptr) {
            unknown_sink->push_back(UnknownKey{path.key(name).text(), key->source().begin.line});
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        // An absent kOptional field is accepted here, unlike in the array form, because a table
        // shows by the missing key that nothing was given.
        if (seen[i] || fields[i].need != Need::kRequired) continue;
        ConfigError e{fmt::format("missing field `{}`", fields[i].name), path.text()};
        // The root table has no position of its own worth showing.
        if (!path.text().empty()) {
            e.line = t.source().begin.line;
            e.column = t.source().begin.column;
        }
        return unexpected(std::move(e));
    }
    return out;
}

// The index alone decides which field an element belongs to, so reordering a description changes
// the meaning of existing arrays. Names and aliases play no part.
template <class R>
Result<R, ConfigError> read_record_array(const toml::array& a, const KeyPath& path) {
    const auto& fields = RecordDesc<R>::fields;
    R out{};
    // Elements beyond the record's fields are ignored.
    for (size_t i = 0; i < fields.size(); ++i) {
        // Example with NodeAddr: [1, "[::1]:80"] is accepted and disk_count keeps its default,
        // while [1] stops at rpc_addr with "invalid length 1, expected struct NodeAddr with 3
        // elements".
        if (i < a.size()) {
            ZV_TRY_VOID(fields[i].read(*a.get(i), out, path.index(i)));
        } else if (fields[i].need != Need::kDefault) {
            return unexpected(
                error_at(a, path,
                         fmt::format("invalid length {}, expected struct {} with {} elements",
                                     a.size(), RecordDesc<R>::name, fields.size())));
        }
    }
    return out;
}

// Chosen for types whose RecordDesc has `fields`. Records nest through this reader: a member that
// is itself a record comes back here with a longer path.
template <class R>
requires requires { RecordDesc<R>::fields; }
struct ValueReader<R> {
    static Result<R, ConfigError> read(const toml::node& v, const KeyPath& path) {
        if (const toml::table* t = v.as_table()) return read_record_table<R>(*t, path);
        if (const toml::array* a = v.as_array()) return read_record_array<R>(*a, path);
        return unexpected(invalid_type(v, path, fmt::format("struct {}", RecordDesc<R>::name)));
    }
};

// A list: each element read by its type's reader.
template <class T>
struct ValueReader<std::vector<T>> {
    static Result<std::vector<T>, ConfigError> read(const toml::node& v, const KeyPath& path) {
        // A list of tables written as [[nodes]] is an array to toml++ as well, so it takes this
        // same way.
        const toml::array* a = v.as_array();
        if (a == nullptr) return unexpected(invalid_type(v, path, "a sequence"));
        std::vector<T> out;
        out.reserve(a->size());
        for (size_t i = 0; i < a->size(); ++i) {
            // The first bad element ends the read, and its index is in the path, such as
            // "nodes[1]". No partly filled list is returned.
            ZV_TRY(T item, ValueReader<T>::read(*a->get(i), path.index(i)));
            out.push_back(std::move(item));
        }
        return out;
    }
};

// `data_dirs`: one path, or an array of paths.
struct OneOrManyPaths {
    static Result<std::vector<std::filesystem::path>, ConfigError> read(const toml::node& v,
                                                                        const KeyPath& path) {
        // A lone string becomes a list of one, so later code deals with a list in both cases.
        if (v.is_string()) return std::vector<std::filesystem::path>{*v.value<std::string>()};
        if (const toml::array* a = v.as_array()) {
            std::vector<std::filesystem::path> out;
            bool all_strings = true;
            for (const toml::node& item : *a) {
                if (!item.is_string()) {
                    all_strings = false;
                    break;
                }
                out.emplace_back(*item.value<std::string>());
            }
            // An empty array passes and gives an empty list. In storage mode validate() then
            // compares its length with the node's disk count.
            if (all_strings) return out;
        }
        // Reached by a value that is neither string nor array, and by an array with a non-string
        // in it. The position is that of the whole value, not of the offending element.
        return unexpected(
            error_at(v, path, "data did not match any variant of untagged enum OneOrMany"));
    }
};

// ---- The descriptions, fields in declaration order. ----

template <>
struct RecordDesc<Credential> {
    static constexpr std::string_view name = "Credential";
    static constexpr std::array fields = {
        field<&Credential::access_key>("access_key", Need::kRequired),
        field<&Credential::secret_key>("secret_key", Need::kRequired),
    };
};

// rpc_addr names its reader explicitly because the member is a string: the default string reader
// would take any text, while SocketAddrText insists on a valid address.
template <>
struct RecordDesc<zendrova_storage::NodeAddr> {
    using N = zendrova_storage::NodeAddr;
    static constexpr std::string_view name = "NodeAddr";
    static constexpr std::array fields = {
        field<&N::id>("id", Need::kRequired),
        field<&N::rpc_addr, SocketAddrText>("rpc_addr", Need::kRequired),
        field<&N::disk_count>("disk_count", Need::kDefault),
    };
};

// client_ca is kDefault and not kOptional, so the array form may stop after the two paths.
template <>
struct RecordDesc<TlsConfig> {
    static constexpr std::string_view name = "TlsConfig";
    static constexpr std::array fields = {
        field<&TlsConfig::cert_path>("cert_path", Need::kRequired),
        field<&TlsConfig::key_path>("key_path", Need::kRequired),
        field<&TlsConfig::client_ca>("client_ca", Need::kDefault),
    };
};

// With each field kDefault, an empty table is a valid record. The rule that bucket_capacity is at
// least 1 belongs to validate().
template <>
struct RecordDesc<MemoryPoolToml> {
    static constexpr std::string_view name = "MemoryPoolToml";
    static constexpr std::array fields = {
        field<&MemoryPoolToml::enabled>("enabled", Need::kDefault),
        field<&MemoryPoolToml::size_bytes>("size_bytes", Need::kDefault),
        field<&MemoryPoolToml::bucket_capacity>("bucket_capacity", Need::kDefault),
    };
};

// Both fields are required, so a [rdma.qos] table must set the two together or be left out
// entirely.
template <>
struct RecordDesc<RdmaQosToml> {
    static constexpr std::string_view name = "RdmaQosToml";
    static constexpr std::array fields = {
        field<&RdmaQosToml::traffic_class>("traffic_class", Need::kRequired),
        field<&RdmaQosToml::service_level>("service_level", Need::kRequired),
    };
};

// RdmaQosToml is described above because `qos` is read through it: a template specialization must
// be declared before its first use. Keep nested records ahead of the record that holds them. In
// array form each element is needed, since max_clients comes last and is kOptional.
template <>
struct RecordDesc<RdmaToml> {
    static constexpr std::string_view name = "RdmaToml";
    static constexpr std::array fields = {
        field<&RdmaToml::backend>("backend", Need::kDefault),
        field<&RdmaToml::self_node_id>("self_node_id", Need::kOptional),
        field<&RdmaToml::dev_name>("dev_name", Need::kOptional),
        field<&RdmaToml::dc_key>("dc_key", Need::kOptional),
        field<&RdmaToml::qos>("qos", Need::kOptional),
        field<&RdmaToml::bulk_pool_cap>("bulk_pool_cap", Need::kDefault),
        field<&RdmaToml::network_timeout_secs>("network_timeout_secs", Need::kDefault),
        field<&RdmaToml::srq_depth>("srq_depth", Need::kDefault),
        field<&RdmaToml::max_send_wr>("max_send_wr", Need::kDefault),
        field<&RdmaToml::peer_credit>("peer_credit", Need::kDefault),
        field<&RdmaToml::max_clients>("max_clients", Need::kOptional),
    };
};

// Reading checks integer widths only. The lower and upper bounds of these limits, and how the two
// budgets relate, are checked in validate().
template <>
struct RecordDesc<S3LimitsToml> {
    static constexpr std::string_view name = "S3LimitsToml";
    static constexpr std::array fields = {
        field<&S3LimitsToml::response_budget_bytes>("response_budget_bytes", Need::kDefault),
        field<&S3LimitsToml::connection_budget_bytes>("connection_budget_bytes", Need::kDefault),
        field<&S3LimitsToml::min_send_bytes>("min_send_bytes", Need::kDefault),
        field<&S3LimitsToml::min_send_window_secs>("min_send_window_secs", Need::kDefault),
        field<&S3LimitsToml::min_recv_bytes>("min_recv_bytes", Need::kDefault),
        field<&S3LimitsToml::min_recv_window_secs>("min_recv_window_secs", Need::kDefault),
        field<&S3LimitsToml::budget_wait_secs>("budget_wait_secs", Need::kDefault),
        field<&S3LimitsToml::min_send_window_contended_secs>("min_send_window_contended_secs",
                                                             Need::kDefault),
    };
};

// An empty [kv_slab] table is enough to make the member present with its defaults, and presence is
// what validate() asks for in kv mode.
template <>
struct RecordDesc<KvSlabToml> {
    static constexpr std::string_view name = "KvSlabToml";
    static constexpr std::array fields = {
        field<&KvSlabToml::capacity_gb>("capacity_gb", Need::kDefault),
        field<&KvSlabToml::cpu_ram_frac>("cpu_ram_frac", Need::kDefault),
        field<&KvSlabToml::reserve_ttl_secs>("reserve_ttl_secs", Need::kDefault),
    };
};

// The root record, read as a table by read_toml(). `replication` is accepted as a second key for
// set_drive_count. The kDefault fields keep what the Config type sets, and rules between fields
// wait for validate().
template <>
struct RecordDesc<Config> {
    static constexpr std::string_view name = "Config";
    static constexpr std::array fields = {
        field<&Config::self_id>("self_id", Need::kRequired),
        field<&Config::data_dirs, OneOrManyPaths>("data_dirs", Need::kRequired),
        field<&Config::s3_addr>("s3_addr", Need::kRequired),
        field<&Config::s3_port>("s3_port", Need::kDefault),
        field<&Config::rpc_addr>("rpc_addr", Need::kRequired),
        field<&Config::set_drive_count>("set_drive_count", Need::kRequired, "replication"),
        field<&Config::default_parity_count>("default_parity_count", Need::kRequired),
        field<&Config::region>("region", Need::kRequired),
        field<&Config::credentials>("credentials", Need::kRequired),
        field<&Config::nodes>("nodes", Need::kRequired),
        field<&Config::kv_agents>("kv_agents", Need::kDefault),
        field<&Config::s3_tls>("s3_tls", Need::kDefault),
        field<&Config::rpc_tls>("rpc_tls", Need::kDefault),
        field<&Config::memory_pool>("memory_pool", Need::kDefault),
        field<&Config::s3_limits>("s3_limits", Need::kDefault),
        field<&Config::mode>("mode", Need::kDefault),
        field<&Config::transport>("transport", Need::kDefault),
        field<&Config::rdma>("rdma", Need::kDefault),
        field<&Config::kv_slab>("kv_slab", Need::kDefault),
        field<&Config::descriptor_reserve>("descriptor_reserve", Need::kDefault),
        field<&Config::staging_sweep_secs>("staging_sweep_secs", Need::kDefault),
    };
};

}  // namespace

std::string ConfigError::to_string() const {
    std::string out = message;
    if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
    if (line != 0) out += fmt::format(" at line {}, column {}", line, column);
    return out;
}

// Copies the values without checking them. A zero bucket_capacity is refused by
// Config::validate(), so convert a configuration that has passed it.
zendrova_io::MemoryPoolConfig MemoryPoolToml::to_pool_config() const {
    zendrova_io::MemoryPoolConfig c;
    c.memory_limit = size_bytes;
    c.bucket_capacity = static_cast<size_t>(bucket_capacity);
    c.enabled = enabled;
    return c;
}

// The switch has no default, so a compiler can warn when a new enumerator is left out. A value
// outside the enumerators yields an empty view.
std::string_view to_string(Mode m) {
    switch (m) {
        case Mode::kStorage:
            return "storage";
        case Mode::kKv:
            return "kv";
    }
    return {};
}

// Gives the words EnumDesc<TransportMode> accepts on reading; change the two together.
std::string_view to_string(TransportMode t) {
    switch (t) {
        case TransportMode::kH2:
            return "h2";
        case TransportMode::kRdma:
            return "rdma";
    }
    return {};
}

// Gives the words EnumDesc<RdmaBackend> accepts on reading; change the two together.
std::string_view to_string(RdmaBackend b) {
    switch (b) {
        case RdmaBackend::kDct:
            return "dct";
        case RdmaBackend::kUcx:
            return "ucx";
    }
    return {};
}

// Turns text into a record and checks each value by itself. Rules between fields are not applied;
// from_toml() adds them.
Result<Config, ConfigError> Config::read_toml(std::string_view text,
                                              std::vector<UnknownKey>* unknown) {
    toml::table root;
    try {
        // toml++ reports bad syntax by throwing. The exception is turned into a ConfigError here,
        // with no key path, as no key is being read yet.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const toml::source_position& pos = e.source().begin;
        return unexpected(ConfigError{fmt::format("TOML parse error: {}", e.description()), "",
                                      pos.line, pos.column});
    }
    // Set just before the read and cleared right after, whether it succeeded or not, so the
    // pointer to the caller's vector is not used by a later call. Being thread_local, it keeps
    // reads on different threads apart.
    unknown_sink = unknown;
    auto config = read_record_table<Config>(root, KeyPath());
    unknown_sink = nullptr;
    return config;
}

// Reads first and validates second, since validate() needs a complete record. Unknown keys are
// already in `unknown` when validation fails, so a caller can still show them.
Result<Config, ConfigError> Config::from_toml(std::string_view text,
                                              std::vector<UnknownKey>* unknown) {
    ZV_TRY(Config config, read_toml(text, unknown));
    ZV_TRY_VOID(config.validate());
    return config;
}

}  // namespace zendrovad
