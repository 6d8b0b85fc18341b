// The bridge's two hot paths, each next to a reference measured in the same run.
//
// BM_AutoConnectPassNothingRunning: one SimProvider::auto_connect pass over a process list of 500
// entries with no simulator among them. Counter "vs_detection" = pass / detection alone over the
// same names: what the reuse pass and the choice add on top of the name scan.
//
// BM_GetTelemetryConcurrent: 100 get_telemetry calls at once through the plug-in on a fake adapter
// whose read takes 2 ms. Counter "vs_one_caller" = time for 100 / time for 1; readers share the
// locks, so it stays near 1 (100 if they serialised). "max_in_adapter" is how many reads the
// adapter saw at the same time.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <latch>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <sim_bridge/adapters/rfactor2/rf2_adapter.hpp>
#include <sim_bridge/adapters/standins/standin_adapters.hpp>
#include <sim_bridge/plugin/sim_bridge_plugin.hpp>
#include <string>
#include <support/log.hpp>
#include <vector>

#include "../packages/sim-bridge/tests/provider/fake_adapter.hpp"
#include "../packages/sim-bridge/tests/provider/fake_lister.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sim_bridge;

// The static's initialiser runs on the first call alone, so each benchmark can call this without
// setting up the logger twice.
void quiet_logs() {
  static bool once = [] {
    support::log::Options options;
    options.filter = "warn";
    options.console = false;
    support::log::init(options);
    return true;
  }();
  (void)once;
}

std::vector<std::string> idle_processes(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("Service Host " + std::to_string(i) + ".exe");
  return names;
}

