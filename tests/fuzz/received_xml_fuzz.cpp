// The one reader of received XML: a document or a clear Error, never a DTD,
// an entity expansion or a fetch; every node of what it read can be walked.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/received_xml.h"
#include "helper/utf8.h"

using namespace korvex::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = input_text(data, size);
  succeeds_or_fails_clearly([&] {
    const korvex::ReceivedXml xml(text, "the input");
    std::vector<pugi::xml_node> pending{xml.root()};
    std::size_t nodes = 0;
    while (!pending.empty()) {
      const pugi::xml_node node = pending.back();
      pending.pop_back();
      ++nodes;
      check(node.type() != pugi::node_doctype, "a document type was kept");
      if (node.type() == pugi::node_element) {
        korvex::leading_text(node);
        korvex::plain_children(node, node.name());
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
          check(korvex::is_valid_utf8(a.value()), "an attribute read is not valid UTF-8");
        }
      }
      if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        check(korvex::is_valid_utf8(node.value()), "a text read is not valid UTF-8");
      }
      for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) pending.push_back(child);
    }
    check(nodes <= text.size() + 1, "more nodes than bytes");
    check(korvex::is_valid_utf8(text), "a text that is not valid UTF-8 was read");
  });
  root();  // trims the log
  return 0;
}
