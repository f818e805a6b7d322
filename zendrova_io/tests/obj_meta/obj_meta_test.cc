/*
 * Writes object metadata files and reads them back, checking exact bytes, error texts and field
 * values. Test bodies are either hand-built as a small value tree, packed to MessagePack and
 * framed with a length and check value, or come from the encoder, whose head and inline frames are
 * joined into one buffer. The results go to the decoders, the version lookup or the reader that
 * recognises another disk's copy of the same file. Most failure tables start from a valid version,
 * record or file and change little, so that a chosen rule is the one reported.
 */
#include "zendrova_io/obj_meta.h"

#include "obj_meta/internal.h"
#include "zendrova_io/msgpack.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace zendrova_io::obj_meta {
namespace {

using namespace std::string_literals;

using Bytes8 = std::vector<uint8_t>;

// ---- a small value tree, to write bodies in every form the reader must accept ----------

struct Val;
using Arr = std::vector<Val>;
using Map = std::vector<std::pair<Val, Val>>;
// Packed with the one-byte-length binary header, so at most 255 bytes fit. It lets a test send
// ids, keys and distributions as binary strings where the encoder writes arrays or text.
struct Bin {
    Bytes8 b;
};
struct Raw {  // bytes written as they are
    Bytes8 b;
};
// One MessagePack value. The implicit constructors let bodies be written as nested braces. A map
// is a vector of pairs, so entries keep their written order, keys may be of any kind, and the same
// key may appear twice; the duplicate and integer-key tests depend on that.
struct Val {
    std::variant<uint64_t, int64_t, std::string, bool, Bin, Raw, Arr, Map> v;
    Val(uint64_t u) : v(u) {}
    // An exact match for plain literals, which would otherwise be ambiguous between the 64-bit and
    // bool constructors. Non-negative values are stored unsigned and negative ones signed, so 7
    // goes out through uint() and -1 through sint().
    Val(int u) {
        if (u < 0) {
            v = int64_t{u};
        } else {
            v = static_cast<uint64_t>(u);
        }
    }
    Val(int64_t s) : v(s) {}
    // Without this overload a string literal would turn into a bool, because pointer-to-bool is a
    // standard conversion and beats the user-defined one to std::string.
    Val(const char* s) : v(std::string(s)) {}
    Val(std::string s) : v(std::move(s)) {}
    Val(bool b) : v(b) {}
    Val(Bin b) : v(std::move(b)) {}
    Val(Raw r) : v(std::move(r)) {}
    Val(Arr a) : v(std::move(a)) {}
    Val(Map m) : v(std::move(m)) {}
};

// Walks the tree depth first. Both arguments are needed: ordinary values go through the writer,
// while Bin and Raw bytes are put straight into the sink. `w` must therefore write to this same
// `sink`, or the pieces would end up in different places.
void write(msgpack::VectorSink& sink, msgpack::Writer<msgpack::VectorSink>& w, const Val& val) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, uint64_t>) {
                w.uint(x);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                w.sint(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.str(x);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<T, Bin>) {
                // 0xc4 is MessagePack's bin 8 marker, followed by a single length byte. The cast
                // would turn a size of 256 into 0, so callers keep to short values such as the 16
                // or 17 bytes of an id.
                sink.put(0xc4);
                sink.put(static_cast<uint8_t>(x.b.size()));
                sink.put(x.b.data(), x.b.size());
            } else if constexpr (std::is_same_v<T, Raw>) {
                // No header is added, so the bytes must form exactly one complete value when they
                // stand in an array or map; otherwise the element count written before them no
                // longer fits.
                sink.put(x.b.data(), x.b.size());
            } else if constexpr (std::is_same_v<T, Arr>) {
                w.array_header(x.size());
                for (const Val& e : x) write(sink, w, e);
            } else {
                // The header carries the number of pairs, and each key is followed at once by its
                // value. Nothing is sorted or merged here.
                w.map_header(x.size());
                for (const auto& [k, e] : x) {
                    write(sink, w, k);
                    write(sink, w, e);
                }
            }
        },
        val.v);
}

Bytes8 body_of(const Val& v) {
    Bytes8 out;
    msgpack::VectorSink sink(out);
    msgpack::Writer w(sink);
    write(sink, w, v);
    return out;
}

// Gives the array-of-integers form of a byte string. In MessagePack a byte below 0x80 takes one
// byte and a larger one takes two, so the packed length depends on the content.
Val byte_list(const Bytes8& b) {
    Arr a;
    for (uint8_t x : b) a.emplace_back(uint64_t{x});
    return a;
}

// A whole file around `body`: frame, correct check value, then `tail`.
Bytes file_of(const Bytes8& body, const Bytes8& tail = {}) {
    // Fixed head of the frame: four magic bytes, the major version at offset 4, the minor at
    // offset 6, and the bin 32 marker at offset 8. The body length fills offsets 9 to 12, which
    // puts the body at 13; other helpers here use these offsets directly.
    Bytes8 f = {'Z', 'V', 'M', ' ', 1, 0, 3, 0, 0xc6};
    const uint32_t len = static_cast<uint32_t>(body.size());
    // Big-endian, highest byte first: a length of 300 gives 00 00 01 2c.
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(len >> (8 * i)));
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(0xce);
    // The check is the low 32 bits of XXH64 with seed 0, taken over the body alone. Neither the
    // frame head nor the tail is covered, so a test can alter those without recomputing it.
    const uint32_t check = static_cast<uint32_t>(XXH64(body.data(), body.size(), 0));
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(check >> (8 * i)));
    f.insert(f.end(), tail.begin(), tail.end());
    return Bytes::from_vector(std::move(f));
}

// The file as one buffer, the way a disk read hands it over.
Bytes flatten(const EncodedObjMeta& e) {
    // The order of the frames matters: inline offsets in the records count from the start of the
    // tail, so the frames have to follow the head exactly as the encoder listed them.
    Bytes8 f = e.head.to_vector();
    for (const Bytes& b : e.frames) f.insert(f.end(), b.data(), b.data() + b.size());
    return Bytes::from_vector(std::move(f));
}

const Bytes8 kIdA = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const char* const kIdAText = "01234567-89ab-cdef-0123-456789abcdef";
const Bytes8 kZero16(16, 0);

// Passes every rule of validate_erasure: two data and one parity block make three shards, the
// distribution has three entries and index 1 lies in 1 to 3. The entries stand in the field order
// that positional records use.
Map good_erasure() {
    return {{"alg", "ReedSolomon"},       {"d", 2},     {"p", 1}, {"i", 1}, {"bs", 2097152},
            {"ds", byte_list({1, 2, 3})}, {"cs", Arr{}}};
}

// Negative arguments are allowed and serve to provoke the part checks. The stored and actual size
// are the same value, so a bad `size` reaches the "sz" check before the "asz" one can matter.
Map good_part(int n = 1, int64_t size = 5) {
    return {{"n", n},       {"sz", size},  {"asz", size}, {"mt", 7},
            {"et", "etag"}, {"ix", Arr{}}, {"cks", Map{}}};
}

// A valid EC object version of 5 bytes with id kIdA and mt `mt`.
Map good_record(uint64_t mt = 100) {
    // The order of these entries is part of the fixture: LenientForms uses each entry's place as
    // its integer key, which makes "id" key 0 and "mt" key 2.
    return {{"id", byte_list(kIdA)},
            {"ty", 0},
            {"mt", mt},
            {"dd", byte_list(kIdA)},
            {"sz", 5},
            {"ec", good_erasure()},
            {"pt", Arr{good_part()}},
            {"mm", Map{{"etag", "x"}}},
            {"ms", Map{}}};
}

