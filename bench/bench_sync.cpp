// Cloud sync: a 40-lap whole-session job (SyncSession) against the fake cloud on loopback, next to
// the sum of its requests sent bare to a loopback server that only answers ("vs_bare_requests":
// what binding, reading and packing the laps, the client and the fake cloud add); and the sync
// worker's CPU share with an empty queue over one second, next to the same second of the process
// without it ("idle_cpu_ms", "idle_wakeups" beside the reference's).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <activity_store/db/database.hpp>
#include <activity_store/plugin/state.hpp>
#include <activity_store/telemetry_file/container.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <pacefold/sync_manager/sync_execution.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <shell/builder.hpp>
#include <shell/coro.hpp>
#include <shell/headless.hpp>
#include <test_kit/fake_cloud.hpp>
#include <test_kit/temp_dir.hpp>
#include <thread>

#include "cpu_time.hpp"

namespace {

namespace as = activity_store;
// These two sizes set both the recorded session and the bare reference; 5,400 samples are 90 s at
// 60 Hz.
constexpr int kLaps = 40;
constexpr int kSamples = 5'400;

// Makes lap n as an oval of positions. Session time runs on from lap to lap: lap 1 covers 90 s to
// just under 180 s, where lap 2 begins. The same n gives the same samples, which lets the blobs
// and the lap files match.
std::vector<as::TelemetrySample> lap(int n) {
  std::vector<as::TelemetrySample> out(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    auto& s = out[static_cast<std::size_t>(i)];
    const double f = static_cast<double>(i) / kSamples;
    s.sessionTime = static_cast<float>(n * 90 + i / 60.0);
    s.trackPct = static_cast<float>(f);
    s.lap = n;
    s.worldX = static_cast<float>(900.0 * std::cos(6.283 * f));
    s.worldY = static_cast<float>(700.0 * std::sin(6.283 * f));
    s.speedKmh = static_cast<std::uint16_t>(150 + i % 100);
  }
  return out;
}

// Holds both servers, the headless app and the store. Members are built in the order they are
// declared, and root is made from dir, so dir must stay above it.
struct Fixture {
  test_kit::TempDir dir{"pf-bench-sync"};
  test_kit::FakeCloud cloud{test_kit::FakeCloudOptions{.record_requests = false}};
  std::optional<shell::App> app;
  std::optional<as::Database> db;
  std::filesystem::path root = dir.path() / "telemetry";
  std::vector<std::string> blobs;
  httplib::Server bare;
  std::thread bare_thread;
  // Mean time of one round of 43 bare requests, the divisor of "vs_bare_requests".
  double bare_seconds = 0;

