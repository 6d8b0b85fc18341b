// The "activity-store" plug-in's heavy commands, each against a reference measured in the same
// run:
//  - activity_add_batch of 10,000 records through the window's dispatch reports "vs_direct", its
//    time over Database::add_activities_batch of the same records (argument decoding, the
//    shell's hop and the answer are the overhead);
//  - activity_read_telemetry_time_range over 40 laps of 5,400 samples (a window of 20 of them)
//    reports "vs_files", its time until the page's answer text is in hand over reading the 40
//    lap files alone; BM_TimeRange40LapsValue the same for a plain in-process reply, which gets
//    the text parsed into a value tree;
//  - the daemon relay reports "events_per_s" (frames from a local server relayed as shell events,
//    as fast as they come) and "headroom_vs_1000hz": how many times the daemon's 1,000 events per
//    second it sustains, so a value well above 1 means no backlog at that rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <platform/local_pipe.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <thread>

#include "activity_store/plugin/activity_store_plugin.hpp"
#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace activity_store;
using Clock = std::chrono::steady_clock;

// A private data folder and pipe folder for the whole run.
const fs::path& sandbox() {
  static const fs::path* dir = [] {
    auto* p =
        new fs::path(fs::temp_directory_path() / ("pf_bench_astore_" + std::to_string(::getpid())));
    fs::create_directories(*p / "data");
    fs::create_directories(*p / "run");
    fs::permissions(*p / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_DATA_HOME", (*p / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*p / "run").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(sandbox(), ec);
    });
    return p;
  }();
  return *dir;
}

struct BenchApp {
  std::optional<shell::App> app;
  explicit BenchApp(ActivityStorePluginOptions options) {
    sandbox();
    auto built = shell::Builder()
                     .plugin(activity_store_plugin(AppKind::Hangar, std::move(options)))
                     .capability({.identifier = "main",
                                  .windows = {"main"},
                                  .permissions = {"activity-store:default"}})
                     .build();
    if (built) app.emplace(std::move(*built));
  }
  ~BenchApp() {
    if (app) app->shutdown();
  }
  // As a page gets the answer: JSON text as it stands, or the compact text of a value.
  std::expected<std::string, std::string> call_text(std::string_view command, shell::Json args) {
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = promise->get_future();
    shell::TextReply reply;
    reply.text = [promise](std::string json) { promise->set_value(std::move(json)); };
    reply.value = [promise](shell::InvokeResult r) {
      if (r) {
        promise->set_value(support::json::to_json(*r));
      } else {
        promise->set_value(std::unexpected(shell::rejection_text(r.error())));
      }
    };
    app->handle().invoke("main", "plugin:activity-store|" + std::string(command), std::move(args),
                         reply);
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      return std::unexpected(std::string("timed out"));
    }
    return future.get();
  }
  shell::InvokeResult call(std::string_view command, shell::Json args) {
    return shell::invoke_and_wait(app->handle(), "main",
                                  "plugin:activity-store|" + std::string(command), std::move(args),
                                  std::chrono::seconds(120));
  }
};

ActivityStorePluginOptions quiet_options() {
  ActivityStorePluginOptions options;
  options.start_daemon_client = false;
  return options;
}

shell::Json parse(const std::string& text) { return support::json::parse(text).value(); }

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<RaceActivityRecord> activities(const std::string& session, int offset, int n) {
  std::vector<RaceActivityRecord> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& r = out[static_cast<std::size_t>(i)];
    r.id = session + "-" + std::to_string(offset + i);
    r.sessionId = session;
    r.category = i % 3 == 0 ? "incident" : "position";
    r.activityType = "contact";
    r.timestamp = 1'765'800'000'000 + i;
    r.sessionTime = i * 0.25;
    r.lap = i / 100;
    r.trackPosition = 0.5;
    r.description = "Contact with car " + std::to_string(i % 40);
    r.importance = i % 5;
    r.involvesPlayer = i % 2 == 0;
    r.data = R"({"car":12,"speed":181.5})";
  }
  return out;
}