// A body is a map whose key "v" holds the array of version records.
Val body_with(Arr records) { return Map{{"v", std::move(records)}}; }

// Replaces the first entry named `key` in place, keeping its position, or appends a new one at the
// end. Works on a copy, so calls can be nested. Each key looked at must be a string, since
// std::get throws for another kind.
Map with(Map m, const std::string& key, Val v) {
    for (auto& [k, e] : m) {
        if (std::get<std::string>(k.v) == key) {
            e = std::move(v);
            return m;
        }
    }
    m.emplace_back(key, std::move(v));
    return m;
}

Map without(Map m, const std::string& key) {
    std::erase_if(m, [&](const auto& kv) { return std::get<std::string>(kv.first.v) == key; });
    return m;
}

ErasureInfo erasure_info(uint8_t index = 1) {
    return ErasureInfo{"ReedSolomon", 2, 1, 2097152, index, {1, 2, 3}, {}};
}

// Builds a version whose data lives in a data directory, with one part that covers the whole size.
// The part is present even for size 0, which is allowed. A time of 0 makes the version invalid,
// which one test uses.
FileInfo ec_version(std::string version_id, uint64_t mt, int64_t size = 5) {
    FileInfo fi;
    fi.version_id = std::move(version_id);
    fi.data_dir = kIdAText;
    fi.mod_time_ms = mt;
    fi.size = size;
    fi.erasure = erasure_info();
    fi.parts.push_back(ObjectPartInfo{"etag", 1, size, size, 7, {}, {}});
    return fi;
}

// Builds a version that carries its data itself. The size is the sum of the chunk lengths, and
// data_dir stays empty because the encoder refuses a version that has both.
FileInfo inline_version(std::string version_id, uint64_t mt, std::vector<std::string> chunks) {
    FileInfo fi;
    fi.version_id = std::move(version_id);
    fi.mod_time_ms = mt;
    fi.erasure = erasure_info();
    // Sets the optional even when there are no chunks, so "inline data present but empty" differs
    // from "no inline data" on the writing side.
    fi.data.emplace();
    for (const auto& c : chunks) {
        fi.data->push_back(Bytes::copy_from(c));
        fi.size += static_cast<int64_t>(c.size());
    }
    // A part is needed once there are bytes, and the sizes must agree with the total: for "ab", ""
    // and "c" the version and its part both have size 3.
    if (fi.size > 0) fi.parts.push_back(ObjectPartInfo{"etag", 1, fi.size, fi.size, 7, {}, {}});
    return fi;
}

// The header byte of each version record in an encoded head.
std::vector<uint8_t> record_headers(const Bytes& head) {
    const uint8_t* body = head.data() + 13;
    // The frame is 18 bytes in all: 13 before the body and 5 after it, for the check marker and
    // the check value.
    const size_t len = head.size() - kFrameLen;
    msgpack::Reader r(std::span<const uint8_t>(body, len));
    std::vector<uint8_t> out;
    uint64_t n = 0;
    msgpack::Key key;
    EXPECT_TRUE(r.enter_map(n));
    EXPECT_TRUE(r.read_key(key));
    EXPECT_TRUE(r.enter_array(n));
    for (uint64_t i = 0; i < n; ++i) {
        // The reader was given the body alone, so its position is an index into `body`. It has to
        // be read before skip(), which moves on to the next record.
        out.push_back(body[r.position()]);
        EXPECT_TRUE(r.skip());
    }
    return out;
}

// ---- writing ---------------------------------------------------------------------------

TEST(ObjMetaEncodeTest, GoldenBytesOfTheSmallestVersion) {
    FileInfo fi;
    fi.version_id = "null";
    fi.mod_time_ms = 1;
    fi.erasure = ErasureInfo{"ReedSolomon", 1, 0, 1048576, 1, {1}, {}};
    auto enc = encode(fi);
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    EXPECT_TRUE(enc->frames.empty());

    // One map entry "v", an array of one record, and a record of nine fields. The id is an array
    // of 16 integers with the two-byte count 00 10; the version id "null" is stored as 16 zero
    // bytes, and so is the empty data_dir below.
    Bytes8 body = {0x81, 0xa1, 'v', 0x91, 0x89, 0xa2, 'i', 'd', 0xdc, 0x00, 0x10};
    body.insert(body.end(), 16, 0x00);
    body.insert(body.end(),
                {0xa2, 't', 'y', 0x00, 0xa2, 'm', 't', 0x01, 0xa2, 'd', 'd', 0xdc, 0x00, 0x10});
    body.insert(body.end(), 16, 0x00);
    // The literal is cut where a hex escape is followed by a letter from a to f. C++ escapes take
    // as many hex digits as they can, so "\xa2" next to "ec" in one piece would be read as a
    // single, too large escape. The block size 1048576 appears as ce 00 10 00 00.
    const std::string rest =
        "\xa2sz\x00"
        "\xa2"
        "ec\x87\xa3"
        "alg\xabReedSolomon\xa1"
        "d\x01\xa1p\x00\xa1i\x01"
        "\xa2"
        "bs\xce\x00\x10\x00\x00\xa2"
        "ds\x91\x01\xa2"
        "cs\x90"
        "\xa2pt\x90\xa2mm\x80\xa2ms\x80"s;  // "s": the text holds NUL bytes
    body.insert(body.end(), rest.begin(), rest.end());
    // Comparing with file_of also pins the frame, the length and the check value, not just the
    // body.
    EXPECT_EQ(enc->head.to_vector(), file_of(body).to_vector());
}

TEST(ObjMetaEncodeTest, RecordHeadersAndInlineOffsets) {
    // Kept in a named list because the pointer comparisons below need the original chunks to stay
    // alive.
    const std::vector<FileInfo> versions = {
        ec_version(kIdAText, 10, 0),                  // no inline data: 0x89
        inline_version("null", 20, {"ab", "", "c"}),  // first inline: "il" only, 0x8A
        inline_version("", 30, {"", ""}),             // only empty chunks: no io/il, 0x89
        inline_version("11111111-2222-3333-4444-555555555555", 40, {"defg"}),  // io and il: 0x8B
    };
    auto enc = encode_versions(versions);
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    // A small map's header byte is 0x80 plus its number of entries, so these stand for 9, 10, 9
    // and 11 fields. The tail holds "abc" first, so "defg" starts at offset 3 and needs "io" as
    // well as "il", while "abc" at offset 0 leaves "io" out.
    EXPECT_EQ(record_headers(enc->head), (std::vector<uint8_t>{0x89, 0x8a, 0x89, 0x8b}));
    // Frames are the caller's non-empty chunks, uncopied, in record order.
    ASSERT_EQ(enc->frames.size(), 3u);
    EXPECT_EQ(enc->frames[0].data(), (*versions[1].data)[0].data());
    EXPECT_EQ(enc->frames[1].data(), (*versions[1].data)[2].data());
    EXPECT_EQ(enc->frames[2].data(), (*versions[3].data)[0].data());
    // The size counts head and frames together; the frames hold 2 + 1 + 4 = 7 bytes.
    EXPECT_EQ(enc->size(), enc->head.size() + 7);

    auto dec = decode_all(flatten(*enc));
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    ASSERT_EQ(dec->size(), 4u);
    // The list was written with rising times, so reading it newest first gives exactly the reverse
    // of the stored order.
    EXPECT_EQ((*dec)[0].mod_time_ms, 40u);
    EXPECT_EQ((*dec)[0].data->at(0).as_string_view(), "defg");
    EXPECT_FALSE((*dec)[1].data.has_value());  // only empty chunks: reads back without data
    // The boundaries between chunks are not stored: "ab" and "c" lie next to each other in the
    // tail and come back as one piece.
    EXPECT_EQ((*dec)[2].data->at(0).as_string_view(), "abc");
    EXPECT_EQ((*dec)[2].version_id, "null");
    EXPECT_EQ((*dec)[1].version_id, "null");  // the empty text is the null version too
    EXPECT_FALSE((*dec)[3].data.has_value());
}