  Fixture() {
    as::DbOpenOptions options;
    // The callback captures a copy of the path, so it does not depend on this object.
    auto r = root;
    options.telemetry.root = [r]() -> std::expected<std::filesystem::path, as::StoreError> {
      return r;
    };
    db.emplace(*as::open_activity_db_at(dir.path() / "activities.db", as::ActivitySource::Hangar,
                                        options));
    pacefold::CloudSettings settings;
    settings.origin = cloud.origin();
    shell::Builder b;
    b.manage<pacefold::AuthState>(settings);
    b.engine(std::make_shared<shell::HeadlessEngine>());
    b.runtime({.threads = 2});
    // The app is held in an optional because it can be built only here, after the builder has its
    // state, engine and runtime.
    app.emplace(std::move(*b.build()));
    auto h = app->handle();
    h.try_state<pacefold::AuthState>()->set_api_base(cloud.origin());
    h.try_state<pacefold::AuthState>()->set_token(cloud.token());
    auto plugin = std::make_shared<as::ActivityStorePlugin>();
    // The plugin receives its own Database made from db, and db stays usable for add_session. The
    // store is filled before the plugin is managed, so whoever finds the plugin there finds it
    // filled.
    plugin->store->fill(std::make_shared<as::Database>(*db));
    h.manage_shared(plugin);
    // Packed once up front, so the bare rounds send ready bytes and their time holds no packing.
    for (int n = 1; n <= kLaps; ++n) blobs.push_back(pacefold::pack_telemetry_blob(lap(n)));

    // The same requests bare: a create, 40 blobs, one batch and one update.
    bare.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      // Each POST gets this one answer, whatever its path or body, so the server's own work stays
      // small.
      res.set_content(R"({"result":{"data":{"json":{"id":"0123456789abcdef","url":"u"}}}})",
                      "application/json");
    });
    // Binding happens on this thread and the accept loop on the other, so the port is known to the
    // client without waiting.
    const int port = bare.bind_to_any_port("127.0.0.1");
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
    httplib::Client c("127.0.0.1", port);
    // The requests of a round can share one connection instead of paying for a new one each time.
    c.set_keep_alive(true);
    const std::string small(600, 'x');
    // 300 bytes a lap, 12,000 in all.
    const std::string batch(kLaps * 300, 'x');
    auto once = [&] {
      c.Post("/create", small, "application/json");
      for (const auto& blob : blobs) c.Post("/upload", blob, "application/octet-stream");
      c.Post("/batch", batch, "application/json");
      c.Post("/update", small, "application/json");
    };
    // An untimed first round opens the connection and warms both sides before the clock starts.
    once();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) once();
    // The five timed rounds are averaged into the time of one.
    bare_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }

  // A fresh recorded session of 40 laps with their lap files.
  std::string add_session(int k) {
    // The id comes from k alone, so each call needs a new k to get a fresh session; a repeated k
    // would reuse the same rows and files.
    const std::string id = "bench-" + std::to_string(k);
    as::RaceSession s;
    s.id = id;
    s.sim = as::Simulator::LeMansUltimate;
    s.trackName = "Pacefold Ring";
    s.sessionType = "race";
    s.startedAt = "2024-05-01T12:00:00Z";
    s.endedAt = "2024-05-01T13:00:00Z";
    (void)db->upsert_session(s);
    std::filesystem::create_directories(root / id);
    // Numbering starts at 1, as it does for the blobs, so the job's laps carry the same samples as
    // the bare uploads.
    for (int n = 1; n <= kLaps; ++n) {
      as::LapTime l;
      l.id = id + "_" + std::to_string(n);
      l.sessionId = id;
      l.lapNumber = n;
      l.lapTime = 90.0;
      (void)db->upsert_lap(l);
      (void)as::write_telemetry_file(*as::lap_file_path(root, id, n), lap(n), 60);
    }
    return id;
  }

  // Runs one job on the app's runtime and blocks the caller until it ends; true means the job
  // returned a value rather than an error.
  bool run(const std::string& id) {
    auto h = app->handle();
    std::promise<bool> done;
    auto result = done.get_future();
    const std::string token = cloud.token();
    const std::string base = cloud.origin();
    // A named job: GCC 12 destroys a temporary argument of a co_await twice.
    const pacefold::sync::SyncJob job = pacefold::sync::SyncSession{id};
    // The lambda captures by reference, and the wait on the future below keeps those locals alive
    // while the coroutine uses them.
    shell::co_spawn(h.runtime(), [&]() -> asio::awaitable<void> {
      auto r = co_await pacefold::sync::execute_sync_job(h, token, base, job);
      done.set_value(r.has_value());
    });
    return result.get();
  }
};

// Built on the first call, which comes before the timed loop, so set-up and the bare rounds are
// not part of a result.
Fixture& fixture() {
  static Fixture* f = new Fixture;  // lives for the process: the servers' threads may still run
  return *f;
}

void BM_WholeSession40LapsToFakeCloud(benchmark::State& state) {
  auto& fx = fixture();
  int k = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Recording the session is kept out of both clocks: the library's is paused and the local one
    // starts later.
    const std::string id = fx.add_session(k++);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!fx.run(id)) std::abort();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_job = seconds / static_cast<double>(state.iterations());
  state.counters["bare_requests_ms"] = fx.bare_seconds * 1e3;
  // A job of 120 ms against 80 ms of bare requests gives 1.5.
  state.counters["vs_bare_requests"] = per_job / fx.bare_seconds;
}
BENCHMARK(BM_WholeSession40LapsToFakeCloud)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleWorkerCpu(benchmark::State& state) {
  auto& fx = fixture();
  // Reads process-wide counters around one second of sleep. They include the servers' threads, the
  // app's runtime and this thread's own sleep, which is why a reference is needed.
  auto measure = [] {
    const double cpu0 = pf_bench::process_cpu_seconds();
    const double sleeps0 = pf_bench::process_sleeps();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return std::pair{pf_bench::process_cpu_seconds() - cpu0, pf_bench::process_sleeps() - sleeps0};
  };
  // Must be taken before the sync manager starts, because nothing here stops it again.
  const auto reference = measure();
  pacefold::sync::start_sync_manager(fx.app->handle());
  std::pair<double, double> idle{};
  for (auto _ : state) idle = measure();
  state.counters["idle_cpu_ms"] = idle.first * 1e3;
  state.counters["idle_wakeups"] = idle.second;
  state.counters["ref_cpu_ms"] = reference.first * 1e3;
  state.counters["ref_wakeups"] = reference.second;
}
// Benchmarks run in the order they are registered unless told otherwise, so the worker started
// here is not yet running during the whole-session benchmark. A second iteration would only
// overwrite the first one's reading.
BENCHMARK(BM_IdleWorkerCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
