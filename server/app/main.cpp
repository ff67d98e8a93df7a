// Entry point of kontorra-server; the commands live in commands.cpp.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "kontorra-server: not wired yet\n");
  return 2;
}
