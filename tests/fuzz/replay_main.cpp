// Runs the fuzz entry over every file of the folders given on the command
// line (the seed corpus), without libFuzzer, so the ordinary test run checks it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream f(entry.path(), std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // Every prefix too: cut-off documents are the common malformed input.
      for (std::size_t n = 0; n <= data.size(); ++n)
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), n);
      ++files;
    }
  }
  if (files == 0) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  return 0;
}
