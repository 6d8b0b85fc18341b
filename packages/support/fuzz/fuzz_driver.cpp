// Runs the fuzz target without libFuzzer: every seed of a corpus folder, then a fixed number of
// deterministic mutations of them. Usage: fuzz_driver <corpus-dir> <count> [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Feeds byte strings to the target in one process; its return value is ignored, so a failure shows
// only if the target ends the process. main holds the seeds in memory, runs them unchanged, then
// passes copies to mutate. One generator drives both seed choice and edits, so adding or
// reordering a draw changes the inputs that follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Some sit just past a limit: 1e400 overflows a double, 18446744073709551616 is one above the
// largest 64-bit unsigned value, and \xC3 and \xF0\x9F are UTF-8 sequences cut short.
const char* const kTokens[] = {"{",        "}",       "[",    "]",       ",",
                               ":",        "\"",      "\\",   "null",    "true",
                               "false",    "-",       "0",    "1e9",     ".5",
                               "e+",       "\\u",     "d83d", "\\ude00", "\xC3",
                               "\xF0\x9F", " ",       "\n",   "1e400",   "18446744073709551616",
                               "[[[[[[[[", "{\"id\":"};

std::string mutate(std::string s, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    // May equal the size, so inserts can append. Cases that need an existing byte wrap it: with 5
    // bytes, pos 5 becomes index 0.
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // insert a token
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3:  // truncate
        s.resize(pos);
        break;
      case 4:  // random byte
        s.insert(pos, 1, static_cast<char>(rng() % 256));
        break;
      default:  // duplicate a slice
        if (!s.empty()) {
          const std::size_t from = rng() % s.size();
          // substr clamps at the end and returns a separate string, so inserting into s is well
          // defined.
          s.insert(pos, s.substr(from, 1 + rng() % 16));
        }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus-dir> <count> [seed]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Keeps the modulo by seeds.size() below from dividing by zero.
  if (seeds.empty()) seeds.emplace_back("{}");
  const long count = std::strtol(argv[2], nullptr, 10);
  std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20261215);
  auto run = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& s : seeds) run(s);
  // Edits never accumulate across rounds, because mutate takes its string by value.
  for (long i = 0; i < count; ++i) run(mutate(seeds[rng() % seeds.size()], rng));
  std::printf("fuzz driver: %zu seeds, %ld mutations, no failure\n", seeds.size(), count);
  return 0;
}
