// The telemetry files' hot paths. Writing and reading an 18,000-sample lap file report
// "vs_raw": the container's time over the time of the same work done with the libraries alone
// (ZSTD_compress or ZSTD_decompress of the same payload plus SHA-256 of prefix, header and
// payload), measured in the same run. That raw work is the floor of this format; the container
// should stay within 1.3x of it. push_sample reports its cost per call; recovery of a one-hour
// journal (216,000 samples) reports "vs_decode", its time over decompressing and decoding the
// journal's chunks alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace activity_store;
using Clock = std::chrono::steady_clock;

// One scratch folder per process, with the process id in its name to keep parallel runs apart.
// /dev/shm lives in memory, so disk speed stays out of the timings where it exists.
fs::path bench_folder() {
  static const fs::path* dir = [] {
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* p = new fs::path(base / ("pf_bench_tf_" + std::to_string(::getpid())));
    fs::create_directories(*p);
    // The handler can still call bench_folder at exit because the path is allocated once and not
    // destroyed. atexit takes a plain function pointer, so the lambda captures nothing.
    std::atexit([] {
      std::error_code e;
      fs::remove_all(bench_folder(), e);
    });
    return p;
  }();
  return *dir;
}

// A driven lap: smooth channels as a car produces them, so the payload compresses as real
// laps do.
std::vector<TelemetrySample> driven_lap(std::size_t n, std::uint16_t lap = 1) {
  // Samples are 1/60 s apart and depend on n and lap alone, so each call with the same arguments
  // gives the same data.
  std::vector<TelemetrySample> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 60.0;
    auto& s = out[i];
    s.sessionTime = static_cast<float>(100.0 + t);
    s.trackPct = static_cast<float>(i) / static_cast<float>(n);
    s.lap = lap;
    s.replayFrame = static_cast<std::uint32_t>(i);
    // Stays between 0 and 254, which fits the unsigned byte.
    s.throttle = static_cast<std::uint8_t>(127 + 127 * std::sin(t * 0.7));
    // Takes the negative half of the throttle's sine, so the brake is pressed only while the
    // throttle is below its middle value.
    s.brake = static_cast<std::uint8_t>(std::max(0.0, -200 * std::sin(t * 0.7)));
    s.steering = static_cast<std::int8_t>(100 * std::sin(t * 0.31));
    s.gear = static_cast<std::int8_t>(3 + 2 * std::sin(t * 0.2));
    s.speedKmh = static_cast<std::uint16_t>(180 + 80 * std::sin(t * 0.7));
    s.rpm = static_cast<std::uint16_t>(7000 + 1500 * std::sin(t * 2.1));
    // Integer division lowers this by one every 300 samples: 600 at the start, 541 at the end of
    // an 18,000-sample lap.
    s.fuelDl = static_cast<std::uint16_t>(600 - i / 300);
    s.worldX = static_cast<float>(800 * std::cos(t * 0.02));
    s.worldY = static_cast<float>(500 * std::sin(t * 0.02));
    s.latG = static_cast<std::int8_t>(25 * std::sin(t * 0.31));
    s.lonG = static_cast<std::int8_t>(15 * std::cos(t * 0.7));
    s.tireTempAvg = 40;
    s.flags = kFlagOnTrack;
    s.pathLateral = static_cast<std::int16_t>(300 * std::sin(t * 0.5));
    s.trackEdge = static_cast<std::uint16_t>(400 + 300 * std::cos(t * 0.5));
  }
  return out;
}

// The three updates hash one continuous stream without joining the parts in memory, so their order
// decides the result. The callers pass the compressed frame as payload.
Digest raw_digest(const HeaderBytes& header, const Bytes& payload) {
  Digest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, SIGNATURE_PREFIX.data(), SIGNATURE_PREFIX.size());
  EVP_DigestUpdate(ctx, header.data(), header.size());
  EVP_DigestUpdate(ctx, payload.data(), payload.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Five minutes at 60 Hz.
constexpr std::size_t kLapSamples = 18'000;

void BM_WriteLapFile(benchmark::State& state) {
  const auto samples = driven_lap(kLapSamples);
  // Encoded once outside the loop, so the raw side leaves encoding out, while write_telemetry_file
  // is given samples and has that work to do as well.
  const Bytes encoded = encode_sample_sequence(samples);
  const fs::path path = bench_folder() / "lap_001.bin";
  HeaderBytes header = encode_file_header(build_file_header(kLapSamples, 60));
  double ours = 0, raw = 0;
  for (auto _ : state) {
    // Both sides are timed by hand within one iteration, so they see the same conditions. The
    // library's own time covers the two together; the container's share has to be read from
    // "vs_raw".
    auto t0 = Clock::now();
    auto r = write_telemetry_file(path, samples, 60);
    ours += seconds_since(t0);
    if (!r) state.SkipWithError(r.error().text().c_str());

    t0 = Clock::now();
    // compressBound gives the worst-case size; the buffer is then cut to the length really
    // written, so the digest covers the frame and not the slack.
    Bytes frame(ZSTD_compressBound(encoded.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), encoded.data(), encoded.size(), 3));
    benchmark::DoNotOptimize(raw_digest(header, frame));
    raw += seconds_since(t0);
  }
  // A ratio of summed times: 1.2 means the container took 20 % longer than the libraries alone.
  state.counters["vs_raw"] = ours / raw;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_WriteLapFile)->Unit(benchmark::kMicrosecond);

