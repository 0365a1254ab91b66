// Runs a fuzz target without libFuzzer (a compiler without it): every seed once, then a bounded
// number of deterministic mutations of them.  Usage: <target> <corpus dir> [runs]
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds a fuzz target its inputs from a plain main: it loads the corpus directory into memory,
// runs each seed unchanged, then runs randomly edited copies. A target reports trouble by
// crashing, since its return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <corpus dir> [runs]\n", argv[0]);
    return 2;
  }
  // atol yields 0 for text that is not a number, in which case only the seeds run.
  const long runs = argc > 2 ? atol(argv[2]) : 1000;
  std::vector<std::vector<uint8_t>> seeds;
  if (DIR* dir = opendir(argv[1])) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(dir);
  }
  // Also catches a directory that could not be opened; going on would take a remainder by zero
  // when picking a seed.
  if (seeds.empty()) {
    fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 2;
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  // The fixed seed repeats the same number sequence on each run, but the inputs also depend on the
  // order in which readdir listed the files.
  std::mt19937 rng(20261227);
  for (long i = 0; i < runs; ++i) {
    std::vector<uint8_t> b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits && !b.empty(); ++k) {
      // For a one-byte input this gives 1, one past the end, hence the bounds checks below.
      // Truncation keeps at least that one byte.
      const size_t at = 1 + rng() % (b.size() > 1 ? b.size() - 1 : 1);  // the first byte (a target's path) stays
      switch (rng() % 4) {
        case 0: if (at < b.size()) b[at] = static_cast<uint8_t>(rng()); break;
        case 1: if (at < b.size()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(std::min(at, b.size())), static_cast<uint8_t>(rng())); break;
        default: b.resize(std::min(b.size(), at)); break;
      }
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  printf("%zu seeds and %ld mutations run\n", seeds.size(), runs);
  return 0;
}
