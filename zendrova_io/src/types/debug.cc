// Debug texts of the shared records: the type name, a blank, and in braces each field
// in declaration order as "name: value", separated by ", ". Texts in double quotes,
// bytes as a bracketed list of numbers, UUIDs in dashed form, optionals as None/Some(..).

#include "zendrova_io/types.h"

#include <string>

namespace zendrova_io {
namespace {

// Builds one record's text through chained calls. The appenders all end in raw, which lets sep
// place the comma and the name, so fields appear in call order. finish comes last; a record with
// the one text field name = a reads T { name: "a" }.
class DebugBuilder {
public:
    // The opening blank is written here and the closing one in finish, so a record without fields
    // would show two blanks between its braces.
    explicit DebugBuilder(std::string_view type) : out_(type) { out_ += " { "; }

    // Appends the value unquoted, so it must already be in its final form: a nested record, a
    // list, an enum name. Plain strings go through text, which quotes them.
    DebugBuilder& raw(std::string_view name, std::string_view value) {
        sep(name);
        out_ += value;
        return *this;
    }
    DebugBuilder& text(std::string_view name, std::string_view value) {
        return raw(name, debug_quote(value));
    }
    // std::to_string promotes small integers to int, so a uint8_t of 65 prints as 65 and not as a
    // letter.
    template <class N>
    DebugBuilder& num(std::string_view name, N value) {
        return raw(name, std::to_string(value));
    }
    DebugBuilder& flag(std::string_view name, bool value) {
        return raw(name, value ? "true" : "false");
    }
    // Moves the text out explicitly, since a returned member is not moved by itself. The builder
    // must not be used afterwards.
    std::string finish() {
        out_ += " }";
        return std::move(out_);
    }

private:
    // The flag starts true, so the separator goes before each field but the first and none is left
    // trailing.
    void sep(std::string_view name) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
    }
    std::string out_;
    bool first_ = true;
};

// Bytes print in decimal: 0x01 0xff gives [1, 255], and an empty span gives [].
std::string bytes_text(std::span<const uint8_t> bytes) {
    std::string s = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(bytes[i]);
    }
    s += "]";
    return s;
}

std::string texts_text(const std::vector<std::string>& texts) {
    std::string s = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) s += ", ";
        s += debug_quote(texts[i]);
    }
    s += "]";
    return s;
}

// Entries follow the map's own iteration order. The loop has no index, so a flag tells the first
// entry, which takes no comma.
std::string text_map_text(const TextMap& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) s += ", ";
        first = false;
        s += debug_quote(k) + ": " + debug_quote(v);
    }
    s += "}";
    return s;
}

// Keys are quoted, but values are shown as byte lists, so content that is not text stays readable:
// {"k": [1, 2]}.
std::string bytes_map_text(const BytesMap& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) s += ", ";
        first = false;
        s += debug_quote(k) + ": " + bytes_text(v);
    }
    s += "}";
    return s;
}

// Takes records that have their own debug(), whose text is inserted without quotes.
template <class T>
std::string list_text(const std::vector<T>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += items[i].debug();
    }
    s += "]";
    return s;
}

}  // namespace

std::string ChecksumInfo::debug() const {
    return DebugBuilder("ChecksumInfo")
        .num("part_number", part_number)
        .text("algorithm", algorithm)
        .raw("hash", bytes_text(hash))
        .finish();
}

std::string ObjectPartInfo::debug() const {
    return DebugBuilder("ObjectPartInfo")
        .text("etag", etag)
        .num("number", number)
        .num("size", size)
        .num("actual_size", actual_size)
        .num("mod_time_ms", mod_time_ms)
        .raw("index", bytes_text(index))
        .raw("checksums", text_map_text(checksums))
        .finish();
}

std::string ErasureInfo::debug() const {
    return DebugBuilder("ErasureInfo")
        .text("algorithm", algorithm)
        .num("data_blocks", data_blocks)
        .num("parity_blocks", parity_blocks)
        .num("block_size", block_size)
        .num("index", index)
        .raw("distribution", bytes_text(distribution))
        .raw("checksums", list_text(checksums))
        .finish();
}

