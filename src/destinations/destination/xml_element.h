// The parsed form of a destination's XML texts as the settings builders read
// them: an element's tag, its attributes and its direct children.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

class XmlElement {
 public:
  // Parses one received text through the agent's XML reader; `what` names the
  // text in the error of an empty or malformed one.
  static XmlElement parse(const std::string& text, const std::string& what);

  const std::string& tag() const { return tag_; }
  const std::vector<XmlElement>& children() const { return children_; }
  // The attribute's value, or nothing when the element has no such attribute.
  std::optional<std::string> attribute(const std::string& name) const;
  // The attribute's value; fails naming the attribute and `what` when absent.
  std::string required(const std::string& name, const std::string& what) const;

 private:
  std::string tag_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<XmlElement> children_;
  friend struct XmlElementBuilder;
};

}  // namespace korvex