TEST(ObjMetaEncodeTest, HighByteIdTakes35Bytes) {
    FileInfo fi = ec_version("80818283-8485-8687-8889-8a8b8c8d8e8f", 1);
    auto enc = encode(fi);
    ASSERT_TRUE(enc.has_value());
    const Bytes8 head = enc->head.to_vector();
    // Starts with the three bytes of the key "id". After the array header's three bytes, each id
    // byte from 0x80 up needs the marker 0xcc, giving 3 + 16 * 2 = 35 bytes for the value.
    Bytes8 id_form = {0xa2, 'i', 'd', 0xdc, 0x00, 0x10};
    for (uint8_t b = 0x80; b < 0x90; ++b) {
        id_form.push_back(0xcc);
        id_form.push_back(b);
    }
    EXPECT_NE(std::search(head.begin(), head.end(), id_form.begin(), id_form.end()), head.end());
    EXPECT_EQ(id_form.size() - 3, 35u);

    // The same id as a 16-byte binary string reads back the same.
    Bytes8 raw_id;
    for (uint8_t b = 0x80; b < 0x90; ++b) raw_id.push_back(b);
    auto dec = decode(file_of(body_of(body_with({with(good_record(), "id", Bin{raw_id})}))));
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(dec->version_id, "80818283-8485-8687-8889-8a8b8c8d8e8f");
}

TEST(ObjMetaEncodeTest, RefusesInvalidVersions) {
    // Each case begins with a valid 5-byte version in a data directory and changes it, so the
    // message shows which rule spoke first when several are broken.
    auto with_fi = [](auto change) {
        FileInfo fi = ec_version(kIdAText, 5);
        change(fi);
        return fi;
    };
    // Some cases break more than one rule and so fix the order: a marker that still has its part
    // and size 5 is reported for the part. An inline total of 2 + 1 = 3 is set against the size 5.
    // Part numbers in messages count from 0, so the appended part is parts[1].
    const struct {
        const char* name;
        FileInfo fi;
        std::string error;
    } cases[] = {
        {"negative size", with_fi([](FileInfo& f) { f.size = -1; }), "size must be >= 0, got -1"},
        {"no time", with_fi([](FileInfo& f) { f.mod_time_ms = 0; }),
         "mod_time_ms must be set (got 0)"},
        {"delete marker, empty algorithm", with_fi([](FileInfo& f) {
             // Resetting everything leaves the erasure layout blank. The refusal shows that delete
             // markers need a valid layout too, although they hold no data.
             f = FileInfo{};
             f.deleted = true;
             f.mod_time_ms = 1;
         }),
         "erasure: algorithm must be non-empty"},
        {"delete marker with parts", with_fi([](FileInfo& f) { f.deleted = true; }),
         "delete marker must have no parts"},
        {"delete marker with size", with_fi([](FileInfo& f) {
             // The part must go as well, or its rule would be reported before the size of 5 is
             // looked at.
             f.deleted = true;
             f.parts.clear();
         }),
         "delete marker must have size 0, got 5"},
        {"delete marker with an empty chunk", with_fi([](FileInfo& f) {
             // Size, parts and data_dir are all cleared, so what remains is the data itself. A
             // single empty chunk is enough to be refused: what counts is that the optional is
             // set, not how many bytes it holds.
             f.deleted = true;
             f.parts.clear();
             f.size = 0;
             f.data_dir.clear();
             f.data = std::vector<Bytes>{Bytes()};
         }),
         "delete marker must have no inline data"},
        {"size without parts", with_fi([](FileInfo& f) { f.parts.clear(); }),
         "non-deleted object with size > 0 must have at least one part"},
        {"inline with data_dir \"null\"", with_fi([](FileInfo& f) {
             // The text "null" would parse to all zero bytes, yet it still counts as a set
             // data_dir: the rule looks at the text. The chunk has the right 5 bytes, so the total
             // is not to blame.
             f.data_dir = "null";
             f.data = std::vector<Bytes>{Bytes::copy_from("12345")};
         }),
         "version cannot set both inline data and data_dir; inline-vs-EC is mutually exclusive"},
        {"inline total", with_fi([](FileInfo& f) {
             f.data_dir.clear();
             f.data = std::vector<Bytes>{Bytes::copy_from("12"), Bytes::copy_from("3")};
         }),
         "inline frame total (3) must equal size (5)"},
        {"EC without data_dir", with_fi([](FileInfo& f) { f.data_dir.clear(); }),
         "non-deleted EC object with size > 0 must have a non-empty data_dir"},
        {"part number", with_fi([](FileInfo& f) {
             f.parts.push_back({"", 0, 1, 1, 1, {}, {}});
         }),
         "parts[1].number must be > 0, got 0"},
        {"part size", with_fi([](FileInfo& f) { f.parts[0].size = -2; }),
         "parts[0].size must be >= 0, got -2"},
        {"part actual size", with_fi([](FileInfo& f) { f.parts[0].actual_size = -3; }),
         "parts[0].actual_size must be >= 0, got -3"},
        {"version id", with_fi([](FileInfo& f) { f.version_id = "abc"; }),
         "version_id: expected 32 hex chars after stripping dashes, got 3"},
        {"data dir", with_fi([](FileInfo& f) { f.data_dir = std::string(32, 'z'); }),
         "data_dir: invalid hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = encode(c.fi);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), IoErrorKind::Encode);
        EXPECT_EQ(r.error().message(), "encode: " + c.error);
    }
    auto empty = encode_versions({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "encode: encode_versions: empty versions slice");
    // Every version is checked before anything is built: a later bad one fails the list.
    std::vector<FileInfo> list = {ec_version(kIdAText, 1), ec_version(kIdAText, 0)};
    // The first version is valid and the second has time 0, so the whole list is refused and no
    // partial result is given.
    EXPECT_FALSE(encode_versions(list).has_value());
}

// The limit comes from the frame's four-byte length field. Testing the helper directly covers both
// sides of the boundary, 0xffffffff and one more, without building a 4 GiB body.
TEST(ObjMetaEncodeTest, BodyLengthBeyond32BitsIsRefused) {
    auto ok = body_length_for(0xffffffffull);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 0xffffffffu);
    auto too_big = body_length_for(0x100000000ull);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().kind(), IoErrorKind::Encode);
    EXPECT_EQ(too_big.error().message().rfind("encode: obj.meta encode: ", 0), 0u);
}

// ---- reading ---------------------------------------------------------------------------

