// The track map's hot paths. The outline from recorded positions over three 90 s laps (5,400
// samples each), against reading and decoding those three lap files in the same run
// ("vs_read_laps"); and the live preview over a full 18,000-sample recording buffer of a real
// store, read back as the command's JSON reply, against one 16 ms frame ("vs_frame") and against
// copying the buffer alone
// ("vs_buffer_copy").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/container.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <pacefold/recorder/recorder_store.hpp>
#include <pacefold/track_map/live_preview.hpp>
#include <pacefold/track_map/width_track_map.hpp>
#include <string>
#include <support/json.hpp>
#include <vector>

namespace {

namespace as = activity_store;
namespace fs = std::filesystem;

// 90 s at 60 Hz.
constexpr std::size_t kLapSamples = 5'400;
constexpr std::size_t kBufferSamples = 18'000;
constexpr double kFrameSeconds = 0.016;

// One lap of a 900 m by 700 m oval; each lap starts a little further round, as real laps do.
std::vector<as::TelemetrySample> lap(std::uint16_t number) {
  std::vector<as::TelemetrySample> out(kLapSamples);
  // The shift is a fraction of one sample step for the first two laps, 0.37 and 0.74, and a little
  // over one for the third. The laps therefore do not repeat the same positions.
  const float phase = 0.37f * static_cast<float>(number) / kLapSamples;
  for (std::size_t i = 0; i < kLapSamples; ++i) {
    auto& s = out[i];
    // fmod brings a value past the line back to the start: the last sample of lap 3 comes to about
    // 1.00002 and becomes 0.00002.
    const float pct = std::fmod(static_cast<float>(i) / kLapSamples + phase, 1.0f);
    const float a = 2.0f * std::numbers::pi_v<float> * pct;
    s.lap = number;
    // Time runs on between laps: lap 1 starts at 90 s and lap 2 at 180 s.
    s.sessionTime = static_cast<float>(number * kLapSamples + i) / 60.0f;
    s.trackPct = pct;
    s.worldX = 900.0f * std::cos(a);
    s.worldY = 700.0f * std::sin(a);
    s.speedKmh = static_cast<std::uint16_t>(150 + i % 80);
    // Weaves seven times a lap between -150 and 150, so the line driven is not simply the middle
    // of the track.
    s.pathLateral = static_cast<std::int16_t>(150.0f * std::sin(7.0f * a));
    s.trackEdge = 600;
    s.flags = as::kFlagOnTrack;
  }
  return out;
}

template <class F>
double seconds_per_call(F&& fn, int calls) {
  // The first call is not timed, so caches and first allocations do not count. calls must be above
  // zero, as it is the divisor.
  fn();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the inputs and both reference times once, before a benchmark starts its clock. The width
// map uses three_laps, and the live preview uses store.
struct Fixture {
  fs::path dir;
  std::vector<as::TelemetrySample> three_laps;
  std::vector<fs::path> lap_files;
  std::shared_ptr<pacefold::RecorderStore> store;
  double read_laps_seconds = 0;
  double buffer_copy_seconds = 0;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "pf-bench-track-map-XXXXXX").string();
    // The next line makes this directory the base of XDG_DATA_HOME, before a store is opened, so
    // files placed by that variable are removed with it.
    dir = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (std::uint16_t n = 1; n <= 3; ++n) {
      auto samples = lap(n);
      three_laps.insert(three_laps.end(), samples.begin(), samples.end());
      lap_files.push_back(dir / ("lap_00" + std::to_string(n) + ".bin"));
      if (!as::write_telemetry_file(lap_files.back(), samples, 60)) std::abort();
    }
    // Mean time to read all three files, over 50 rounds; one failed read ends the process, as the
    // reference would be wrong.
    read_laps_seconds = seconds_per_call(
        [&] {
          for (const auto& f : lap_files) {
            auto read = as::read_telemetry_file(f);
            if (!read) std::abort();
            benchmark::DoNotOptimize(read->data());
          }
        },
        50);

    auto opened = as::open_activity_db_at(dir / "activities.db", as::ActivitySource::Hangar);
    if (!opened) std::abort();
    // Takes over the opened database, so opened is not used after this.
    store = pacefold::make_database_store(std::move(*opened));
    as::RaceSession session;
    session.id = "live";
    session.sim = as::Simulator::LeMansUltimate;
    session.trackName = "Oval";
    session.trackLength = 5000.0;
    // The session is stored and its telemetry initialised before the first push; the short-circuit
    // skips the second step if the first fails.
    if (!store->upsert_session(session) || !store->init_session_telemetry("live")) std::abort();
    // Four laps are 21,600 samples, 3,600 more than the 18,000 asked for below, so the request can
    // be met in full.
    for (std::uint16_t n = 1; n <= 4; ++n) {
      for (const auto& s : lap(n)) {
        if (!store->push_sample("live", s)) std::abort();
      }
    }
    // Times a copy of the samples without building a map from them, as the floor for the preview.
    buffer_copy_seconds = seconds_per_call(
        [&] {
          auto copy = store->live_samples("live", kBufferSamples);
          benchmark::DoNotOptimize(copy->data());
        },
        200);
  }
  ~Fixture() {
    // The fixture lets go of the store before its files are removed.
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// A function static is destroyed at normal exit, which is what removes the directory.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WidthMapOfThreeLaps(benchmark::State& state) {
  auto& fx = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The length is the same 5,000 that the stored session carries.
    auto map = pacefold::build_track_map_from_width(fx.three_laps, 5000.0f);
    if (!map) {
      state.SkipWithError("no map");
      break;
    }
    benchmark::DoNotOptimize(map->centerLine.data());
  }
  const double per_call = seconds_since(start) / static_cast<double>(state.iterations());
  state.counters["read_laps_us"] = fx.read_laps_seconds * 1e6;
  // 0.5 would mean that building the map takes half as long as loading its laps.
  state.counters["vs_read_laps"] = per_call / fx.read_laps_seconds;
}
BENCHMARK(BM_WidthMapOfThreeLaps)->Unit(benchmark::kMicrosecond);

void BM_LivePreviewFullBuffer(benchmark::State& state) {
  auto& fx = fixture();
  // Hands out another shared pointer to the fixture's store, so each preview works on the one
  // filled buffer.
  pacefold::StoreProvider provider = [&fx] { return fx.store; };
  // The id must be the one the samples were pushed under, and the track name matches the stored
  // session.
  const pacefold::LivePreviewRecorder recorder{"live", "Oval"};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto reply = pacefold::live_track_map_preview(provider, recorder, std::nullopt);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    // The command hands the text on as its JSON reply.
    auto json = support::json::parse(*reply);
    benchmark::DoNotOptimize(json);
  }
  // Covers the preview and the parsing of its reply together.
  const double per_call = seconds_since(start) / static_cast<double>(state.iterations());
  state.counters["buffer_copy_us"] = fx.buffer_copy_seconds * 1e6;
  state.counters["vs_buffer_copy"] = per_call / fx.buffer_copy_seconds;
  // Below 1 the whole reply fits within a frame: 8 ms gives 0.5.
  state.counters["vs_frame"] = per_call / kFrameSeconds;
}
BENCHMARK(BM_LivePreviewFullBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
