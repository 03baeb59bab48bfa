// The launcher: hands control to the entry module.
#ifdef KORVEX_HAVE_RUN
#include "run/run.h"

int main() { return korvex::main(); }
#else
#include <cstdio>

#include "definitions/definitions.h"

int main() {
  std::printf("%s: the service is not built yet\n", korvex::CONFIG.text("APP_NAME").c_str());
  return 0;
}
#endif