TEST(ObjMetaDecodeTest, FrameChecksInOrder) {
    // A valid file in which a case usually changes one byte. The marker of the check value then
    // sits at 13 + body_len and the value's first byte at 14 + body_len.
    const Bytes8 valid = file_of(body_of(body_with({good_record()}))).to_vector();
    const size_t body_len = valid.size() - kFrameLen;
    auto changed = [&](size_t at, uint8_t value) {
        Bytes8 f = valid;
        f[at] = value;
        return f;
    };
    Bytes8 major2 = changed(4, 2);
    major2[6] = 9;  // the major version is checked first, whatever the minor
    // Adds one to the lowest length byte, so the head promises one body byte more than the file
    // can supply together with its check value.
    Bytes8 longer_l = changed(12, static_cast<uint8_t>(valid[12] + 1));
    // The shortest file that passes the length check, 18 bytes. Its check value holds for a body
    // of no bytes, so the failure comes later, from decoding: there is no map to read.
    Bytes8 empty_body = {'Z', 'V', 'M', ' ', 1,    0,    3,    0,    0xc6,
                         0,   0,   0,   0,   0xce, 0x51, 0xd8, 0xe9, 0x99};
    const struct {
        const char* name;
        Bytes8 file;
        std::string error;
    } cases[] = {
        {"17 bytes", Bytes8(valid.begin(), valid.begin() + 17), "corrupt obj.meta at /: too short"},
        {"magic", changed(3, '!'), "corrupt obj.meta at /: bad magic"},
        {"major", major2, "unsupported obj.meta version 2 (max 1)"},
        {"minor", changed(6, 2),
         "corrupt obj.meta at /: format minor mismatch: file has 1.2, expected 1.3"},
        {"bin32", changed(8, 0xc5), "corrupt obj.meta at /: missing bin32 header"},
        {"length", longer_l, "corrupt obj.meta at /: truncated body or crc"},
        {"crc marker", changed(13 + body_len, 0xcf), "corrupt obj.meta at /: missing crc marker"},
        {"crc", changed(14 + body_len, valid[14 + body_len] ^ 1),
         "corrupt obj.meta at /: crc mismatch"},
        {"body byte", changed(20, valid[20] ^ 0x40), "corrupt obj.meta at /: crc mismatch"},
        {"empty body", empty_body, "corrupt obj.meta at /: decode body: "},
        {"no versions", file_of(body_of(body_with({}))).to_vector(),
         "corrupt obj.meta at /: empty versions list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_all(Bytes::copy_from(c.file));
        ASSERT_FALSE(r.has_value());
        // Compares just the beginning, because the expected text for a body that cannot be decoded
        // stops before the decoder's own detail.
        EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
        if (std::string_view(c.name) == "major") {
            EXPECT_EQ(r.error().kind(), IoErrorKind::UnsupportedMetadataVersion);
        } else {
            EXPECT_EQ(r.error().kind(), IoErrorKind::CorruptMetadata);
        }
    }
}

TEST(ObjMetaDecodeTest, RecordChecks) {
    // Leaves out "pt", "mm" and "ms". The cases built on it still reach the later record checks,
    // so the reader treats these fields as optional.
    Map marker = {{"id", byte_list(kZero16)}, {"ty", 1}, {"mt", 9},
                  {"dd", byte_list(kZero16)}, {"sz", 0}, {"ec", good_erasure()}};
    // Zeroes the data directory and sets an inline length equal to the size. With no "io" the
    // range starts at 0, so a tail of 5 bytes fits it exactly.
    Map inline_rec = with(with(good_record(), "dd", byte_list(kZero16)), "il", 5);
    // These bodies decode as MessagePack but break a rule of the record. For the range case,
    // offset 1 plus length 5 ends at 6, past a tail of 5 bytes. For the overflow case,
    // 0xfffffffffffffffe plus 5 passes the end of 64 bits, so it has to be caught before the sum
    // is compared.
    const struct {
        const char* name;
        Map record;
        Bytes8 tail;
        std::string error;
    } cases[] = {
        {"type", with(good_record(), "ty", 2), {}, "invalid version type: 2"},
        {"size", with(good_record(), "sz", int64_t{-1}), {}, "size must be >= 0, got -1"},
        {"time", with(good_record(), "mt", 0), {}, "mod_time must be set (got 0)"},
        {"delete marker with empty algorithm",
         with(marker, "ec", with(good_erasure(), "alg", "")),
         {},
         "erasure validation: invalid argument: erasure: algorithm must be non-empty"},
        {"parity above data",
         with(good_record(), "ec", with(good_erasure(), "p", 3)),
         {},
         "erasure validation: invalid argument: erasure: parity_blocks (3) must be <= "
         "data_blocks (2)"},
        {"delete marker parts",
         with(marker, "pt", Arr{good_part()}),
         {},
         "delete marker must have no parts"},
        {"delete marker size", with(marker, "sz", 3), {}, "delete marker must have size 0, got 3"},
        {"delete marker inline", with(marker, "il", 3), Bytes8(3, 0),
         "delete marker must have inline_length == 0"},
        {"size without parts",
         with(good_record(), "pt", Arr{}),
         {},
         "non-deleted object with size > 0 must have at least one part"},
        {"inline with data dir", with(good_record(), "il", 5), Bytes8(5, 0),
         "version sets both inline_length>0 and a non-zero data_dir; inline-vs-EC is mutually "
         "exclusive"},
        {"inline length", with(inline_rec, "il", 4), Bytes8(5, 0),
         "inline_length (4) must equal size (5) for inline versions"},
        {"part number",
         with(good_record(), "pt", Arr{good_part(), good_part(-1)}),
         {},
         "parts[1].number must be > 0, got -1"},
        {"part size",
         with(good_record(), "pt", Arr{good_part(1, -7)}),
         {},
         "parts[0].size must be >= 0, got -7"},
        {"inline range", with(inline_rec, "io", 1), Bytes8(5, 0),
         "inline range [1,6) exceeds tail length 5"},
        {"inline overflow", with(inline_rec, "io", uint64_t{0xfffffffffffffffe}), Bytes8(5, 0),
         "inline range overflow"},
        {"il 0 ignores io", with(with(good_record(), "io", 99), "il", 0), {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tail is added per case, since an inline record without enough tail bytes would fail
        // for its range and not for the rule under test.
        auto r = decode_all(file_of(body_of(body_with({c.record})), c.tail));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "corrupt obj.meta at /: " + c.error);
    }
}

TEST(ObjMetaDecodeTest, ChecksRunNewestFirstAndRangesLast) {
    // Two bad records: the newer one's fault is reported, whatever the stored order.
    Arr two = {with(good_record(10), "ty", 5), with(good_record(20), "sz", int64_t{-4})};
    auto r = decode_all(file_of(body_of(body_with(two))));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "corrupt obj.meta at /: size must be >= 0, got -4");
    // A bad inline range loses to a bad record, even an older one.
    Map inline_rec =
        with(with(with(good_record(30), "dd", byte_list(kZero16)), "il", 5), "io", 100);
    // The inline record is the newer one and its range, 100 to 105, lies outside the 5-byte tail.
    // The older record's type is still what gets reported, so ranges are resolved after all the
    // records have been checked.
    Arr mixed = {inline_rec, with(good_record(10), "ty", 5)};
    r = decode_all(file_of(body_of(body_with(mixed)), Bytes8(5, 0)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "corrupt obj.meta at /: invalid version type: 5");
}

TEST(ObjMetaDecodeTest, LenientForms) {
    // The reference for the accepted forms below: the same version as good_record(), written by
    // the encoder. It has no metadata, which is why the loop compares metadata with a literal.
    const Bytes canonical_file = flatten(*encode(ec_version(kIdAText, 100)));
    auto canonical = decode(canonical_file);
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
    ASSERT_EQ(decode(file_of(body_of(body_with({good_record()}))))->parts,
              canonical->parts);  // the hand-written record is the writer's record

    // Fields without names are taken in table order, and optional ones at the end may be missing:
    // here "ix" and "cks", and "cs" in the erasure block below.
    auto positional_part = Arr{1, int64_t{5}, int64_t{5}, 7, "etag"};  // trailing left out
    auto positional_ec = Arr{"ReedSolomon", 2, 1, 1, 2097152, Bin{{1, 2, 3}}};
    Arr positional_record = {
        byte_list(kIdA),   0, 100, Bin{kIdA}, int64_t{5}, positional_ec, Arr{positional_part},
        Map{{"etag", "x"}}};
    Map int_keys;
    {
        const Map g = good_record();
        // The key is the entry's index in good_record(), which matches the field's place in the
        // reader's table.
        for (size_t i = 0; i < g.size(); ++i) int_keys.emplace_back(uint64_t{i}, g[i].second);
    }
    Map bin_keys;
    for (const auto& [k, v] : good_record()) {
        const std::string& s = std::get<std::string>(k.v);
        bin_keys.emplace_back(Bin{Bytes8(s.begin(), s.end())}, v);
    }
    // Adds two entries the reader must step over: a name it does not know, holding nested
    // containers and a 64-bit float, and an integer key outside its table. The first goes in
    // second place, so known fields must still be found after it; the map passed in must not be
    // empty.
    auto unknown = [](Map m) {
        m.insert(m.begin() + 1,
                 {"zz", Map{{"a", Arr{1, Map{{"b", Raw{{0xcb, 0, 0, 0, 0, 0, 0, 0, 0}}}}}}}});
        m.emplace_back(uint64_t{57}, "beyond the table");
        return m;
    };
    Map ec_cs = with(good_erasure(), "cs", Arr{unknown(Map{{"n", 1}, {"alg", "x"}, {"h", Arr{}}})});
    // Puts the unknown entries into the record, its erasure block and its part; the case that uses
    // this also adds them to the body map.
    Map all_levels = unknown(
        with(with(good_record(), "ec", unknown(good_erasure())), "pt", Arr{unknown(good_part())}));
    Bytes8 trailing = body_of(body_with({good_record()}));
    // These bytes are inside the framed body and so covered by its check value, but they come
    // after the map has ended. 0xc1 is a byte MessagePack never uses, so trying to read on would
    // fail.
    trailing.insert(trailing.end(), {0xc1, 0xff, 0x00});

    // The wider forms hold the same numbers in nine bytes: 0xcf is an unsigned and 0xd3 a signed
    // 64-bit integer, so 100 and 5 must read the same as in their short form.
    const struct {
        const char* name;
        Bytes8 body;
    } cases[] = {
        {"positional record and blocks", body_of(body_with({positional_record}))},
        {"positional body", body_of(Arr{Arr{good_record()}})},
        {"integer keys", body_of(body_with({int_keys}))},
        {"binary string keys", body_of(body_with({bin_keys}))},
        {"unknown keys at every level", body_of(unknown(Map{{"v", Arr{all_levels}}}))},
        {"bytes as binary strings",
         body_of(body_with({with(with(with(good_record(), "id", Bin{kIdA}), "dd", Bin{kIdA}), "ec",
                                 with(good_erasure(), "ds", Bin{{1, 2, 3}}))}))},
        {"integers in wider forms",
         body_of(body_with({with(with(good_record(), "mt", Raw{{0xcf, 0, 0, 0, 0, 0, 0, 0, 100}}),
                                 "sz", Raw{{0xd3, 0, 0, 0, 0, 0, 0, 0, 5}})}))},
        {"body bytes after the map", trailing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode(file_of(c.body));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->version_id, canonical->version_id);
        EXPECT_EQ(r->data_dir, canonical->data_dir);
        EXPECT_EQ(r->mod_time_ms, canonical->mod_time_ms);
        EXPECT_EQ(r->size, canonical->size);
        EXPECT_EQ(r->erasure, canonical->erasure);
        EXPECT_EQ(r->parts, canonical->parts);
        EXPECT_EQ(r->metadata, (TextMap{{"etag", "x"}}));
    }
    // Checksums read back with their fields.
    auto cs = decode(file_of(body_of(body_with({with(good_record(), "ec", ec_cs)}))));
    ASSERT_TRUE(cs.has_value()) << cs.error().message();
    EXPECT_EQ(cs->erasure.checksums, (std::vector<ChecksumInfo>{{1, "x", {}}}));
}

TEST(ObjMetaDecodeTest, MalformedBodies) {
    // Gives `levels` arrays inside each other: all but the last byte are 0x91, an array of one,
    // and the last is 0x90, an empty array. `levels` must be at least 1.
    auto nested = [](size_t levels) {
        Bytes8 v(levels, 0x91);
        v.back() = 0x90;
        return Raw{v};
    };
    Map dup_by_name = good_record();
    dup_by_name.emplace_back("sz", 5);
    Map dup_by_position = good_record();
    dup_by_position.emplace_back(uint64_t{2}, 100);  // "mt" again, by its position
    // Faults found while the body is being decoded, before the record rules apply. The body map
    // counts as one level, so 1022 nested arrays reach depth 1023 and pass, and one more is
    // refused, even under a key the reader skips. A size of 0x8000000000000000 is one above the
    // largest signed 64-bit value.
    const struct {
        const char* name;
        Bytes8 body;
        const char* fault;  // nullptr: accepted
    } cases[] = {
        {"no ec", body_of(body_with({without(good_record(), "ec")})), "missing field \"ec\""},
        {"no alg", body_of(body_with({with(good_record(), "ec", without(good_erasure(), "alg"))})),
         "missing field \"alg\""},
        {"no part mt",
         body_of(body_with({with(good_record(), "pt", Arr{without(good_part(), "mt")})})),
         "missing field \"mt\""},
        {"duplicate key", body_of(body_with({dup_by_name})), "duplicate field \"sz\""},
        {"duplicate by position", body_of(body_with({dup_by_position})), "duplicate field \"mt\""},
        {"17-byte id", body_of(body_with({with(good_record(), "id", Bin{Bytes8(17, 1)})})),
         "expected 16 bytes"},
        {"15-integer id", body_of(body_with({with(good_record(), "dd", byte_list(Bytes8(15, 1)))})),
         "expected 16 bytes"},
        {"too many positional values",
         body_of(body_with({Arr{byte_list(kIdA), 0, 100, byte_list(kIdA), int64_t{5},
                                good_erasure(), Arr{good_part()}, Map{}, Map{}, 0, 0, 0}})),
         "12 values, at most 11"},
        {"missing required positional value", body_of(body_with({Arr{byte_list(kIdA), 0, 100}})),
         "missing field \"dd\""},
        {"type out of range", body_of(body_with({with(good_record(), "ty", 256)})),
         "out of range for u8"},
        {"size out of range",
         body_of(body_with({with(good_record(), "sz", uint64_t{0x8000000000000000})})),
         "out of range for i64"},
        {"string for integer", body_of(body_with({with(good_record(), "mt", "100")})),
         "expected integer, found string"},
        {"metadata not a map", body_of(body_with({with(good_record(), "mm", Arr{})})),
         "expected map, found array"},
        {"depth 1023", body_of(Map{{"v", Arr{good_record()}}, {"deep", nested(1022)}}), nullptr},
        {"depth 1024", body_of(Map{{"v", Arr{good_record()}}, {"deep", nested(1023)}}),
         "nesting deeper than 1023"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_all(file_of(c.body));
        if (c.fault == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), IoErrorKind::CorruptMetadata);
        const std::string msg = r.error().message();
        // The fault is searched for anywhere after this prefix, so wording around it may change
        // without breaking the test.
        EXPECT_EQ(msg.rfind("corrupt obj.meta at /: decode body: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.fault), std::string::npos) << msg;
    }
}

TEST(ObjMetaDecodeTest, StableOrderAndLookups) {
    // Two versions share time 50 and must keep their stored order. The last id has capital
    // letters; it is stored as bytes, so it reads back in lower case.
    const std::vector<FileInfo> versions = {
        ec_version("11111111-1111-1111-1111-111111111111", 50),
        ec_version("null", 70),
        ec_version("22222222-2222-2222-2222-222222222222", 50),
        ec_version("33333333-3333-3333-3333-3333333333AA", 10),
    };
    const Bytes file = flatten(*encode_versions(versions));
    auto all = decode_all(file);
    ASSERT_TRUE(all.has_value());
    std::vector<std::string> ids;
    for (const auto& r : *all) {
        ids.push_back(r.version_id);
        EXPECT_EQ(r.num_versions, 4);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"null", "11111111-1111-1111-1111-111111111111",
                                             "22222222-2222-2222-2222-222222222222",
                                             "33333333-3333-3333-3333-3333333333aa"}));
    EXPECT_EQ(decode(file)->version_id, "null");

    EXPECT_EQ(find_version(file, "null")->value().mod_time_ms, 70u);
    EXPECT_EQ(find_version(file, "22222222-2222-2222-2222-222222222222")->value().version_id,
              "22222222-2222-2222-2222-222222222222");
    // The lookup compares with the formatted id: lower case, with dashes. Capitals or a missing
    // dash find nothing here, whereas read_version_of accepts the capital form.
    EXPECT_FALSE(find_version(file, "33333333-3333-3333-3333-3333333333AA")->has_value());
    EXPECT_FALSE(find_version(file, "22222222222222222222222222222222")->has_value());
    // A file that cannot be read is an error, which is kept apart from a readable file that lacks
    // the version.
    EXPECT_FALSE(find_version(Bytes::copy_from("short"), "null").has_value());

    // Equal times: decode returns the one stored first.
    std::vector<FileInfo> tied = {ec_version("22222222-2222-2222-2222-222222222222", 5),
                                  ec_version("11111111-1111-1111-1111-111111111111", 5)};
    EXPECT_EQ(decode(flatten(*encode_versions(tied)))->version_id,
              "22222222-2222-2222-2222-222222222222");
}

TEST(ObjMetaDecodeTest, InlineDataSharesTheFileBuffer) {
    const std::vector<FileInfo> versions = {inline_version("null", 10, {"hello", " world"}),
                                            inline_version(kIdAText, 20, {"abc"})};
    Bytes8 tail_extra = flatten(*encode_versions(versions)).to_vector();
    tail_extra.insert(tail_extra.end(), {'x', 'y', 'z'});  // unreferenced tail bytes
    const Bytes file = Bytes::from_vector(std::move(tail_extra));
    // Counts back from the end: 3 unreferenced bytes, then 14 inline bytes, 11 of "hello world"
    // and 3 of "abc".
    const size_t tail_start = file.size() - 3 - 14;

    auto all = decode_all(file);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    const Bytes& newest = (*all)[0].data->at(0);
    const Bytes& oldest = (*all)[1].data->at(0);
    // Comparing addresses proves that the data is a view into the file's buffer and not a copy.
    // The record with time 10 was stored first, so its bytes open the tail, although it comes
    // second in the result.
    EXPECT_EQ(oldest.data(), file.data() + tail_start);
    EXPECT_EQ(newest.data(), file.data() + tail_start + 11);
    EXPECT_EQ(oldest.as_string_view(), "hello world");
    EXPECT_EQ(newest.as_string_view(), "abc");

    // A changed tail byte is not the check value's business; a changed body byte is.
    Bytes8 changed_tail = file.to_vector();
    changed_tail[tail_start] = 'J';
    auto r = decode_all(Bytes::from_vector(changed_tail));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[1].data->at(0).as_string_view(), "Jello world");
    Bytes8 changed_body = file.to_vector();
    // Offset 30 lies in the body, which starts at 13, so the check value no longer matches.
    changed_body[30] ^= 0x01;
    auto bad = decode_all(Bytes::from_vector(changed_body));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "corrupt obj.meta at /: crc mismatch");

    // The record keeps the storage alive after the caller's file handle is gone.
    Bytes kept;
    {
        // Reads from a separate copy whose handle is a temporary. When the block ends, the decoded
        // record is gone too, and `kept` is the one left holding the buffer.
        auto one = decode(Bytes::copy_from(file.span()));
        ASSERT_TRUE(one.has_value());
        kept = one->data->at(0);
    }
    EXPECT_EQ(kept.as_string_view(), "abc");
}

