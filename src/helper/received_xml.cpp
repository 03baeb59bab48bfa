#include "helper/received_xml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "definitions/error.h"
#include "helper/utf8.h"

namespace korvex {

namespace {

// Parse options of both passes: CDATA, end-of-line and attribute white-space
// normalisation as XML prescribes, white-space-only text kept (it can be part
// of a value), document type declarations kept as nodes so they can be seen,
// and text outside the root kept (fragment mode) so it can be refused.
constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute |
                              pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_fragment;

bool xml_char(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// Text that is UTF-8 and holds only characters XML allows.
void check_text(std::string_view text, const std::string& what) {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) throw Error(what + " is not valid UTF-8 text (offset " + std::to_string(i) + ")");
    if (!xml_char(cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      throw Error(what + " holds the character " + code + ", which XML cannot carry, at offset " +
                  std::to_string(i));
    }
    i += len;
  }
}

bool valid_reference(const std::string& ref) {
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") return true;
  if (ref.size() < 2 || ref[0] != '#') return false;
  const bool hex = ref[1] == 'x';
  const std::string digits = ref.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '#' || static_cast<unsigned char>(c) >= 0x80;
}

// Every "&" of an unescaped value starts a predefined entity or a character
// reference. pugixml itself keeps an unknown "&name;" as literal text. An
// undefined name is shown (short names only), never other content.
void check_references(const char* value, const std::string& what) {
  const std::string_view s = value;
  for (std::size_t i = s.find('&'); i != std::string_view::npos; i = s.find('&', i + 1)) {
    const std::size_t semi = s.find(';', i);
    const std::string ref(s.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1));
    if (semi != std::string_view::npos && valid_reference(ref)) continue;
    const bool named = !ref.empty() && ref.size() <= 40 && ref[0] != '#' &&
                       std::all_of(ref.begin(), ref.end(), name_char);
    if (named) throw Error(what + " refused: undefined entity reference &" + ref + ";");
    throw Error(what + " refused: malformed entity or character reference");
  }
}

// Walks the tree of the raw pass without recursion: refuses document types
// and nesting deeper than kMaxDepth, and checks the references of text and
// attribute values.
void check_tree(pugi::xml_node document, const std::string& what) {
  int depth = 0;  // elements open above `n`
  pugi::xml_node n = document.first_child();
  while (n) {
    switch (n.type()) {
      case pugi::node_doctype:
        throw Error(what + " refused: document type declarations are not accepted");
      case pugi::node_pcdata:
        check_references(n.value(), what);
        break;
      case pugi::node_element:
        if (depth + 1 > kMaxXmlDepth) {
          throw Error(what + " refused: elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
        }
        for (pugi::xml_attribute a : n.attributes()) check_references(a.value(), what);
        if (n.first_child()) {
          ++depth;
          n = n.first_child();
          continue;
        }
        break;
      default:
        break;
    }
    // The next node: a sibling, else the sibling of the nearest ancestor
    // that has one.
    while (n && !n.next_sibling() && depth > 0) {
      n = n.parent();
      --depth;
    }
    n = n.next_sibling();
  }
}

void load(pugi::xml_document& doc, std::string_view text, unsigned options, const std::string& what) {
  // The declared encoding is ignored: the text is already Unicode.
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    throw Error(what + " is not well-formed XML: " + parsed.description() + " at offset " +
                std::to_string(parsed.offset));
  }
}

}  // namespace

ReceivedXml::ReceivedXml(std::string_view text, std::string what) : what_(std::move(what)) {
  check_text(text, what_);
  {
    // A first pass without entity expansion shows every reference as written.
    pugi::xml_document raw;
    load(raw, text, kOptions, what_);
    check_tree(raw, what_);
  }
  load(doc_, text, kOptions | pugi::parse_escapes, what_);
  int roots = 0;
  for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      ++roots;
    } else if (n.type() == pugi::node_cdata ||
               (n.type() == pugi::node_pcdata && std::string_view(n.value()).find_first_not_of(" \t\r\n") !=
                                                     std::string_view::npos)) {
      throw Error(what_ + " is not well-formed XML: text outside the root element");
    }
  }
  if (roots != 1) {
    throw Error(what_ + " is not well-formed XML: " + (roots == 0 ? "no root element" : "more than one root element"));
  }
}

std::string ReceivedXml::required_attribute(pugi::xml_node element, const char* attribute) const {
  const pugi::xml_attribute a = element.attribute(attribute);
  if (!a) throw Error(what_ + ": the element " + element.name() + " has no attribute " + attribute);
  return a.value();
}

bool is_plain_element(pugi::xml_node node, std::string_view name) {
  if (node.type() != pugi::node_element || std::string_view(node.name()) != name) return false;
  if (name.find(':') != std::string_view::npos) return false;
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (const pugi::xml_attribute ns = n.attribute("xmlns")) return *ns.value() == '\0';
  }
  return true;
}

std::vector<pugi::xml_node> plain_children(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (is_plain_element(c, name)) found.push_back(c);
  }
  return found;
}

std::string leading_text(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

}  // namespace korvex
