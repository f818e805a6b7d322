#pragma once

// The XML writer of the S3 documents and the response wrapper that sends one.
//
// Documents leave the server in one fixed shape that clients rely on: the 38-character
// declaration `<?xml version="1.0" encoding="UTF-8"?>`, then the root element, with no
// white space between elements. Element text escapes only "&", "<" and ">" (quotes are
// written as they are); an element whose text is empty, and an element closed right after
// it was opened, is written as an empty-element tag (`<Resource/>`).
//
// Whatever text a caller hands in, the document stays well-formed: characters XML 1.0
// does not allow (control characters other than TAB, LF and CR, U+FFFE, U+FFFF) and
// bytes that are not UTF-8 are written as U+FFFD instead. CR is written as "&#13;", which
// a reader does not fold into LF as it does a raw CR.

#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrovad::s3 {

// The declaration every document starts with (38 characters, no line break after it).
inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// XML's white space: space, tab, carriage return and line feed.
inline constexpr std::string_view kXmlSpaces = " \t\r\n";

// Appends `text` to `out` as XML character data: "&", "<", ">" escaped, characters XML
// cannot carry replaced by U+FFFD. With `in_attribute`, '"' is escaped too.
void append_xml_text(std::string &out, std::string_view text, bool in_attribute = false);

// Whether a reader of the document gets `text` back exactly: it is UTF-8 and holds only
// characters XML 1.0 allows.
bool xml_carries(std::string_view text);

// Builds one document, element by element. Misuse (an element name that is not a plain
// XML name, an end() without an open element, finishing with open elements or without a
// root) does not throw: the first such fault is kept and reported by finish().
class XmlWriter {
public:
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };

    XmlWriter();

    // Opens `name` with its attributes, in the given order.
    void start(std::string_view name, std::initializer_list<Attribute> attributes = {});
    // Closes the innermost open element.
    void end();
    // A leaf element: `<name>text</name>`, or `<name/>` when `text` is empty.
    void element(std::string_view name, std::string_view text);
    // Character data inside the innermost open element (an empty text writes nothing).
    void text(std::string_view text);

    // The document (declaration included), or the first fault as text.
    zendrova_io::Result<std::string, std::string> finish() &&;

private:
    bool check_name(std::string_view name);
    void close_pending_start();

    std::string out_;
    std::vector<std::string> open_;
    bool start_pending_ = false;  // the last start tag still lacks its ">"
    bool root_done_ = false;
    std::string fault_;
};

// The response of a written document: 200, "content-type: application/xml", the document
// as body. When the document could not be written: 500 with the plain-text body
// "xml encode failure", and an ERROR event "xml encode failure: <fault>" with target
// "zendrovad::s3::xml".
class Xml {
public:
    explicit Xml(XmlWriter writer) : writer_(std::move(writer)) {}
    zendrova_io::http::Response into_response() &&;

private:
    XmlWriter writer_;
};

}  // namespace zendrovad::s3