TEST(ObjMetaDecodeTest, FileInfoFromRecord) {
    const std::vector<FileInfo> versions = {ec_version(kIdAText, 1), ec_version("null", 3),
                                            inline_version("", 2, {"zz"})};
    auto all = decode_all(flatten(*encode_versions(versions)));
    ASSERT_TRUE(all.has_value());
    // Each record is marked latest, not just the newest, and carries the number of versions in the
    // whole file.
    for (auto& rec : *all) {
        FileInfo fi = file_info_from_record(rec, "vol", "a/b");
        EXPECT_EQ(fi.num_versions, 3);
        EXPECT_TRUE(fi.is_latest);
        EXPECT_EQ(fi.volume, "vol");
        EXPECT_EQ(fi.name, "a/b");
    }
    DecodedRecord lone;
    // A record whose version count was never filled in is reported as one version.
    EXPECT_EQ(file_info_from_record(lone, "", "").num_versions, 1);
}

// Random version lists survive the round trip; the newest-first order is the stable sort.
TEST(ObjMetaDecodeTest, RandomRoundTrip) {
    // The seed is fixed, so shapes and sizes repeat from run to run; the ids do not come from this
    // generator.
    std::mt19937_64 rng(20261213);
    auto pick = [&](uint64_t n) { return rng() % n; };
    auto random_text = [&](size_t max) {
        std::string s(pick(max + 1), ' ');
        for (char& c : s) c = static_cast<char>('a' + pick(26));
        return s;
    };
    auto random_id = [&] {
        Uuid u = Uuid::new_v4();
        return u.to_string();
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<FileInfo> versions(1 + pick(12));
        for (FileInfo& fi : versions) {
            fi.version_id = pick(4) == 0 ? "null" : random_id();
            // Five possible times for up to 12 versions, so equal times are common and the order
            // among them is really tested.
            fi.mod_time_ms = 1 + pick(5);  // many ties
            // Draws a layout that passes validation: 1 to 16 data blocks, no more parity than
            // data, an index from 1 to the shard total and a distribution of that same length. The
            // block size is `d` MiB and so never 0.
            const uint8_t d = static_cast<uint8_t>(1 + pick(16));
            const uint8_t p = static_cast<uint8_t>(pick(d + 1));
            fi.erasure.algorithm = "ReedSolomon";
            fi.erasure.data_blocks = d;
            fi.erasure.parity_blocks = p;
            fi.erasure.block_size = static_cast<uint32_t>(d) << 20;
            fi.erasure.index = static_cast<uint8_t>(1 + pick(d + p));
            for (int i = 0; i < d + p; ++i) fi.erasure.distribution.push_back(uint8_t(i + 1));
            if (pick(5) == 0) fi.erasure.checksums.push_back({1, "xx", {0xff, 0x01}});
            // Keys of up to 40 and values of up to 300 characters go past MessagePack's 31-byte
            // and 255-byte string forms, so longer headers are used as well.
            for (size_t k = pick(3); k > 0; --k) fi.metadata[random_text(40)] = random_text(300);
            if (pick(3) == 0) fi.meta_sys["x-internal"] = {0x00, 0x80, 0xff};
            // Picks one of three kinds: a delete marker, which keeps its layout but has no size,
            // parts or data; a version in a data directory; or an inline version. Each branch sets
            // just what the encoder allows together.
            const uint64_t kind = pick(3);
            if (kind == 0) {
                fi.deleted = true;
            } else if (kind == 1) {
                fi.data_dir = random_id();
                fi.size = static_cast<int64_t>(pick(1ull << 40));
                fi.parts.push_back({random_text(32), 1, fi.size, fi.size, 9, {}, {}});
                if (pick(2)) fi.parts.push_back({"", 2, 0, 0, 9, {1, 2}, {{"k", "v"}}});
            } else {
                fi.data.emplace();
                for (size_t k = pick(4); k > 0; --k) {
                    // About half of the chunks are empty, which covers frames that the encoder
                    // must leave out and versions whose inline data comes to nothing.
                    fi.data->push_back(Bytes::copy_from(random_text(pick(2) ? 0 : 3000)));
                    fi.size += static_cast<int64_t>(fi.data->back().size());
                }
                if (fi.size > 0) fi.parts.push_back({"e", 1, fi.size, fi.size, 9, {}, {}});
            }
        }
        auto enc = encode_versions(versions);
        ASSERT_TRUE(enc.has_value()) << enc.error().message();
        auto dec = decode_all(flatten(*enc));
        ASSERT_TRUE(dec.has_value()) << dec.error().message();
        ASSERT_EQ(dec->size(), versions.size());

        // Works out the expected order apart from the decoder, by sorting indexes. The comparison
        // is strict, so equal times count as equal and the stable sort leaves them in stored
        // order.
        std::vector<size_t> order(versions.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return versions[a].mod_time_ms > versions[b].mod_time_ms;
        });
        for (size_t i = 0; i < order.size(); ++i) {
            FileInfo want = versions[order[i]];
            if (want.version_id.empty()) want.version_id = "null";
            want.volume = "v";
            want.name = "k";
            want.is_latest = true;
            want.num_versions = static_cast<int32_t>(versions.size());
            if (want.data) {
                std::string joined;
                for (const Bytes& b : *want.data) joined += b.as_string_view();
                want.data.reset();
                // Reading gives one joined chunk, or no data at all when the chunks hold no bytes,
                // so the expected value is brought into that form before comparing.
                if (!joined.empty()) want.data = std::vector<Bytes>{Bytes::copy_from(joined)};
            }
            FileInfo got = file_info_from_record((*dec)[i], "v", "k");
            EXPECT_EQ(got, want) << got.debug() << "\n" << want.debug();
        }
    }
}

