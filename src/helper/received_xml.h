// The one reader of XML received from outside (job descriptions, triggers,
// destination settings, the backup reply). The text is parsed as the Unicode
// text it already is, whatever encoding its declaration names; a document
// type declaration is refused, no entity beyond XML's five predefined ones
// and character references is accepted, and nothing is fetched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace korvex {

// The deepest nesting of elements accepted, far above any document the agent
// receives; deeper documents are refused before any reader walks them.
inline constexpr int kMaxXmlDepth = 256;

class ReceivedXml {
 public:
  // Parses `text`. Every failure is an Error whose text begins with `what`
  // ("job description", "trigger", "backup reply", ...):
  //   "<what> is not valid UTF-8 text (offset N)"
  //   "<what> holds the character U+XXXX, which XML cannot carry, at offset N"
  //   "<what> refused: document type declarations are not accepted"
  //   "<what> refused: undefined entity reference &<name>;"
  //   "<what> refused: malformed entity or character reference"
  //   "<what> refused: elements nested deeper than 256 levels"
  //   "<what> is not well-formed XML: <reason>" (a cut-off text among them),
  //   also when it has no root element, several, or text outside its root.
  ReceivedXml(std::string_view text, std::string what);

  // The root element.
  pugi::xml_node root() const { return doc_.document_element(); }
  const std::string& what() const { return what_; }

  // The value of an attribute the element must carry; fails with
  // "<what>: the element <name> has no attribute <attribute>".
  std::string required_attribute(pugi::xml_node element, const char* attribute) const;

 private:
  std::string what_;
  pugi::xml_document doc_;
};

// The namespace rule of every reader: an element matches a name only when its
// tag is that name without a prefix and no default namespace is in force (the
// nearest "xmlns" on it or an ancestor is absent or empty).
bool is_plain_element(pugi::xml_node node, std::string_view name);

// The child elements of `parent` that match `name` by that rule, in document
// order.
std::vector<pugi::xml_node> plain_children(pugi::xml_node parent, std::string_view name);

// The text directly inside an element up to its first child element (text and
// CDATA sections joined; comments skipped).
std::string leading_text(pugi::xml_node element);

}  // namespace korvex
