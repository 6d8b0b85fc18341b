// The Le Mans Ultimate snapshot copy (lock, fresh buffer, copy, release) next to a plain memcpy of
// the same bytes into a fresh buffer, interleaved in one run, for a build where Google Benchmark is
// not at hand (Windows under Wine). Prints both means and "ratio" = snapshot / memcpy.
// Usage: lmu_snapshot_ratio [iterations]   (default 5000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::lmu;
namespace lmu = sim_bridge::lmu;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  if (iterations <= 0) {
    std::fprintf(stderr, "usage: lmu_snapshot_ratio [iterations]\n");
    return 2;
  }
  kit::LmuScript script;
  const std::string prefix = test_kit::unique_name("pfBenchLmu") + "_";
  script.names = kit::LmuObjectNames::with_prefix(prefix);
  auto game = kit::LmuGame::create(script);
  auto objects = lmu::lmu_open_shared_objects(lmu::LmuObjectNames::with_prefix(prefix));
  if (!game || !objects) {
    std::fprintf(stderr, "lmu_snapshot_ratio: shared memory unavailable\n");
    return 1;
  }
  volatile unsigned char sink = 0;
  Clock::duration snap{}, plain{};
  // A warm-up round of each, so that the first page faults of the mapping count in neither.
  for (long i = -100; i < iterations; ++i) {
    const auto t0 = Clock::now();
    auto copy = lmu::lmu_copy_snapshot(*objects);
    if (!copy) {
      std::fprintf(stderr, "lmu_snapshot_ratio: %s\n", copy.error().c_str());
      return 1;
    }
    sink = sink ^ reinterpret_cast<const unsigned char*>(copy->get())[i & 1023];
    const auto t1 = Clock::now();
    auto buffer = std::make_shared_for_overwrite<lmu::LmuData>();
    std::memcpy(static_cast<void*>(buffer.get()), objects->data.data(), lmu::kSnapshotSize);
    sink = sink ^ reinterpret_cast<const unsigned char*>(buffer.get())[i & 1023];
    const auto t2 = Clock::now();
    if (i >= 0) {
      snap += t1 - t0;
      plain += t2 - t1;
    }
  }
  const double n = static_cast<double>(iterations);
  std::printf(
      "lmu_copy_snapshot %.2f us  memcpy %.2f us  (%zu bytes, %ld iterations)  ratio %.3f\n",
      microseconds(snap) / n, microseconds(plain) / n, lmu::kSnapshotSize, iterations,
      microseconds(snap) / microseconds(plain));
  return 0;
}