// ---- ids and layouts -------------------------------------------------------------------

TEST(ObjMetaIdsTest, ParseAndFormat) {
    // Dashes are dropped wherever they stand, and then 32 characters must be left. The length
    // counts bytes: 30 hex digits plus a two-byte letter pass it and fail as hex. A leading plus
    // sign is refused too, as a lenient number parser might let it through.
    const struct {
        std::string text;
        std::string error;  // empty: parses to kIdA (or zero for "" and "null")
    } cases[] = {
        {kIdAText, ""},
        {"0123456789abcdef0123456789abcdef", ""},
        {"0123456789ABCDEF0123456789ABCDEF", ""},
        {"-0-123456789ab-cdef0123456789abcdef--", ""},
        {"", ""},
        {"null", ""},
        {std::string(31, 'a'), "f: expected 32 hex chars after stripping dashes, got 31"},
        {std::string(33, 'a'), "f: expected 32 hex chars after stripping dashes, got 33"},
        {"0123456789abcdef0123456789abcdeg", "f: invalid hex"},
        {"+123456789abcdef0123456789abcdef", "f: invalid hex"},
        {"0123456789abcdef0123456789abcd\xc3\xa9", "f: invalid hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_uuid_bytes(c.text, "f");
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), IoErrorKind::Encode);
            EXPECT_EQ(r.error().message(), "encode: " + c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value());
        const bool zero = c.text.empty() || c.text == "null";
        EXPECT_EQ(Bytes8(r->begin(), r->end()), zero ? kZero16 : kIdA);
    }
    Id16 zero{};
    Id16 a;
    std::copy(kIdA.begin(), kIdA.end(), a.begin());
    // The same zero bytes give two texts: "null" as a version id, an empty string as a data
    // directory.
    EXPECT_EQ(format_version_id_bytes(zero), "null");
    EXPECT_EQ(format_data_dir_bytes(zero), "");
    EXPECT_EQ(format_version_id_bytes(a), kIdAText);
    EXPECT_EQ(format_data_dir_bytes(a), kIdAText);
}

