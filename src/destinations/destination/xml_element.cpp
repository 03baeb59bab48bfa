#include "destinations/destination/xml_element.h"

#include <pugixml.hpp>

#include "definitions/error.h"

namespace korvex {

struct XmlElementBuilder {
  static XmlElement from(const pugi::xml_node& node) {
    XmlElement e;
    e.tag_ = node.name();
    for (const pugi::xml_attribute& a : node.attributes()) e.attributes_.emplace_back(a.name(), a.value());
    for (const pugi::xml_node& child : node.children(/*elements only*/)) {
      if (child.type() == pugi::node_element) e.children_.push_back(from(child));
    }
    return e;
  }
};

XmlElement XmlElement::parse(const std::string& text, const std::string& what) {
  // TEMPORARY: moves onto the shared XML reader once it lands.
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!r) throw Error(what + " is not well-formed XML: " + r.description());
  pugi::xml_node root = doc.document_element();
  if (!root) throw Error(what + " is not well-formed XML: no root element");
  return XmlElementBuilder::from(root);
}

std::optional<std::string> XmlElement::attribute(const std::string& name) const {
  for (const auto& [key, value] : attributes_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string XmlElement::required(const std::string& name, const std::string& what) const {
  if (auto value = attribute(name)) return *value;
  throw Error(what + " has no attribute '" + name + "'");
}

}  // namespace korvex
