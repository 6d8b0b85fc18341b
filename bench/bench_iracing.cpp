// iRacing hot paths, each next to a reference measured in the same run:
// - get_telemetry on the adapter connected to the kit's game serving the real memory-map dump,
//   against a plain memcpy of one of its variable buffers (8,154 bytes); "ratio" = call / copy.
// - the standings of a 64-driver session built from one snapshot, against copying an already
//   built record; "ratio" = build / copy.
// - the updater's CPU share while the kit's game (another process) writes at 60 Hz;
//   "cpu_percent" (goal: under 1 % of one core), "ratio" = share / 1 % and the wake-ups a second.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/iracing/iracing_adapter.hpp"
#include "sim_bridge/adapters/iracing/iracing_translate.hpp"
#include "support/log.hpp"
#include "test_kit/iracing/iracing_game.hpp"
#include "test_kit/realdata.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::iracing;
namespace ir = sim_bridge::iracing;
namespace sb = sim_bridge;

// Returns fractional seconds, so dividing two totals gives a real ratio instead of a truncated
// tick count.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::filesystem::path kDump =
    test_kit::realdata_path("iracing/live-memory-map.bin", PF_REALDATA_DIR, PF_SOURCE_DIR);

// Both sides are timed by hand inside one iteration, so "ratio" comes from calling and copying
// alone; the time the library prints covers the two together.
void BM_IRacingGetTelemetryVsBufferCopy(benchmark::State& state) {
  support::log::init({"warn", false, false});
  kit::IRacingScript script;
  // The unique prefix separates these shared objects from other runs; the game, the view and the
  // adapter must all use the same names.
  script.names = kit::IRacingNames::with_prefix(test_kit::unique_name("pfBenchIr") + "_");
  script.source = kit::IRacingScript::Source::dump;
  script.file = kDump;
  auto game = kit::IRacingGame::create(script);
  if (!game) {
    state.SkipWithError(game.error().text.c_str());
    return;
  }
  (*game)->start();
  // A second view of the game's mapping, apart from the adapter's own, serves only as the source
  // of the reference copy. It can be opened only once the game has been created.
  auto view = platform::open_readonly(script.names.mapping);
  sb::IRacingAdapterOptions options;
  options.reader.mapping_name = script.names.mapping;
  options.reader.event_name = script.names.event;
  auto adapter = sb::make_iracing_adapter(options);
  asio::io_context io;
  // The guard is held until the function ends, so the timed calls do not include taking it.
  auto guard = adapter.try_write();
  // co_spawn only queues the connect. It runs inside io.run() on this thread, which returns once
  // no work is left, so the future is ready when get() is called.
  auto connected = asio::co_spawn(io, (*guard)->connect(), asio::use_future);
  io.run();
  if (!view || !connected.get()) {
    state.SkipWithError("could not connect");
    return;
  }
  // Running out of work left the context stopped. Without restart() the next run() would return at
  // once and the benchmark loop would not execute.
  io.restart();
  // The memcpy checks no bounds: the view must hold at least 1,138,800 + 8,154 = 1,146,954 bytes.
  const std::size_t offset = 1138800, length = 8154;
  std::vector<std::byte> plain(length);
  Clock::duration calling{}, copying{};
  // The loop sits in a coroutine because get_telemetry has to be awaited. Capturing locals by
  // reference works because io.run() below keeps this frame alive until the loop ends.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          const auto t0 = Clock::now();
          auto frame = co_await (*guard)->get_telemetry();
          benchmark::DoNotOptimize(frame);
          const auto t1 = Clock::now();
          std::memcpy(plain.data(), view->data() + offset, length);
          benchmark::DoNotOptimize(plain.data());
          // Makes the compiler treat the copied bytes as observed; otherwise it could drop a
          // memcpy whose result nobody reads.
          benchmark::ClobberMemory();
          const auto t2 = Clock::now();
          calling += t1 - t0;
          copying += t2 - t1;
        }
      },
      asio::detached);
  io.run();
  state.counters["ratio"] = seconds(calling) / seconds(copying);
  // The disconnect may be queued before restart(), which clears the stopped state but keeps queued
  // work.
  auto disconnected = asio::co_spawn(io, (*guard)->disconnect(), asio::use_future);
  io.restart();
  io.run();
  (void)disconnected.get();
  (*game)->quit();
}
BENCHMARK(BM_IRacingGetTelemetryVsBufferCopy);

