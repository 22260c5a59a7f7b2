/*
 * Hands control to RunProgram and returns its result as the exit status.
 */
#include "shell/program.h"

int main() {
  return kelvaro::RunProgram();
}
