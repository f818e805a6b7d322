/*
 * Writes XML that stays well formed whatever text it is given. Text is decoded as UTF-8 one
 * character at a time, markup is escaped, and what XML 1.0 cannot carry is replaced by U+FFFD.
 * XmlWriter appends elements to one string and tracks the open ones; its first misuse is stored as
 * a fault that stops further output and surfaces in finish. Xml::into_response turns the finished
 * document into a 200, or a fault into a 500.
 */
#include "zendrovad/s3/xml.h"

#include "zendrova_io/log.h"

#include <cstdint>

namespace zendrovad::s3 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the strict UTF-8 sequence at the front of `s` and its code point, or 0
// when the front is not one (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t decode_utf8(std::string_view s, uint32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
    // Reads the first byte without a length test, so `s` must not be empty; both callers loop only
    // while text remains.
    const uint8_t lead = b(0);
    std::size_t len;
    uint32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // C3 A9 starts with 3 and becomes (3 << 6) | 0x29, or U+00E9. Leads C0 and C1 are left out
        // because they could only spell values below 0x80.
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to U+D800
    // and fails as a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The characters of XML 1.0: TAB, LF, CR, and everything from U+0020 except the
// surrogates, U+FFFE and U+FFFF.
bool xml_char(uint32_t cp) {
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    // Surrogates are not tested here; decode_utf8 has already refused them.
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Accepts ASCII names only, a subset of what XML allows.
bool name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool plain_name(std::string_view name) {
    if (name.empty() || !name_start(name[0])) return false;
    for (char c : name) {
        if (!name_char(c)) return false;
    }
    return true;
}

}  // namespace

void append_xml_text(std::string& out, std::string_view text, bool in_attribute) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (c) {
            case '&':
                out += "&amp;";
                ++i;
                continue;
            case '<':
                out += "&lt;";
                ++i;
                continue;
            case '>':
                out += "&gt;";
                ++i;
                continue;
            case '"':
                // A quote would end an attribute value early, but is harmless in element text.
                out += in_attribute ? "&quot;" : "\"";
                ++i;
                continue;
            case '\r':
                // A reader turns a raw CR (and CR LF) into LF; the reference survives.
                out += "&#13;";
                ++i;
                continue;
            default:
                break;
        }
        uint32_t cp = 0;
        const std::size_t len = decode_utf8(text.substr(i), cp);
        if (len == 0) {
            // Skips a single byte, so decoding resumes at the next one: E2 82 followed by A gives
            // two replacements and then A. A well-formed but forbidden character gets just one for
            // its whole sequence.
            out += kReplacement;
            ++i;
        } else {
            if (xml_char(cp)) {
                out.append(text.substr(i, len));
            } else {
                out += kReplacement;
            }
            i += len;
        }
    }
}

// True when append_xml_text would replace nothing; empty text passes. Escaped characters such as &
// count as carried.
bool xml_carries(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const std::size_t len = decode_utf8(text.substr(i), cp);
        if (len == 0 || !xml_char(cp)) return false;
        i += len;
    }
    return true;
}

XmlWriter::XmlWriter() : out_(kXmlDeclaration) {}

// Guards each name before anything is written. An earlier fault is kept, so the first mistake is
// the one reported.
bool XmlWriter::check_name(std::string_view name) {
    if (!fault_.empty()) return false;
    if (!plain_name(name)) {
        fault_ = "invalid element or attribute name \"" + std::string(name) + "\"";
        return false;
    }
    if (open_.empty() && root_done_) {
        fault_ = "second root element \"" + std::string(name) + "\"";
        return false;
    }
    return true;
}

// A start tag is left without its '>' until content follows, so that end can still close it as
// "/>".
void XmlWriter::close_pending_start() {
    if (start_pending_) {
        out_ += '>';
        start_pending_ = false;
    }
}

void XmlWriter::start(std::string_view name, std::initializer_list<Attribute> attributes) {
    if (!check_name(name)) return;
    // Attribute names are checked before any output, so a bad one leaves no half-written tag.
    for (const Attribute& a : attributes) {
        if (!check_name(a.name)) return;
    }
    close_pending_start();
    out_ += '<';
    out_ += name;
    for (const Attribute& a : attributes) {
        out_ += ' ';
        out_ += a.name;
        out_ += "=\"";
        append_xml_text(out_, a.value, /*in_attribute=*/true);
        out_ += '"';
    }
    open_.emplace_back(name);
    start_pending_ = true;
}

void XmlWriter::end() {
    if (!fault_.empty()) return;
    if (open_.empty()) {
        fault_ = "end() without an open element";
        return;
    }
    if (start_pending_) {
        out_ += "/>";
        start_pending_ = false;
    } else {
        out_ += "</";
        out_ += open_.back();
        out_ += '>';
    }
    open_.pop_back();
    if (open_.empty()) root_done_ = true;
}

// Writes a whole element in one go, never entering it in `open_`. With nothing open, it is itself
// the root.
void XmlWriter::element(std::string_view name, std::string_view text) {
    if (!check_name(name)) return;
    close_pending_start();
    out_ += '<';
    out_ += name;
    if (text.empty()) {
        out_ += "/>";
    } else {
        out_ += '>';
        append_xml_text(out_, text);
        out_ += "</";
        out_ += name;
        out_ += '>';
    }
    if (open_.empty()) root_done_ = true;
}

void XmlWriter::text(std::string_view text) {
    // Empty text returns before the pending tag is closed, so start, text("") and end still give
    // <a/>.
    if (!fault_.empty() || text.empty()) return;
    if (open_.empty()) {
        fault_ = "text outside an element";
        return;
    }
    close_pending_start();
    append_xml_text(out_, text);
}

// Consumes the writer. An element left open is reported ahead of a missing root, and neither
// overrides an earlier fault.
zendrova_io::Result<std::string, std::string> XmlWriter::finish() && {
    if (fault_.empty() && !open_.empty()) fault_ = "element \"" + open_.back() + "\" left open";
    if (fault_.empty() && !root_done_) fault_ = "document has no root element";
    if (!fault_.empty()) return zendrova_io::unexpected(std::move(fault_));
    return std::move(out_);
}

zendrova_io::http::Response Xml::into_response() && {
    auto doc = std::move(writer_).finish();
    // The fault's wording goes to the log only; the client gets a plain-text 500 and no partial
    // document.
    if (!doc) {
        ZV_LOG_ERROR("zendrovad::s3::xml", "xml encode failure: " + doc.error());
        return zendrova_io::http::Response::text(500, "text/plain; charset=utf-8",
                                                 "xml encode failure");
    }
    return zendrova_io::http::Response::text(200, "application/xml", std::move(doc).value());
}

}  // namespace zendrovad::s3
