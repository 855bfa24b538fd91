// Stand-in for libFuzzer's main: replays every file of the corpus folders (or files) given
// on the command line through the target, then a fixed amount of derived inputs (each seed
// cut and with bytes flipped), so a plain test run exercises the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void Run(const std::vector<std::uint8_t>& input) {
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

void Replay(const std::filesystem::path& file, std::mt19937& random, size_t& count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  Run(seed);
  ++count;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> input = seed;
    if (!input.empty()) {
      input.resize(random() % (input.size() + 1));
    }
    for (size_t flips = random() % 8; flips > 0 && !input.empty(); --flips) {
      input[random() % input.size()] = static_cast<std::uint8_t>(random());
    }
    Run(input);
    ++count;
  }
}
}  // namespace

int main(int argc, char** argv) {
  std::mt19937 random(12345);
  size_t count = 0;
  Run({});
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) {
          Replay(entry.path(), random, count);
        }
      }
    } else if (std::filesystem::is_regular_file(path)) {
      Replay(path, random, count);
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
