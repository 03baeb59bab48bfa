#include "destinations/destination/xml_element.h"

#include "helper/received_xml.h"

namespace korvex {

XmlElement XmlElement::parse(const std::string& text, const std::string& what) {
  auto document = std::make_shared<const ReceivedXml>(text, what);
  pugi::xml_node root = document->root();
  return XmlElement(std::move(document), root);
}

std::vector<XmlElement> XmlElement::children() const {
  std::vector<XmlElement> out;
  for (pugi::xml_node child : node_.children()) {
    if (child.type() == pugi::node_element) out.push_back(XmlElement(document_, child));
  }
  return out;
}

std::optional<std::string> XmlElement::attribute(const char* name) const {
  pugi::xml_attribute a = node_.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

std::string XmlElement::required(const char* name) const { return document_->required_attribute(node_, name); }

}  // namespace korvex
