// The per-disk format file ".zendrova.format.json".
//
// The reader runs over nlohmann's SAX interface rather than its DOM: a DOM keeps one of
// two equal keys silently, and a key given twice must be refused.

#include "zendrova_io/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <string>

namespace zendrova_io {
namespace {

// One index serves four purposes: the place here, the enumerator in FormatSax, the bit in seen_
// and the position in the array form. A reordering has to change the enum too and alters which
// arrays are accepted.
constexpr std::array<std::string_view, 5> kKeys = {"version", "format", "id", "setDriveCount",
                                                   "thisDisk"};

// Receives the parser's events and fills `record` directly; returning false stops the parse. Two
// forms are taken: an object with the five keys in any order, or an array of the five values in
// kKeys order. Unknown members of an object are passed over, whatever they contain.
class FormatSax final : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    // Filled piece by piece, so it is meaningful only once the parse has succeeded and complete()
    // holds.
    FormatJson record;
    std::string error;

    // Whether every field was given (an object needs all five keys, an array all five
    // values).
    bool complete() const { return seen_ == 0x1f; }
    // Goes in kKeys order, not input order: with seen_ at 0x1b, bit 2 is the lowest one clear and
    // the answer is "id". Empty when nothing is missing.
    std::string first_missing() const {
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (!(seen_ & (1u << i))) return std::string(kKeys[i]);
        }
        return {};
    }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    // The parser sends integers without a minus sign to number_unsigned, so what arrives here
    // suits no field; only the message differs.
    bool number_integer(number_integer_t v) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        if (field_ == kFormat || field_ == kId) return type_error("a string");
        return fail(std::string(kKeys[field_]) + ": invalid value " + std::to_string(v) +
                    ", expected a non-negative integer");
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        switch (field_) {
            case kVersion:
            case kThisDisk:
                // Checked before the cast, which would otherwise turn 4294967296 into 0 without
                // notice.
                if (v > std::numeric_limits<uint32_t>::max()) {
                    return fail(std::string(kKeys[field_]) + ": " + std::to_string(v) +
                                " does not fit 32 bits");
                }
                (field_ == kVersion ? record.version : record.this_disk) = static_cast<uint32_t>(v);
                return true;
            case kSetDriveCount:
                record.set_drive_count = v;
                return true;
            // Only kFormat and kId get here, because skipping() has already let the values of
            // unknown members pass.
            default:
                return type_error("a string");
        }
    }
    // Numbers such as 4.0 or 4e0 land here and are refused even though their value is whole, as
    // are integers too large for 64 bits. The message quotes the source text, not the rounded
    // double.
    bool number_float(number_float_t, const string_t& text) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        if (field_ == kFormat || field_ == kId) return type_error("a string");
        return fail(std::string(kKeys[field_]) + ": invalid value " + text +
                    ", expected a non-negative integer");
    }
    bool string(string_t& s) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        if (field_ == kFormat) {
            record.format = std::move(s);
            return true;
        }
        if (field_ == kId) {
            auto id = Uuid::parse(s);
            if (!id) return fail("id: invalid UUID " + debug_quote(s));
            record.id = *id;
            return true;
        }
        return type_error("an integer");
    }
    bool binary(binary_t&) override { return scalar("binary data"); }

    bool start_object(std::size_t) override { return start_container(true); }
    bool end_object() override { return end_container(); }
    bool start_array(std::size_t) override { return start_container(false); }
    bool end_array() override { return end_container(); }

    // Sets field_ for the value that follows. It is reset first, so an unrecognised name leaves
    // kUnknown and its value is skipped. The seen bit is set by begin_value when the value
    // arrives, so a bit already set here means the key came before; unknown keys may repeat.
    bool key(string_t& k) override {
        if (depth_ != 1) return true;  // inside a skipped member
        field_ = kUnknown;
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (k == kKeys[i]) field_ = static_cast<int>(i);
        }
        if (field_ != kUnknown && (seen_ & (1u << field_))) {
            return fail("duplicate field \"" + k + "\"");
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // A message already recorded is kept, as it names the earlier cause.
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    // The first five equal the indices of kKeys. kUnknown is one past its end, so it must not be
    // used as an index.
    enum : int { kVersion, kFormat, kId, kSetDriveCount, kThisDisk, kUnknown };

    // Inside the value of an unknown member (or deeper): nothing is recorded.
    bool skipping() const {
        // In the array form nothing at depth 1 is skipped: a surplus value is refused by
        // begin_value instead.
        return depth_ > 1 || (depth_ == 1 && is_object_ && field_ == kUnknown);
    }

    // A scalar at the top level, or one of the five values: chooses the field it fills.
    bool begin_value() {
        if (depth_ == 0) return fail("expected an object or an array");
        if (!is_object_) {
            // Has to come before position_ is used, since a sixth value would index past kKeys.
            if (position_ >= kKeys.size()) return fail("more than five values in the array");
            field_ = static_cast<int>(position_++);
        }
        seen_ |= 1u << field_;
        return true;
    }
    bool scalar(const char* what) {
        if (skipping()) return true;
        if (!begin_value()) return false;
        return fail(std::string(kKeys[field_]) + ": invalid type: " + what);
    }
    bool type_error(const char* expected) {
        return fail(std::string(kKeys[field_]) + ": invalid type, expected " + expected);
    }
    // The outermost container fixes which form is read. A container as the value of a known field
    // is an error, and one inside a skipped member only deepens the count: for {"x": {"a": [1]}}
    // depth_ climbs to 3 and falls back to 0.
    bool start_container(bool object) {
        if (depth_ == 0) {
            is_object_ = object;
            depth_ = 1;
            return true;
        }
        if (!skipping()) {
            if (!begin_value()) return false;
            return fail(std::string(kKeys[field_]) +
                        ": invalid type: " + (object ? "an object" : "an array"));
        }
        ++depth_;
        return true;
    }
    bool end_container() {
        --depth_;
        // Back at depth 1, only a skipped member can have ended, as containers for known fields
        // stop the parse.
        if (depth_ == 1 && is_object_) field_ = kUnknown;
        return true;
    }
    bool fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }

    int depth_ = 0;
    bool is_object_ = false;
    int field_ = kUnknown;
    size_t position_ = 0;
    uint32_t seen_ = 0;
};

}  // namespace

// Put together by hand to fix the key order and the two-space layout; a default nlohmann object
// would sort its keys by name.
std::string FormatJson::to_json() const {
    std::string s = "{\n  \"version\": ";
    s += std::to_string(version);
    s += ",\n  \"format\": ";
    // dump() throws if `format` is not valid UTF-8.
    s += nlohmann::json(format).dump();  // a JSON string with the needed escapes
    s += ",\n  \"id\": \"";
    s += id.to_string();
    s += "\",\n  \"setDriveCount\": ";
    s += std::to_string(set_drive_count);
    s += ",\n  \"thisDisk\": ";
    s += std::to_string(this_disk);
    s += "\n}";
    return s;
}

// Parsing and completeness are separate steps, because a well-formed document may still lack
// fields: {} parses and then fails with "version" missing. Strict mode also refuses text after the
// closing bracket.
Result<FormatJson, IoError> FormatJson::from_json(std::string_view text) {
    FormatSax sax;
    const bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    if (!ok) {
        return unexpected(
            IoError::decode("format.json: " + (sax.error.empty() ? "invalid JSON" : sax.error)));
    }
    if (!sax.complete()) {
        return unexpected(
            IoError::decode("format.json: missing field \"" + sax.first_missing() + "\""));
    }
    return std::move(sax.record);
}

}  // namespace zendrova_io
