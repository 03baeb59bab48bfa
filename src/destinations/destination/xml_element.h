// A view of one element of a destination's parsed XML text, as the settings
// builders read it: its tag, its attributes and its direct child elements.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace korvex {

class ReceivedXml;

class XmlElement {
 public:
  // The root element of one received text, parsed by the agent's XML reader;
  // `what` names the text in every error (an empty or malformed one fails).
  static XmlElement parse(const std::string& text, const std::string& what);

  std::string tag() const { return node_.name(); }
  std::vector<XmlElement> children() const;
  // The attribute's value, or nothing when the element has no such attribute.
  std::optional<std::string> attribute(const char* name) const;
  // The attribute's value; fails with "<what>: the element <tag> has no
  // attribute <name>".
  std::string required(const char* name) const;

 private:
  XmlElement(std::shared_ptr<const ReceivedXml> document, pugi::xml_node node)
      : document_(std::move(document)), node_(node) {}
  std::shared_ptr<const ReceivedXml> document_;
  pugi::xml_node node_;
};

}  // namespace korvex