void BM_ReadLapFile(benchmark::State& state) {
  const auto samples = driven_lap(kLapSamples);
  const fs::path path = bench_folder() / "lap_002.bin";
  if (!write_telemetry_file(path, samples, 60)) state.SkipWithError("write failed");
  std::ifstream in(path, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  HeaderBytes header{};
  // The file is 16 bytes of header, the compressed frame and 32 bytes of digest, so a file of
  // 10,048 bytes holds a frame of 10,000.
  std::copy(file.begin(), file.begin() + 16, header.begin());
  const Bytes frame(file.begin() + 16, file.end() - 32);
  double ours = 0, raw = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = read_telemetry_file(path);
    ours += seconds_since(t0);
    // The size check makes sure a short result is not timed as a full read.
    if (!r || r->size() != kLapSamples) state.SkipWithError("read failed");

    t0 = Clock::now();
    benchmark::DoNotOptimize(raw_digest(header, frame));
    // The frame records its unpacked size, so the output buffer is exact and needs no growing.
    Bytes out(ZSTD_getFrameContentSize(frame.data(), frame.size()));
    benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
    raw += seconds_since(t0);
  }
  state.counters["vs_raw"] = ours / raw;
}
BENCHMARK(BM_ReadLapFile)->Unit(benchmark::kMicrosecond);

// One slot serves the push and the recovery benchmarks, kept apart by their session names "push"
// and "hour". Its root is the "telemetry" folder, which the recovery benchmark relies on when it
// places its journal.
TelemetrySlot& bench_slot() {
  static TelemetrySlot* slot = [] {
    auto* s = new TelemetrySlot(TelemetryOptions{
        []() -> std::expected<fs::path, StoreError> { return bench_folder() / "telemetry"; },
        nullptr, kMaxBufferedSamples});
    return s;
  }();
  return *slot;
}

void BM_PushSample(benchmark::State& state) {
  auto& slot = bench_slot();
  // The session has to be initialised before samples are pushed to it. The library may call this
  // function several times to settle the iteration count, so this can run more than once.
  if (!init_session_telemetry(slot, "push")) state.SkipWithError("init failed");
  const auto samples = driven_lap(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because 1,024 is a power of two: i = 1,024 reads sample 0 again.
    // Samples are thus made beforehand and cost the loop no more than a lookup.
    benchmark::DoNotOptimize(push_sample(slot, "push", samples[i++ & 1023]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PushSample);

// One hour at 60 Hz, checkpointed every 10 s, a lap every 90 s.
void BM_RecoverOneHourJournal(benchmark::State& state) {
  // That makes 360 chunks, nine to a lap, and 40 laps.
  constexpr std::size_t kHour = 216'000, kChunk = 600, kLap = 5'400;
  std::vector<Bytes> chunks;
  Bytes journal;
  for (std::size_t start = 0; start < kHour; start += kChunk) {
    std::vector<TelemetrySample> part = driven_lap(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) {
      // Each chunk repeats the same ten seconds of driving; the lap number alone moves on. Sample
      // 5,399 is in lap 1, sample 5,400 in lap 2 and the last one in lap 40.
      part[i].lap = static_cast<std::uint16_t>(1 + (start + i) / kLap);
    }
    Bytes frame = *compress_payload(encode_sample_sequence(part));
    // Each frame is preceded by its length in four bytes, lowest first: 500 becomes F4 01 00 00.
    for (int b = 0; b < 4; ++b)
      journal.push_back(static_cast<std::uint8_t>(frame.size() >> (8 * b)));
    journal.insert(journal.end(), frame.begin(), frame.end());
    // The bare frames are kept for the decoding reference. The move must come after the copy into
    // the journal, since it empties frame.
    chunks.push_back(std::move(frame));
  }
  auto& slot = bench_slot();
  const fs::path folder = bench_folder() / "telemetry" / "hour";
  double ours = 0, decode = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Clears what the previous recovery left, so each iteration starts from the journal alone.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Folder and file name both carry the session id given to init_session_telemetry below. The
    // temporary stream closes at the end of the statement, so the whole journal is in the file
    // before recovery begins.
    std::ofstream(folder / "_active_hour.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(journal.data()),
               static_cast<std::streamsize>(journal.size()));
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!init_session_telemetry(slot, "hour")) state.SkipWithError("init failed");
    ours += seconds_since(t0);
    state.PauseTiming();
    // Timed by hand while the library's clock is paused, so the reported time is recovery only.
    t0 = Clock::now();
    std::size_t total = 0;
    for (const auto& frame : chunks) {
      auto payload = decompress_payload(frame, kMaxDecompressedSize);
      total += decode_samples(*payload)->size();
    }
    decode += seconds_since(t0);
    // A reference that decoded fewer samples would make "vs_decode" look worse than it is.
    if (total != kHour) state.SkipWithError("decode lost samples");
    state.ResumeTiming();
  }
  state.counters["vs_decode"] = ours / decode;
}
BENCHMARK(BM_RecoverOneHourJournal)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
