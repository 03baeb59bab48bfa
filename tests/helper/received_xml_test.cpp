// The one reader of received XML: what it reads, and what it refuses.
#include "helper/received_xml.h"

#include <gtest/gtest.h>

#include "definitions/error.h"
#include "support/test_env.h"

namespace korvex {
namespace {

using test::error_of;

TEST(ReceivedXml, ReadsTextAsUnicodeWhateverTheDeclarationSays) {
  for (const char* encoding : {"UTF-16", "ISO-8859-1", "windows-1251", "no-such-encoding"}) {
    const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                            "\"?><T a=\"\xc3\xa9\"><N>\xd0\xb1\xd0\xb0\xd0\xb7\xd0\xb0</N></T>";
    const ReceivedXml xml(doc, "trigger");
    EXPECT_STREQ(xml.root().attribute("a").value(), "\xc3\xa9") << encoding;
    EXPECT_EQ(leading_text(xml.root().child("N")), "\xd0\xb1\xd0\xb0\xd0\xb7\xd0\xb0") << encoding;
  }
}

TEST(ReceivedXml, PredefinedEntitiesAndCharacterReferencesAreRead) {
  const ReceivedXml xml(R"(<T v="&lt;&amp;&gt;&quot;&apos;&#65;&#x42;">a &amp; b<![CDATA[ <c> ]]><!-- x -->&#xe9;<Child/>tail</T>)",
                        "trigger");
  EXPECT_STREQ(xml.root().attribute("v").value(), "<&>\"'AB");
  EXPECT_EQ(leading_text(xml.root()), "a & b <c> \xc3\xa9");
}

TEST(ReceivedXml, RefusalsNameTheCallersDocument) {
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
       "backup reply refused: document type declarations are not accepted"},
      {"<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>",
       "backup reply refused: document type declarations are not accepted"},
      {"<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r/>",
       "backup reply refused: document type declarations are not accepted"},
      {"<r><!DOCTYPE r [<!ENTITY x \"y\">]></r>",
       "backup reply is not well-formed XML: Error parsing document type declaration at offset 3"},
      {"<!ENTITY x \"y\"><r/>", "backup reply is not well-formed XML: Could not determine tag type at offset 2"},
      {"<r>&undefined;</r>", "backup reply refused: undefined entity reference &undefined;"},
      {"<r a=\"&k;\"/>", "backup reply refused: undefined entity reference &k;"},
      {"<r>a & secret</r>", "backup reply refused: malformed entity or character reference"},
      {"<r>&#0;</r>", "backup reply refused: malformed entity or character reference"},
      {"<r>&#X41;</r>", "backup reply refused: malformed entity or character reference"},
      {"<r>&#x110000;</r>", "backup reply refused: malformed entity or character reference"},
      {"<r>bad \xff byte</r>", "backup reply is not valid UTF-8 text (offset 7)"},
      {"<r>ctl \x01</r>", "backup reply holds the character U+0001, which XML cannot carry, at offset 7"},
      {"<r>\xef\xbf\xbe</r>", "backup reply holds the character U+FFFE, which XML cannot carry, at offset 3"},
      // Cut short anywhere.
      {"<r><a>cut", "backup reply is not well-formed XML: Start-end tags mismatch at offset 8"},
      {"<r BackupId=\"5", "backup reply is not well-formed XML: Error parsing element attribute at offset 13"},
      {"<r><![CDATA[x", "backup reply is not well-formed XML: Error parsing CDATA section at offset 12"},
      {"<r></r><k/>", "backup reply is not well-formed XML: more than one root element"},
      {"<r></r>tail", "backup reply is not well-formed XML: text outside the root element"},
      {"text only", "backup reply is not well-formed XML: text outside the root element"},
      {"", "backup reply is not well-formed XML: no root element"},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", "backup reply is not well-formed XML: no root element"},
  };
  for (const auto& [doc, text] : cases) {
    EXPECT_EQ(error_of([&] { ReceivedXml(doc, "backup reply"); }), text) << doc;
  }
}

// Nesting is walked without recursion and bounded: a deep document is a
// clear refusal, not a crash.
TEST(ReceivedXml, DeepNestingIsRefusedPastTheLimit) {
  const auto nested = [](int depth, const char* inner) {
    std::string doc;
    doc.reserve(static_cast<size_t>(depth) * 7 + 16);
    for (int i = 0; i < depth; ++i) doc += "<e a=\"1\">";
    doc += inner;
    for (int i = 0; i < depth; ++i) doc += "</e>";
    return doc;
  };
  const std::string refused = "job description refused: elements nested deeper than 256 levels";
  const ReceivedXml deepest(nested(kMaxXmlDepth, "x &amp; y"), "job description");
  pugi::xml_node leaf = deepest.root();
  for (int i = 1; i < kMaxXmlDepth; ++i) leaf = leaf.first_child();
  EXPECT_EQ(leading_text(leaf), "x & y");
  EXPECT_EQ(error_of([&] { ReceivedXml(nested(kMaxXmlDepth + 1, ""), "job description"); }), refused);
  EXPECT_EQ(error_of([&] { ReceivedXml(nested(100000, ""), "job description"); }), refused);
  // Below the limit every level is still checked.
  EXPECT_EQ(error_of([&] { ReceivedXml(nested(kMaxXmlDepth, "&bad;"), "job description"); }),
            "job description refused: undefined entity reference &bad;");
  // Siblings after a deep branch are checked too.
  EXPECT_EQ(error_of([&] { ReceivedXml("<r>" + nested(200, "") + "<s v=\"&q;\"/></r>", "job description"); }),
            "job description refused: undefined entity reference &q;");
}

TEST(ReceivedXml, OneNamespaceRule) {
  const ReceivedXml xml(R"(<R xmlns:p="urn:x"><A/><p:A/><B xmlns="urn:y"><A/><C xmlns=""><A/></C></B><A xmlns=""/></R>)",
                        "destination settings");
  const pugi::xml_node root = xml.root();
  EXPECT_EQ(plain_children(root, "A").size(), 2u);  // the plain one and the one that resets the default
  const pugi::xml_node b = root.child("B");
  EXPECT_FALSE(is_plain_element(b, "B"));
  EXPECT_TRUE(plain_children(b, "A").empty());
  EXPECT_EQ(plain_children(b.child("C"), "A").size(), 1u);
  EXPECT_FALSE(is_plain_element(root.child("p:A"), "p:A"));
}

TEST(ReceivedXml, RequiredAttributeNamesDocumentElementAndAttribute) {
  const ReceivedXml xml("<BackupResponse BackupId=\"9\"/>", "backup reply");
  EXPECT_EQ(xml.required_attribute(xml.root(), "BackupId"), "9");
  EXPECT_EQ(error_of([&] { xml.required_attribute(xml.root(), "BackupKey"); }),
            "backup reply: the element BackupResponse has no attribute BackupKey");
}

}  // namespace
}  // namespace korvex
