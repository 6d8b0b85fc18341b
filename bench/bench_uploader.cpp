// The lap upload of the cloud client: packing one 5,400-sample lap (90 s at 60 Hz) into its
// blob, and packing plus the multipart upload to the fake cloud on loopback. Each reports time per
// call over a reference measured in the same run: packing against a plain copy of the samples
// ("vs_copy"); the upload against a bare loopback POST of the same bytes to a server that only
// answers ("vs_bare_post": what the client, the multipart form and the fake cloud's parsing add),
// with packing alone shown beside it ("pack_us").
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pacefold/uploader/telemetry_blob.hpp>
#include <test_kit/fake_cloud.hpp>
#include <thread>
#include <vector>

namespace {

constexpr int kSamples = 5'400;

std::vector<activity_store::TelemetrySample> lap() {
  std::vector<activity_store::TelemetrySample> out(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    auto& s = out[static_cast<std::size_t>(i)];
    const double f = static_cast<double>(i) / kSamples;
    s.sessionTime = static_cast<float>(i) / 60.0f;
    s.trackPct = static_cast<float>(f);
    s.worldX = static_cast<float>(900.0 * std::cos(6.283 * f));
    s.worldY = static_cast<float>(700.0 * std::sin(6.283 * f));
    s.speedKmh = static_cast<std::uint16_t>(150 + i % 100);
    s.rpm = static_cast<std::uint16_t>(6000 + i % 3000);
    s.throttle = static_cast<std::uint8_t>(i % 256);
  }
  return out;
}

template <class F>
double seconds_per_call(F&& fn, int calls) {
  fn();  // warm: connections, caches
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Fixture {
  std::vector<activity_store::TelemetrySample> samples = lap();
  test_kit::FakeCloud cloud{test_kit::FakeCloudOptions{.record_requests = false}};
  std::string session = cloud.add_session();
  pacefold::HttpClient client;
  httplib::Server bare;
  int bare_port = 0;
  std::thread bare_thread;
  std::string blob = pacefold::pack_telemetry_blob(samples);
  double copy_seconds = 0;
  double pack_seconds = 0;
  double bare_post_seconds = 0;

  Fixture() {
    bare.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"url":"u"})", "application/json");
    });
    bare_port = bare.bind_to_any_port("127.0.0.1");
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
    copy_seconds = seconds_per_call(
        [&] {
          auto copy = samples;
          benchmark::DoNotOptimize(copy.data());
        },
        2000);
    pack_seconds = seconds_per_call(
        [&] {
          auto packed = pacefold::pack_telemetry_blob(samples);
          benchmark::DoNotOptimize(packed.data());
        },
        2000);
    httplib::Client c("127.0.0.1", bare_port);
    c.set_keep_alive(true);
    bare_post_seconds = seconds_per_call(
        [&] {
          auto r = c.Post("/upload", blob, "application/octet-stream");
          if (!r || r->status != 200) std::abort();
        },
        300);
  }
  ~Fixture() {
    bare.stop();
    bare_thread.join();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // lives for the process: the servers' threads may still run
  return *f;
}

void BM_PackBlob(benchmark::State& state) {
  auto& fx = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto blob = pacefold::pack_telemetry_blob(fx.samples);
    benchmark::DoNotOptimize(blob.data());
  }
  const double per_call = seconds_since(start) / static_cast<double>(state.iterations());
  state.counters["blob_bytes"] = static_cast<double>(fx.blob.size());
  state.counters["copy_us"] = fx.copy_seconds * 1e6;
  state.counters["vs_copy"] = per_call / fx.copy_seconds;
}
BENCHMARK(BM_PackBlob)->Unit(benchmark::kMicrosecond);

void BM_PackAndUploadToFakeCloud(benchmark::State& state) {
  auto& fx = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto url = pacefold::upload_lap_telemetry(pacefold::pack_telemetry_blob(fx.samples), fx.client,
                                              fx.cloud.origin(), fx.cloud.token(), fx.session, 7);
    if (!url) {
      state.SkipWithError(url.error().text.c_str());
      break;
    }
  }
  const double per_call = seconds_since(start) / static_cast<double>(state.iterations());
  state.counters["bare_post_us"] = fx.bare_post_seconds * 1e6;
  state.counters["pack_us"] = fx.pack_seconds * 1e6;
  state.counters["vs_bare_post"] = per_call / fx.bare_post_seconds;
}
BENCHMARK(BM_PackAndUploadToFakeCloud)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