void BM_AddBatch10k(benchmark::State& state) {
  BenchApp bench(quiet_options());
  auto db = get_store(bench.app->handle().state<ActivityStorePlugin>()->get()).value();
  const std::string session = "bench-batch";
  RaceSession s;
  s.id = session;
  s.trackName = "Spa";
  s.sessionType = "race";
  s.startedAt = "2026-12-15T20:00:00Z";
  (void)db.upsert_session(s);
  int round = 0;
  double direct = 0, command = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto records = activities(session, round * 20'000, 10'000);
    auto other = activities(session, round * 20'000 + 10'000, 10'000);
    shell::Json args = shell::Json::object();
    args.set("activities", parse(support::json::to_json(other)));
    ++round;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!db.add_activities_batch(records)) state.SkipWithError("direct batch failed");
    const auto t1 = Clock::now();
    if (!bench.call("activity_add_batch", std::move(args))) state.SkipWithError("command failed");
    const auto t2 = Clock::now();
    direct += seconds_of(t1 - t0);
    command += seconds_of(t2 - t1);
  }
  state.counters["vs_direct"] = direct > 0 ? command / direct : 0;
  state.counters["records_per_s"] = command > 0 ? 10'000.0 * state.iterations() / command : 0;
}
BENCHMARK(BM_AddBatch10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The session of 40 laps, written once for the time-window runs.
struct RangeSession {
  BenchApp bench{quiet_options()};
  std::vector<fs::path> files;
  shell::Json args = parse(R"({"sessionId":"bench-range","startTime":0,"endTime":1800})");

  RangeSession() {
    const fs::path folder = telemetry_root().value() / "bench-range";
    fs::create_directories(folder);
    for (int lap = 1; lap <= 40; ++lap) {
      std::vector<TelemetrySample> samples(5'400);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        auto& s = samples[i];
        s.sessionTime = static_cast<float>((lap - 1) * 90.0 + static_cast<double>(i) / 60.0);
        s.trackPct = static_cast<float>(i) / 5'400.0f;
        s.lap = static_cast<std::uint16_t>(lap);
        s.speedKmh = static_cast<std::uint16_t>(150 + (i % 100));
        s.throttle = static_cast<std::uint8_t>(i % 255);
      }
      files.push_back(folder / lap_file_name(lap));
      (void)write_telemetry_file(files.back(), samples, 60);
    }
  }
  // The reference: reading and decoding every lap file, nothing else.
  double read_files() const {
    const auto t0 = Clock::now();
    std::size_t n = 0;
    for (const auto& f : files) n += read_telemetry_file(f).value().size();
    benchmark::DoNotOptimize(n);
    return seconds_of(Clock::now() - t0);
  }
};

// As the page gets it: the answer's JSON text.
void BM_TimeRange40Laps(benchmark::State& state) {
  RangeSession session;
  double reference = 0, command = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    reference += session.read_files();
    const auto t0 = Clock::now();
    auto text = session.bench.call_text("activity_read_telemetry_time_range", session.args);
    command += seconds_of(Clock::now() - t0);
    if (!text) state.SkipWithError("command failed");
    bytes = text ? text->size() : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vs_files"] = reference > 0 ? command / reference : 0;
  state.counters["files_ms"] = 1e3 * reference / n;
  state.counters["command_ms"] = 1e3 * command / n;
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TimeRange40Laps)->Unit(benchmark::kMillisecond)->Iterations(12);

// An in-process caller with a plain reply: the text parsed into a value tree.
void BM_TimeRange40LapsValue(benchmark::State& state) {
  RangeSession session;
  double reference = 0, command = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    reference += session.read_files();
    const auto t0 = Clock::now();
    auto answer = session.bench.call("activity_read_telemetry_time_range", session.args);
    command += seconds_of(Clock::now() - t0);
    if (!answer) state.SkipWithError("command failed");
    kept = answer ? answer->size() : 0;
  }
  state.counters["vs_files"] = reference > 0 ? command / reference : 0;
  state.counters["samples"] = static_cast<double>(kept);
}
BENCHMARK(BM_TimeRange40LapsValue)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RelayThroughput(benchmark::State& state) {
  sandbox();
  constexpr int kEvents = 5'000;
  double relayed_per_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = platform::PipeServer::listen("dunmar-ledgerd");
    if (!server) {
      state.SkipWithError("cannot serve the pipe");
      break;
    }
    std::atomic<int> seen{0};
    auto options = quiet_options();
    options.start_daemon_client = true;
    options.daemon_client.wait = [](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    BenchApp bench(options);
    bench.app->handle().listen_any([&seen](const shell::Event&) { seen.fetch_add(1); });
    auto connection = server->accept(std::chrono::seconds(10));
    if (!connection || !connection->read_frame()) {
      state.SkipWithError("no subscription");
      break;
    }
    const std::string frame =
        R"({"type":"TelemetrySample","payload":{"session_id":"s","sample":{"sessionTime":1.5,)"
        R"("lapTime":2,"trackPct":0.5,"lapDist":100,"lap":3,"speedKph":200,"throttle":1,)"
        R"("brake":0,"clutch":0,"steering":0,"gear":4,"rpm":8000,"fuelLiters":50,"worldX":1,)"
        R"("worldY":2,"latG":0,"lonG":0,"inPits":false,"onPitRoad":false,"lapInvalid":false,)"
        R"("extended":null}}})";
    state.ResumeTiming();
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) (void)connection->write_frame(frame);
    while (seen.load() < kEvents && Clock::now() - t0 < std::chrono::seconds(60)) {
      std::this_thread::yield();
    }
    const double elapsed = seconds_of(Clock::now() - t0);
    relayed_per_s = elapsed > 0 ? seen.load() / elapsed : 0;
    state.PauseTiming();
    connection->close();
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = relayed_per_s;
  state.counters["headroom_vs_1000hz"] = relayed_per_s / 1000.0;
}
BENCHMARK(BM_RelayThroughput)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