// Needs no running game: a simulated session is written into an image in memory, and the snapshot
// is put together by hand from its header, variable table, YAML and data buffer.
void BM_IRacingStandings64Drivers(benchmark::State& state) {
  support::log::init({"warn", false, false});
  kit::IRacingScript script;
  script.drivers.clear();
  for (int i = 0; i < 64; ++i) {
    // Car numbers run from "1" to "64" and the last value from 90.0 to 96.3, so no two drivers are
    // alike.
    script.drivers.push_back(
        {"Driver " + std::to_string(i), std::to_string(i + 1), "Kestrel GT3", 90.0 + i * 0.1});
  }
  kit::IRacingSession session(script);
  // 6,000 steps of 1/60 s advance the session by 100 simulated seconds before its state is
  // captured.
  for (int i = 0; i < 6000; ++i) session.step(1.0 / 60.0);
  auto image = kit::IRacingImage::build(kit::iracing_scripted_vars(), 256 * 1024, 1);
  image.set_session_info(kit::iracing_scripted_yaml(script, 4));
  kit::VarBuffer buffer(image);
  session.write(buffer);
  auto snapshot = std::make_shared<ir::IRacingSimState>();
  snapshot->header = ir::IRacingHeader::copy_from(image.bytes().data());
  // The table starts at the offset given in the header and takes 144 bytes per variable: 10
  // variables would span 1,440 bytes.
  const auto table = std::span<const std::byte>(image.bytes())
                         .subspan(static_cast<std::size_t>(snapshot->header.var_header_offset()),
                                  static_cast<std::size_t>(snapshot->header.num_vars()) * 144);
  snapshot->var_headers = std::make_shared<const ir::VarMap>(
      ir::build_var_map(table, snapshot->header.num_vars(), snapshot->header.buf_len()));
  auto doc = ir::parse_session_yaml(image.session_info());
  if (!doc) {
    state.SkipWithError(doc.error().c_str());
    return;
  }
  snapshot->session_info = std::make_shared<const ir::YamlNode>(std::move(*doc));
  snapshot->data = buffer.data();
  ir::IRacingLiveState live;
  live.take(snapshot);
  const sb::Standings built = ir::iracing_build_standings(live, 1);
  // A session that lost drivers would be cheaper to build and would skew the ratio, so a wrong
  // count ends the run.
  if (built.drivers.size() != 64) {
    state.SkipWithError("the session does not hold 64 drivers");
    return;
  }
  Clock::duration building{}, copying{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto standings = ir::iracing_build_standings(live, 1);
    benchmark::DoNotOptimize(standings);
    const auto t1 = Clock::now();
    // Both records are destroyed at the end of the iteration, after t2, so freeing them counts in
    // neither total.
    sb::Standings copy = built;
    benchmark::DoNotOptimize(copy);
    const auto t2 = Clock::now();
    building += t1 - t0;
    copying += t2 - t1;
  }
  state.counters["ratio"] = seconds(building) / seconds(copying);
}
BENCHMARK(BM_IRacingStandings64Drivers);

using pf_bench::process_cpu_seconds;

// The game runs in its own process, so its CPU time stays out of the figures, which cover this
// whole process while the benchmark thread sleeps.
void BM_IRacingUpdaterCpuAt60Hz(benchmark::State& state) {
  support::log::init({"warn", false, false});
  kit::IRacingSimOptions options;
  options.script.names =
      kit::IRacingNames::with_prefix(test_kit::unique_name("pfBenchIrCpu") + "_");
  options.script.rate_hz = 60.0;
  auto sim = kit::IRacingSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  asio::io_context io;
  // Keeps io.run() from returning on the runtime thread while nothing is queued, as before the
  // first co_spawn.
  auto work = asio::make_work_guard(io);
  std::jthread runtime([&io] { io.run(); });
  sb::IRacingAdapterOptions adapter_options;
  adapter_options.reader.mapping_name = options.script.names.mapping;
  adapter_options.reader.event_name = options.script.names.event;
  auto adapter = sb::make_iracing_adapter(adapter_options);
  auto guard = adapter.try_write();
  auto connected = asio::co_spawn(io, (*guard)->connect(), asio::use_future).get();
  if (!connected) {
    state.SkipWithError("could not connect");
    // The jthread joins when it is destroyed, so every way out must first release the guard and
    // stop the context, or the join would wait forever.
    work.reset();
    io.stop();
    return;
  }
  double cpu = 0.0, wall = 0.0, sleeps = 0.0;
  for (auto _ : state) {
    // The counters are running totals, so each is read before and after the window. Three seconds
    // at 60 Hz span about 180 game writes.
    const double c0 = process_cpu_seconds();
    const double s0 = pf_bench::process_sleeps();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu += process_cpu_seconds() - c0;
    sleeps += pf_bench::process_sleeps() - s0;
    wall += seconds(Clock::now() - w0);
  }
  (void)asio::co_spawn(io, (*guard)->disconnect(), asio::use_future).get();
  work.reset();
  io.stop();
  (void)sim->quit();
  // For example, 0.015 s of CPU over 3 s of wall time is 0.5 %. Dividing by the 1 % goal leaves
  // the number unchanged, so "ratio" equals "cpu_percent".
  const double share = 100.0 * cpu / wall;
  state.counters["cpu_percent"] = share;
  state.counters["ratio"] = share / 1.0;
  state.counters["wakeups_per_s"] = sleeps / wall;
}
// One iteration is one three-second window; left to itself, the library would repeat a body that
// mostly sleeps many times to reach its minimum time.
BENCHMARK(BM_IRacingUpdaterCpuAt60Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