// Setup stays outside the loop. Inside it, one iteration runs the pass and then the bare
// detection, so the time the library itself reports covers both, and the counters are built from
// separate clock readings.
void BM_AutoConnectPassNothingRunning(benchmark::State& state) {
  quiet_logs();
  const auto names = idle_processes(500);
  // The environment holds a pointer to the lister, so it has to outlive the provider and the
  // detection calls below.
  testing::NamesLister lister(names);
  auto probe = [](std::string_view) { return false; };
  SimProvider provider(DetectionEnv{&lister, probe});
  provider.register_iracing(make_iracing_adapter());
  provider.register_adapter(standins::make_le_mans_ultimate());
  provider.register_adapter(standins::make_assetto_corsa_evo());
  provider.register_adapter(standins::make_forza_horizon_6(5300));
  provider.register_adapter(SharedAdapter::adopt(make_rfactor2_adapter()));
  provider.register_adapter(standins::make_assetto_corsa());
  auto shared = Locked<SimProvider>::make(std::move(provider));

  asio::io_context io;
  // Runs one pass to completion on this thread: the coroutine is queued on io, run() drives it
  // until no work is left, and the future is then ready for get().
  auto pass = [&] {
    auto result = asio::co_spawn(
        io,
        [&]() -> BridgeTask<SimConnection> {
          // The guard lives in the coroutine frame, so it is held until auto_connect has finished.
          auto guard = co_await shared.write();
          co_return co_await guard->auto_connect(kAutoDetectSimulators);
        },
        asio::use_future);
    // A run() that ran out of work leaves the context stopped. Without the restart, the next run()
    // would return at once and get() would wait forever.
    io.restart();
    io.run();
    return result.get();
  };

  Clock::duration passes{}, detections{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = pass();
    const auto t1 = Clock::now();
    auto detected = detect_running_sims_now(DetectionEnv{&lister, probe});
    const auto t2 = Clock::now();
    // Finding no simulator is the expected outcome, so a pass that yields a connection, a
    // detection that fails and a non-empty detection list all void the run. Leaving here also
    // keeps this iteration out of the totals.
    if (result.has_value() || !detected || !detected->empty()) {
      state.SkipWithError("a simulator was found among idle processes");
      break;
    }
    benchmark::DoNotOptimize(result);
    passes += t1 - t0;
    detections += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_us"] = std::chrono::duration<double, std::micro>(passes).count() / n;
  state.counters["detection_us"] =
      std::chrono::duration<double, std::micro>(detections).count() / n;
  // Totals suffice because both cover the same iterations: 600 us of passes over 500 us of
  // detection gives 1.2. The floor of one tick avoids dividing by zero.
  state.counters["vs_detection"] = static_cast<double>(passes.count()) /
                                   static_cast<double>(std::max<Clock::rep>(detections.count(), 1));
}
BENCHMARK(BM_AutoConnectPassNothingRunning)->Unit(benchmark::kMicrosecond);

struct TelemetryApp {
  // A failed build returns early with app empty and ok false, which the benchmark checks before
  // its first burst.
  TelemetryApp() {
    quiet_logs();
    auto script = testing::fake_script(Simulator::LeMansUltimate, "LMU (native shared memory)");
    script.data_delay = std::chrono::milliseconds(2);
    script.data_error.reset();
    auto lmu = make_shared_adapter<testing::FakeAdapter>(script);
    // Keeps a handle on the fake's counters before the adapter goes to the plug-in, so they can be
    // read after the bursts.
    counters = lmu.try_read().value()->counters();
    AdapterFactories f = default_adapter_factories();
    f.le_mans_ultimate = [lmu] { return SharedAdapter(lmu); };
    SimBridgePluginOptions options;
    options.adapters = f;
    auto built = shell::Builder()
                     .plugin(sim_bridge_plugin(options))
                     .capability({.identifier = "app-windows",
                                  .windows = {"main"},
                                  .permissions = {"sim-bridge:default"}})
                     .runtime({.threads = 4})
                     .build();
    if (!built) return;
    app.emplace(std::move(*built));
    // Connects first, and waits for the answer, so that the bursts find a connected simulator.
    auto status =
        shell::invoke_and_wait(app->handle(), "main", "plugin:sim-bridge|connect_sim",
                               *support::json::parse(R"({"simulator":"leMansUltimate"})"));
    ok = status.has_value();
  }
  ~TelemetryApp() {
    if (app) app->shutdown();
  }

  // Issues `callers` calls at once and waits for every answer.
  Clock::duration burst(int callers) {
    // The callbacks refer to these locals, so burst must not return before the last answer. Each
    // callback counts down on failure too, or the wait would never end.
    std::latch answered(callers);
    std::atomic<int> failures{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < callers; ++i) {
      app->handle().invoke("main", "plugin:sim-bridge|get_telemetry", shell::no_args(),
                           [&](shell::InvokeResult r) {
                             // Counted before the latch is released, so the check after the wait
                             // sees each failure.
                             if (!r) ++failures;
                             answered.count_down();
                           });
    }
    answered.wait();
    // Only ever cleared here, so one failed burst still shows after the whole loop.
    if (failures > 0) ok = false;
    return Clock::now() - t0;
  }

  std::optional<shell::App> app;
  std::shared_ptr<testing::FakeCounters> counters;
  bool ok = false;
};

void BM_GetTelemetryConcurrent(benchmark::State& state) {
  TelemetryApp bridge;
  if (!bridge.ok) {
    state.SkipWithError("bridge did not start");
    return;
  }
  Clock::duration one{}, hundred{};
  for (auto _ : state) {
    // The two burst sizes alternate, so a slow spell on the machine touches both sides of the
    // ratio.
    one += bridge.burst(1);
    hundred += bridge.burst(100);
  }
  if (!bridge.ok) state.SkipWithError("a get_telemetry call failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["one_caller_ms"] = std::chrono::duration<double, std::milli>(one).count() / n;
  state.counters["hundred_callers_ms"] =
      std::chrono::duration<double, std::milli>(hundred).count() / n;
  // With 2.5 ms for one caller and 3 ms for a hundred, this gives 1.2.
  state.counters["vs_one_caller"] = static_cast<double>(hundred.count()) /
                                    static_cast<double>(std::max<Clock::rep>(one.count(), 1));
  state.counters["max_in_adapter"] = bridge.counters->max_concurrent.load();
}
// The fixed count means 20 x (1 + 100) = 2,020 telemetry calls per run.
BENCHMARK(BM_GetTelemetryConcurrent)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
