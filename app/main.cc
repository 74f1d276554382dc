// Placeholder until the process entry lands.
#include <cstdio>

int main() {
  std::puts("orvane-firewire-encoder: not yet built");
  return 0;
}
