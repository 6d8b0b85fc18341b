// Assetto Corsa EVO hot paths, each next to a reference measured in the same run:
// - acevo_stable_snapshot of the kit's pages against plain copies of the same 800 + 2 × 4900 +
//   208 bytes into fresh buffers; "ratio" = snapshot / copies.
// - the capture thread's CPU share while the kit's game (another process) publishes at 120 Hz to
//   one subscriber; "cpu_percent" (goal: under 5 % of one core) and "ratio" = share / 5 %.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_adapter.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_pages.hpp"
#include "test_kit/ac_evo/acevo_game.hpp"
#include "test_kit/await.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::acevo;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using test_kit::await;

// Hosts the game's pages in this process under a unique name and times both sides inside every
// iteration, so a machine that slows down midway weighs on snapshot and copies alike.
void BM_AcEvoStableSnapshotVsMemcpy(benchmark::State& state) {
  kit::AcEvoScript script;
  script.names = kit::AcEvoNames::with_prefix(test_kit::unique_name("pfBenchAcEvo") + "_");
  auto game = kit::AcEvoGame::create(script);
  auto physics = platform::open_readonly(script.names.physics, kit::kPhysicsSize);
  auto graphics = platform::open_readonly(script.names.graphics, kit::kGraphicsSize);
  auto statics = platform::open_readonly(script.names.statics, kit::kStaticSize);
  // Must come before the views are built, since they dereference all three mappings.
  if (!game || !physics || !graphics || !statics) {
    state.SkipWithError("shared memory unavailable");
    return;
  }
  // Read through the mappings, as the capture thread does.
  const sim_bridge::acevo::AcEvoPageViews views{
      {*physics, physics->size()}, {*graphics, graphics->size()}, {*statics, statics->size()}};
  // Totals over all iterations; both sides run equally often, so the iteration count cancels out
  // of the ratio.
  Clock::duration snap{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto snapshot = sim_bridge::acevo::acevo_stable_snapshot(views);
    benchmark::DoNotOptimize(snapshot);
    const auto t1 = Clock::now();
    // Allocating and zero-filling these vectors falls inside the timed span, while freeing them
    // and the snapshot comes after t2. Graphics is copied twice, which makes 800 + 2 × 4900 + 208
    // = 10,808 bytes.
    std::vector<std::byte> g1(views.graphics.size()), p(views.physics.size()),
        g2(views.graphics.size()), s(views.statics.size());
    std::memcpy(g1.data(), views.graphics.bytes.data(), g1.size());
    std::memcpy(p.data(), views.physics.bytes.data(), p.size());
    std::memcpy(g2.data(), views.graphics.bytes.data(), g2.size());
    std::memcpy(s.data(), views.statics.bytes.data(), s.size());
    // Nothing reads the buffers afterwards, so without these calls and the clobber the compiler
    // could drop the copies and leave nothing to compare with.
    benchmark::DoNotOptimize(g1.data());
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(g2.data());
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    snap += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] = seconds(snap) / seconds(plain);
}
BENCHMARK(BM_AcEvoStableSnapshotVsMemcpy);

using pf_bench::process_cpu_seconds;

// Compares CPU time with wall time while the main thread sleeps. The drain thread's work counts
// towards the share; the game's does not, because it runs in its own process.
void BM_AcEvoCaptureCpuAt120Hz(benchmark::State& state) {
  kit::AcEvoSimOptions options;
  // Game and adapter must be given the same prefix, or the adapter would look for pages under
  // other names.
  const std::string prefix = test_kit::unique_name("pfBenchAcEvoCpu") + "_";
  options.script.names = kit::AcEvoNames::with_prefix(prefix);
  options.script.rate_hz = 120.0;
  auto sim = kit::AcEvoSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  sim_bridge::AcEvoAdapterOptions adapter_options;
  adapter_options.names = sim_bridge::AcEvoPageNames::with_prefix(prefix);
  auto adapter = sim_bridge::make_ac_evo_adapter(adapter_options);
  // Subscribing before connecting has the receiver in place when frames start.
  auto receiver = await(adapter->subscribe_telemetry());
  if (!receiver || !await(adapter->connect())) {
    state.SkipWithError("could not connect");
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  // Consumes frames as a subscriber would. The 50 ms limit lets the loop notice `done` even when
  // no frame arrives.
  std::jthread drain([&] {
    while (!done.load()) {
      if (receiver->recv_for(std::chrono::milliseconds(50))) received.fetch_add(1);
    }
  });
  double cpu = 0.0, wall = 0.0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu += process_cpu_seconds() - c0;
    wall += seconds(Clock::now() - w0);
  }
  // Has to precede the join, which would otherwise wait forever. After the join the receiver is no
  // longer in use and the count is final.
  done.store(true);
  drain.join();
  (void)await(adapter->disconnect());
  // The game quits as a game does, taking its pages with it.
  (void)sim->quit();
  // For example, 0.1 s of CPU over 2 s of wall time is 5 %, which gives a ratio of 1.0, exactly
  // the goal.
  const double share = 100.0 * cpu / wall;
  state.counters["cpu_percent"] = share;
  state.counters["ratio"] = share / 5.0;
  state.counters["frames_per_s"] = static_cast<double>(received.load()) / wall;
}
// One iteration is one 2 s window; a fixed count keeps the library from choosing its own number of
// repeats.
BENCHMARK(BM_AcEvoCaptureCpuAt120Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
