// rFactor 2 hot paths, each next to a reference measured in the same run:
// - the telemetry buffer's copy (241,680 bytes, counters judged in the copy) against a plain
//   memcpy of the same bytes; "ratio" = copy / memcpy. "decode_ratio" adds the decoding of the
//   copy's cars.
// - a frame built from a snapshot of the kit's five-car session against copying an already built
//   frame; "ratio" = build / copy.
// - the update task's CPU share while the kit's game (another process) writes at 100 Hz;
//   "cpu_percent" (goal: under 1 % of one core), "ratio" = share / 1 % and the wake-ups a second.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_adapter.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_translate.hpp"
#include "support/log.hpp"
#include "test_kit/rfactor2/rf2_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::rf2;
namespace rf2 = sim_bridge::rf2;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Rf2TelemetryCopyVsMemcpy(benchmark::State& state) {
  kit::Rf2Script script;
  // The game creates its buffers under these names and the view below opens the telemetry one
  // through the same script, so both sides meet on one mapping.
  script.names = kit::Rf2Names::with_suffix(test_kit::unique_name("pfBenchRf2"));
  auto game = kit::Rf2Game::create(script);
  auto view = platform::open_readonly(script.names.name(kit::Buffer::telemetry),
                                      rf2::telemetry::kMappedSize);
  if (!game || !view) {
    state.SkipWithError("shared memory unavailable");
    return;
  }
  // Both targets are allocated and zero-filled before the loop, so neither timed copy pays for
  // allocation or for first touching its pages.
  std::vector<std::byte> copy(rf2::telemetry::kMappedSize), plain(rf2::telemetry::kMappedSize);
  Clock::duration copying{}, decoding{}, memcpying{};
  for (auto _ : state) {
    // Four clock readings split a pass into three spans, which keeps decoding out of "ratio". With
    // 30 us of copying, 10 us of decoding and 20 us of memcpy, "ratio" is 1.5 and "decode_ratio"
    // is 2.0.
    const auto t0 = Clock::now();
    // An error counts as an incomplete copy. The flag is only kept alive for the optimizer; an
    // incomplete copy is timed and decoded like a complete one.
    const bool complete = rf2::rf2_copy_complete(*view, copy).value_or(false);
    benchmark::DoNotOptimize(complete);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    auto decoded = rf2::rf2_decode_telemetry(copy);
    benchmark::DoNotOptimize(decoded);
    const auto t2 = Clock::now();
    std::memcpy(plain.data(), view->data(), plain.size());
    // Nothing reads `plain`, so the compiler could drop the memcpy. Handing out its pointer and
    // then clobbering memory forces the bytes to be written before t3.
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    copying += t1 - t0;
    decoding += t2 - t1;
    memcpying += t3 - t2;
  }
  // The sums are divided, not the single passes, so one unusually short memcpy cannot dominate the
  // result.
  state.counters["ratio"] = seconds(copying) / seconds(memcpying);
  state.counters["decode_ratio"] = seconds(copying + decoding) / seconds(memcpying);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(rf2::telemetry::kMappedSize));
}
BENCHMARK(BM_Rf2TelemetryCopyVsMemcpy);

void BM_Rf2FrameBuild(benchmark::State& state) {
  kit::Rf2Script script;
  kit::Rf2Session session(script);
  for (int i = 0; i < 500; ++i) session.step();
  // Indexed by the numeric value of the buffer, so each value in kBuffers must stay below 8. A
  // slot without a buffer keeps size 0.
  std::array<std::size_t, 8> sizes{};
  for (kit::Buffer b : kit::kBuffers) sizes[std::size_t(b)] = kit::plugin_size(b);
  kit::Rf2Image image(sizes);
  session.write(image);
  // Only telemetry, scoring and extended are filled in below; the rest of the snapshot stays as
  // empty() leaves it.
  rf2::Rf2Snapshot snapshot = rf2::Rf2Snapshot::empty();
  snapshot.telemetry = std::make_shared<const rf2::Rf2TelemetryCopy>(
      rf2::rf2_decode_telemetry(image.bytes(kit::Buffer::telemetry)));
  snapshot.scoring = std::make_shared<const rf2::Rf2ScoringCopy>(
      rf2::rf2_decode_scoring(image.bytes(kit::Buffer::scoring)));
  snapshot.extended = std::make_shared<const rf2::Rf2ExtendedCopy>(
      rf2::rf2_decode_extended(image.bytes(kit::Buffer::extended)));
  const sim_bridge::TelemetryFrame built = rf2::rf2_build_frame(snapshot);
  Clock::duration building{}, copying{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // `frame` and `copy` are both destroyed at the end of the pass, after t2, so neither span
    // includes freeing its frame.
    auto frame = rf2::rf2_build_frame(snapshot);
    benchmark::DoNotOptimize(frame);
    const auto t1 = Clock::now();
    sim_bridge::TelemetryFrame copy = built;
    benchmark::DoNotOptimize(copy);
    const auto t2 = Clock::now();
    building += t1 - t0;
    copying += t2 - t1;
  }
  state.counters["ratio"] = seconds(building) / seconds(copying);
}
BENCHMARK(BM_Rf2FrameBuild);

using pf_bench::process_cpu_seconds;

void BM_Rf2UpdateTaskCpuAt100Hz(benchmark::State& state) {
  support::log::init({"warn", false, false});
  kit::Rf2SimOptions options;
  options.script.names = kit::Rf2Names::with_suffix(test_kit::unique_name("pfBenchRf2Cpu"));
  options.script.rate_hz = 100.0;
  auto sim = kit::Rf2SimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The work guard keeps run() from returning while nothing is queued. The jthread joins in its
  // destructor, so each return after this point must first reset the guard and stop the context,
  // or the join would wait forever.
  std::jthread runtime([&io] { io.run(); });
  sim_bridge::RFactor2AdapterOptions adapter_options;
  adapter_options.client.suffix = options.script.names.suffix;
  sim_bridge::RFactor2Adapter adapter(adapter_options);
  // get() blocks this thread while the runtime thread drives the coroutine; on the runtime thread
  // itself it would deadlock.
  auto connected = asio::co_spawn(io, adapter.connect(), asio::use_future).get();
  if (!connected) {
    state.SkipWithError("could not connect");
    work.reset();
    io.stop();
    return;
  }
  double cpu = 0.0, wall = 0.0, sleeps = 0.0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const double s0 = pf_bench::process_sleeps();
    const auto w0 = Clock::now();
    // This thread sleeps through the window, so it adds almost nothing to the process's CPU time.
    // Three seconds at 100 Hz cover about 300 game updates.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu += process_cpu_seconds() - c0;
    sleeps += pf_bench::process_sleeps() - s0;
    wall += seconds(Clock::now() - w0);
  }
  (void)asio::co_spawn(io, adapter.disconnect(), asio::use_future).get();
  // Disconnecting needs a running context, so the guard is released only after it has finished.
  work.reset();
  io.stop();
  (void)sim->quit();  // the game removes its buffers
  // 0.015 s of CPU over 3 s of wall time gives 0.5 percent, and a "ratio" of 0.5 against the goal.
  const double share = 100.0 * cpu / wall;
  state.counters["cpu_percent"] = share;
  state.counters["ratio"] = share / 1.0;
  state.counters["wakeups_per_s"] = sleeps / wall;
}
BENCHMARK(BM_Rf2UpdateTaskCpuAt100Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