TEST(ObjMetaIdsTest, ValidateErasure) {
    auto changed = [](auto f) {
        ErasureInfo e = erasure_info();
        f(e);
        return e;
    };
    // Cases that break several rules also fix their order. With 0 data blocks the parity of 1 is
    // too large as well, but the data blocks are reported; with parity 3 the distribution length
    // is wrong too, but parity comes first.
    const struct {
        ErasureInfo e;
        std::string rule;
    } cases[] = {
        {changed([](ErasureInfo& e) { e.algorithm.clear(); }), "algorithm must be non-empty"},
        {changed([](ErasureInfo& e) { e.data_blocks = 0; }), "data_blocks must be >= 1"},
        {changed([](ErasureInfo& e) { e.parity_blocks = 3; }),
         "parity_blocks (3) must be <= data_blocks (2)"},
        {changed([](ErasureInfo& e) { e.distribution.push_back(4); }),
         "distribution length (4) must equal data_blocks + parity_blocks (3)"},
        {changed([](ErasureInfo& e) { e.index = 0; }), "index (0) must be in [1, 3]"},
        {changed([](ErasureInfo& e) { e.index = 4; }), "index (4) must be in [1, 3]"},
        {changed([](ErasureInfo& e) {
             // The shard total is 400, which does not fit in 8 bits and would wrap to 144. A
             // distribution of 400 entries is accepted here, so the sum is made in a wider type
             // and the block size is the fault left to report.
             e.data_blocks = 200;
             e.parity_blocks = 200;
             e.distribution.assign(400, 1);
             e.index = 44;
             e.block_size = 0;
         }),
         "block_size must be > 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The second argument changes the error's prefix but not the rule: "encode" gives an
        // encode error, "decode" an invalid argument.
        auto enc = validate_erasure(c.e, "encode");
        ASSERT_FALSE(enc.has_value());
        EXPECT_EQ(enc.error().message(), "encode: erasure: " + c.rule);
        auto dec = validate_erasure(c.e, "decode");
        ASSERT_FALSE(dec.has_value());
        EXPECT_EQ(dec.error().message(), "invalid argument: erasure: " + c.rule);
    }
    // Index 3 is the upper bound for two data blocks and one parity block, and it is included.
    EXPECT_TRUE(validate_erasure(erasure_info(3), "encode").has_value());
}

// ---- one version read from several disks' copies --------------------------------------

// `versions` as disk `index` of their set stores them: every layout with that shard index.
Bytes disk_copy(std::vector<FileInfo> versions, uint8_t index) {
    // The index is set in every version, so copies of a file with several versions differ in
    // several bytes, not just in the version being read.
    for (FileInfo& fi : versions) fi.erasure.index = index;
    return flatten(*encode_versions(versions));
}

// `file` with its check value made right for its (changed) body.
Bytes rechecked(Bytes8 f) {
    // Reads the length back from the frame, so a caller may change body bytes but not the body's
    // length.
    const uint32_t len =
        uint32_t{f[9]} << 24 | uint32_t{f[10]} << 16 | uint32_t{f[11]} << 8 | f[12];
    const uint32_t check = static_cast<uint32_t>(XXH64(f.data() + 13, len, 0));
    // The value starts at 14 + len: 13 bytes of head, the body and one marker byte. The first byte
    // written is the highest.
    for (int i = 0; i < 4; ++i) f[14 + len + i] = static_cast<uint8_t>(check >> (8 * (3 - i)));
    return Bytes::from_vector(std::move(f));
}

// A recognised copy is exactly what decoding it would give, but for the shard index and
// the buffer the inline data lies in; whichever disk's file is decoded first.
TEST(ObjMetaCopyTest, RecognisedCopiesDecodeAlike) {
    const std::vector<FileInfo> one = {inline_version("null", 10, {"hello"})};
    const std::vector<FileInfo> three = {ec_version(kIdAText, 30),
                                         inline_version("null", 50, {"abc", "de"}),
                                         ec_version("22222222-2222-2222-2222-222222222222", 40)};
    const struct {
        const char* name;
        const std::vector<FileInfo>* versions;
        std::optional<std::string> version_id;
        bool read_data;
    } cases[] = {
        {"one inline version", &one, std::nullopt, true},
        {"one version, data not read", &one, std::nullopt, false},
        {"the newest of three", &three, std::nullopt, true},
        {"an older one by id", &three, std::string(kIdAText), true},
        {"by id in capitals", &three, std::string("01234567-89AB-CDEF-0123-456789ABCDEF"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the reference from either end of the index range, so recognition cannot depend on
        // the first disk being the one decoded. The inner loop includes the reference's own index,
        // where the files are equal.
        for (uint8_t ref_index : {1, 3}) {
            auto ref = read_version_of(disk_copy(*c.versions, ref_index), "vol", "a/b",
                                       c.version_id, c.read_data);
            ASSERT_TRUE(ref.has_value()) << ref.error().message();
            for (uint8_t index = 1; index <= 3; ++index) {
                SCOPED_TRACE(int{index});
                const Bytes copy = disk_copy(*c.versions, index);
                std::optional<uint8_t> got = copy_index(*ref, copy.span());
                ASSERT_EQ(got, index);
                auto full = read_version_of(copy, "vol", "a/b", c.version_id, c.read_data);
                ASSERT_TRUE(full.has_value());
                // Changing the index alone must turn the reference's version into what a full
                // decode of the copy gives.
                FileInfo shared = ref->version;
                shared.erasure.index = *got;
                EXPECT_EQ(shared, full->version);
                EXPECT_EQ(full->inline_at, ref->inline_at);
                EXPECT_EQ(full->inline_len, ref->inline_len);
                if (full->version.data) {
                    // inline_at counts from the start of the file, not of the tail, and must hold
                    // for the copy as well. That lets a recognised copy's data be found without
                    // decoding it.
                    EXPECT_EQ(full->version.data->at(0).data(), copy.data() + ref->inline_at);
                    EXPECT_EQ(full->version.data->at(0).size(), ref->inline_len);
                } else {
                    // Reached when the version has no inline data or when the caller asked not to
                    // read it.
                    EXPECT_EQ(ref->inline_len, 0u);
                }
            }
        }
    }
}

// Anything but another disk's index, or a body that fails its check, is no copy: decoding
// such a file is left to read_version_of, whatever it then says.
TEST(ObjMetaCopyTest, WhatIsNoCopy) {
    const std::vector<FileInfo> versions = {inline_version("null", 10, {"hello"})};
    const Bytes ref_file = disk_copy(versions, 1);
    auto ref = read_version_of(ref_file, "vol", "k", std::nullopt, true);
    ASSERT_TRUE(ref.has_value());
    ASSERT_EQ(ref->site_count, 1u);
    // A site's position is relative to the body, so the 13 bytes of frame head are added. The
    // check below makes sure that the byte there really is the index, 1.
    const size_t site = 13 + ref->sites[0].at;
    ASSERT_EQ(ref_file.data()[site], 1);

    std::vector<FileInfo> other_etag = versions;
    other_etag[0].parts[0].etag = "other";
    std::vector<FileInfo> five;
    for (int k = 0; k < 5; ++k) five.push_back(ec_version("null", 10 + k));
    // With `recheck` the file has a valid check value again, so it must be refused for its
    // content; without it the old value stays and the mismatch is what is tested.
    const auto patched = [&](size_t at, uint8_t v, bool recheck) {
        Bytes8 f = ref_file.to_vector();
        f[at] = v;
        return recheck ? rechecked(std::move(f)) : Bytes::from_vector(std::move(f));
    };
    Bytes8 longer = disk_copy(versions, 2).to_vector();
    longer.push_back('x');
    // The layout has 2 + 1 = 3 shards, which makes 4 the first index out of range. 0xcc announces
    // a two-byte integer and so is not an index in itself. The neighbouring byte is changed with a
    // correct check value, so it must be found by comparing the bodies.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"another field differs", disk_copy(other_etag, 2)},
        {"index 0", patched(site, 0, true)},
        {"index beyond the layout's shards", patched(site, 4, true)},
        {"an index byte that is no one-byte integer", patched(site, 0xcc, true)},
        {"a check value that fails", patched(site, 2, false)},
        {"a body byte beside the index", patched(site + 1, ref_file.data()[site + 1] ^ 1, true)},
        {"a longer file", Bytes::from_vector(std::move(longer))},
        {"another frame", patched(6, 4, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copy_index(*ref, c.file.span()), std::nullopt);
    }

    // A file of more versions than the sites hold, or whose index takes two bytes, is
    // never matched, not even by itself.
    auto many = read_version_of(disk_copy(five, 1), "vol", "k", std::nullopt, true);
    ASSERT_TRUE(many.has_value());
    // Reading still works for such a file; a site count of 0 merely means that every copy has to
    // be decoded in full.
    EXPECT_EQ(many->site_count, 0u);
    EXPECT_EQ(copy_index(*many, many->file.span()), std::nullopt);
    Map wide = good_record();
    // Writes index 1 as the two bytes cc 01. The decoder accepts this longer form, but the index
    // is then no longer the single byte that matching replaces.
    wide = with(wide, "ec", with(good_erasure(), "i", Raw{{0xcc, 0x01}}));
    auto two_bytes =
        read_version_of(file_of(body_of(body_with({wide}))), "vol", "k", std::nullopt, true);
    ASSERT_TRUE(two_bytes.has_value()) << two_bytes.error().message();
    EXPECT_EQ(copy_index(*two_bytes, two_bytes->file.span()), std::nullopt);
}

// The errors of a disk's read_version: the decoder's, located, and an unknown version.
TEST(ObjMetaCopyTest, ReadVersionOfErrors) {
    const Bytes file = disk_copy({ec_version(kIdAText, 10)}, 1);
    // A case without a message expects the version-not-found error. Text that is no id at all gets
    // the same answer as a well-formed id that the file lacks.
    const struct {
        Bytes file;
        std::optional<std::string> version_id;
        std::string message;
    } cases[] = {
        {Bytes::copy_from("short"), std::nullopt, "corrupt obj.meta at vol/a/b: too short"},
        {file, std::string("null"), ""},
        {file, std::string("not an id"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = read_version_of(c.file, "vol", "a/b", c.version_id, true);
        ASSERT_FALSE(r.has_value());
        if (c.message.empty()) {
            EXPECT_EQ(r.error(),
                      IoError::file_version_not_found("vol", "a/b", c.version_id.value()));
        } else {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace zendrova_io::obj_meta
