#pragma once

// Reading the XML documents clients send (DeleteObjects, CompleteMultipartUpload, the
// versioning configuration): parsing that refuses a document type declaration, element
// names without their namespace prefix, and an element's own text.

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zendrovad::s3 {

// The root element of `body` parsed into `doc`; nothing when `body` is not well-formed
// XML or carries a document type declaration (no entity of a client's ever expands).
// Text is kept exactly, white space included, also where it is all an element holds;
// callers skip the nodes that are not elements when they walk children.
std::optional<pugi::xml_node> load_xml_root(pugi::xml_document& doc, std::string_view body);

// The element's name without a namespace prefix ("s3:Key" -> "Key").
std::string_view xml_local_name(const pugi::xml_node& n);

// The element's own character data (text and CDATA children), unescaped, untrimmed.
std::string xml_text(const pugi::xml_node& n);

}  // namespace zendrovad::s3
