#include "s3/documents/xml_read.h"

namespace zendrovad::s3 {

std::optional<pugi::xml_node> load_xml_root(pugi::xml_document& doc, std::string_view body) {
    // Text that is only white space is kept (a key " " is a key, and so is the space
    // before a CDATA section); readers skip what is not an element where they walk
    // children, so the white space between elements changes nothing.
    const pugi::xml_parse_result r = doc.load_buffer(
        body.data(), body.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata,
        pugi::encoding_utf8);
    if (!r) return std::nullopt;
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_doctype) return std::nullopt;
    }
    pugi::xml_node root = doc.document_element();
    if (!root) return std::nullopt;
    return root;
}

std::string_view xml_local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string xml_text(const pugi::xml_node& n) {
    std::string out;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

}  // namespace zendrovad::s3
