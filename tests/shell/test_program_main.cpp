// The program as the whole-process tests start it: the same in every way but the exchange
// centre's address, which KELVARO_TEST_EXCHANGE_CENTRE gives, so that a test can point it at an
// exchange of its own on any port. The shipped program reads no environment variable.
#include <cstdlib>

#include "shell/program.h"

int main() {
  kelvaro::ProgramOptions options;
  if (const char* centre = std::getenv("KELVARO_TEST_EXCHANGE_CENTRE")) {
    options.exchangeCentre = centre;
  }
  return kelvaro::RunProgram(options);
}