// The payload, when present, is printed in full at up to five characters a byte ("255, "), so the
// text of a record with much inline data is several times larger than the data.
std::string FileInfo::debug() const {
    // Formed ahead of the chain because it has three shapes: None without a value, Some([]) for a
    // value without chunks, and one inner list per chunk otherwise. Chunks {1, 2} and {3} give
    // Some([[1, 2], [3]]), so the chunk borders remain visible.
    std::string data_text = "None";
    if (data) {
        data_text = "Some([";
        for (size_t i = 0; i < data->size(); ++i) {
            if (i) data_text += ", ";
            data_text += bytes_text((*data)[i].span());
        }
        data_text += "])";
    }
    return DebugBuilder("FileInfo")
        .text("volume", volume)
        .text("name", name)
        .text("version_id", version_id)
        .flag("is_latest", is_latest)
        .flag("deleted", deleted)
        .text("data_dir", data_dir)
        .flag("legacy_v1", legacy_v1)
        .num("mod_time_ms", mod_time_ms)
        .num("size", size)
        .num("mode", mode)
        .num("written_by_version", written_by_version)
        .raw("metadata", text_map_text(metadata))
        .raw("meta_sys", bytes_map_text(meta_sys))
        .raw("parts", list_text(parts))
        .raw("erasure", erasure.debug())
        .raw("data", data_text)
        .num("num_versions", num_versions)
        .flag("fresh", fresh)
        .num("idx", idx)
        .raw("checksum", bytes_text(checksum))
        .flag("versioned", versioned)
        .finish();
}

std::string DiskInfo::debug() const {
    return DebugBuilder("DiskInfo")
        .num("total", total)
        .num("used", used)
        .num("free", free)
        .num("used_inodes", used_inodes)
        .num("free_inodes", free_inodes)
        .text("fs_type", fs_type)
        .flag("root_disk", root_disk)
        .flag("healing", healing)
        .text("endpoint", endpoint)
        .text("mount_path", mount_path)
        .text("id", id)
        .finish();
}

std::string VolInfo::debug() const { return DebugBuilder("VolInfo").text("name", name).finish(); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one.
std::string_view commit_effect_name(CommitEffect effect) {
    switch (effect) {
        case CommitEffect::Created:
            return "Created";
        case CommitEffect::Added:
            return "Added";
        case CommitEffect::Replaced:
            return "Replaced";
    }
    // Reached only by a value outside the three enumerators.
    return "Replaced";
}

// An absent list and an empty one stay apart: the first prints None, the second Some([]).
std::string RenameDataResp::debug() const {
    return DebugBuilder("RenameDataResp")
        .raw("sign", bytes_text(sign))
        .text("old_data_dir", old_data_dir)
        .raw("effect", commit_effect_name(effect))
        .raw("unnamed_data_dirs",
             unnamed_data_dirs ? "Some(" + texts_text(*unnamed_data_dirs) + ")" : "None")
        .finish();
}

// The id goes through raw, so the UUID appears without quotes, unlike `format`.
std::string FormatJson::debug() const {
    return DebugBuilder("FormatJson")
        .num("version", version)
        .text("format", format)
        .raw("id", id.to_string())
        .num("set_drive_count", set_drive_count)
        .num("this_disk", this_disk)
        .finish();
}

// These names are stored data as well as debug text: BucketMeta::encode writes them and decode
// compares against them. Changing a spelling makes settings already stored with the old one fail
// to decode.
std::string_view versioning_status_name(VersioningStatus status) {
    switch (status) {
        case VersioningStatus::Unversioned:
            return "Unversioned";
        case VersioningStatus::Enabled:
            return "Enabled";
        case VersioningStatus::Suspended:
            return "Suspended";
    }
    // A value outside the enumerators reads as Unversioned, and encode would store it under that
    // name.
    return "Unversioned";
}

std::string BucketMeta::debug() const {
    return DebugBuilder("BucketMeta")
        .num("created_ms", created_ms)
        .raw("versioning_status", versioning_status_name(versioning_status))
        .num("versioning_updated_ms", versioning_updated_ms)
        .flag("object_lock_enabled", object_lock_enabled)
        .finish();
}

}  // namespace zendrova_io
