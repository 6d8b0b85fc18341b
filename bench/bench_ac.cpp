// Assetto Corsa hot paths, each next to a reference measured in the same run:
// - ac_build_frame of a snapshot against plain copies of the pages it reads (800 + 1500 bytes);
//   "ratio" = frame build / copies.
// - taking a changed graphics page (copy and conversion) against a plain 1500-byte copy.
// - the update task's CPU share while the kit's game (another process) writes its pages at
//   333 Hz, as the game's physics does: "cpu_percent" (goal: under 1 % of one core) and
//   "ratio" = share / 1 %; "bare_timer_percent" is a bare timer loop on the same runtime waking
//   as often as the task publishes (every 16 ms), the least any reader at that rate costs, and
//   "vs_bare" = share / that.
#include <benchmark/benchmark.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_adapter.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_translate.hpp"
#include "test_kit/assetto_corsa/ac_game.hpp"
#include "test_kit/runtime.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::ac;
namespace ac = sim_bridge::ac;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

kit::AcImage scripted_image() {
  kit::AcSession session({});
  for (int i = 0; i < 500; ++i) session.step(1.0 / 120.0);
  kit::AcImage image;
  session.write(image);
  return image;
}

void BM_AcFrameBuildVsPageCopy(benchmark::State& state) {
  const auto image = scripted_image();
  using Page = kit::AcImage::Page;
  std::vector<std::byte> physics(800), graphics(1500);
  std::memcpy(physics.data(), image.page(Page::physics).data(), image.page(Page::physics).size());
  std::memcpy(graphics.data(), image.page(Page::graphics).data(),
              image.page(Page::graphics).size());
  const ac::AcSnapshot snap{
      std::make_shared<const ac::AcStatic>(ac::AcStatic::from_raw(image.page(Page::statics))),
      std::make_shared<const ac::AcPhysics>(ac::AcPhysics::from_raw(physics)),
      std::make_shared<const ac::AcGraphics>(ac::AcGraphics::from_raw(graphics))};
  Clock::duration build{}, copy{};
  std::vector<std::byte> p(800), g(1500);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      auto frame = ac::ac_build_frame(snap);
      benchmark::DoNotOptimize(frame);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      std::memcpy(p.data(), physics.data(), p.size());
      std::memcpy(g.data(), graphics.data(), g.size());
      benchmark::DoNotOptimize(p.data());
      benchmark::DoNotOptimize(g.data());
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    build += t1 - t0;
    copy += t2 - t1;
  }
  state.counters["ratio"] = seconds(build) / seconds(copy);
}
BENCHMARK(BM_AcFrameBuildVsPageCopy);

void BM_AcGraphicsConversionVsCopy(benchmark::State& state) {
  const auto image = scripted_image();
  const auto& page = image.page(kit::AcImage::Page::graphics);
  Clock::duration convert{}, copy{};
  std::vector<std::byte> g(1500);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto record = std::make_shared<const ac::AcGraphics>(ac::AcGraphics::from_raw(page));
    benchmark::DoNotOptimize(record);
    const auto t1 = Clock::now();
    std::memcpy(g.data(), page.data(), page.size());
    benchmark::DoNotOptimize(g.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    convert += t1 - t0;
    copy += t2 - t1;
  }
  state.counters["ratio"] = seconds(convert) / seconds(copy);
}
BENCHMARK(BM_AcGraphicsConversionVsCopy);

asio::awaitable<void> bare_poll(std::atomic<bool>& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.load()) {
    timer.expires_after(std::chrono::milliseconds(16));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

double cpu_share_over(std::chrono::seconds span) {
  const double c0 = pf_bench::process_cpu_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(span);
  return 100.0 * (pf_bench::process_cpu_seconds() - c0) / seconds(Clock::now() - w0);
}

void BM_AcUpdateTaskCpuWhileTheGameRuns(benchmark::State& state) {
  kit::AcSimOptions options;
  const std::string prefix = test_kit::unique_name("pfBenchAc") + "_";
  options.script.names = kit::AcNames::with_prefix(prefix);
  options.script.rate_hz = 333.0;
  auto sim = kit::AcSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  test_kit::Runtime rt;
  sim_bridge::AcAdapterOptions adapter_options;
  adapter_options.names = ac::AcPageNames::with_prefix(prefix);
  ac::AcDiscovery none;
  none.use_registry = false;
  adapter_options.discovery = none;
  auto adapter = sim_bridge::make_ac_adapter(adapter_options);
  if (!rt.await(adapter->connect())) {
    state.SkipWithError("could not connect");
    return;
  }
  double share = 0.0, bare = 0.0;
  for (auto _ : state) {
    share = cpu_share_over(std::chrono::seconds(3));
    (void)rt.await(adapter->disconnect());
    std::atomic<bool> stop{false};
    asio::co_spawn(rt.io(), bare_poll(stop), asio::detached);
    bare = cpu_share_over(std::chrono::seconds(3));
    stop.store(true);
  }
  (void)sim->quit();
  state.counters["cpu_percent"] = share;
  state.counters["bare_timer_percent"] = bare;
  state.counters["vs_bare"] = share / bare;
  state.counters["ratio"] = share / 1.0;
}
BENCHMARK(BM_AcUpdateTaskCpuWhileTheGameRuns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
