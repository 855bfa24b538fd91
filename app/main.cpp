/*
 * Acts on the first --version or --help anywhere among the arguments and ignores all others; with
 * neither, it prints both the version line and the usage.
 */
#include <cstdio>
#include <cstring>

namespace {
void PrintUsage() {
  std::printf(
      "Usage: callvane [--config PATH] [--answer yes|no] [/NODoubleBuf] [APPDIR]\n"
      "       callvane --help | --version\n");
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("callvane %s\n", CALLVANE_VERSION_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintUsage();
      return 0;
    }
  }
  std::printf("callvane %s\n", CALLVANE_VERSION_TEXT);
  PrintUsage();
  return 0;
}
