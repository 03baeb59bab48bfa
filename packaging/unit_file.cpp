// Build-time tool: writes the systemd unit that the Debian package installs,
// from the same text the agent itself writes when it adds itself to systemd.
//   korvex_unit_file <output file>
#include <cstdio>
#include <exception>
#include <fstream>

#include "definitions/definitions.h"
#include "helper/installation/service_unit.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  try {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << korvex::service_unit_text(korvex::UnitText::kService, korvex::CONFIG.text("PROD_COMMAND"));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
