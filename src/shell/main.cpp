#include <cstdio>

int main() {
  std::puts("Kelvaro: nothing to start yet.");
  return 0;
}
