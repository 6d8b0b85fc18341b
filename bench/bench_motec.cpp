// MoTeC import of the real logs into a real activities.db and telemetry folder, next to a
// reference measured in the same run on the same file: reading it with a plain stream, decoding the
// channels the samples are made of, and compressing and writing the import's own sample rows as lap
// files (what any import must do, without its database rows, channel lookups or mapping).
// "import_ms" and "reference_ms" are the mean times of one import and one reference pass; "ratio" =
// import time / reference time. Import and reference alternate within each iteration, so a busy
// moment falls on both.
#include <benchmark/benchmark.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/container.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pacefold/motec_import/ld_file.hpp"
#include "pacefold/motec_import/motec_import.hpp"
#include "support/log.hpp"
#include "test_kit/realdata.hpp"
#include "test_kit/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace motec = pacefold::motec;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::filesystem::path real_log(const char* name) {
  return test_kit::realdata_path(std::string("motec/") + name, PF_REALDATA_DIR, PF_SOURCE_DIR);
}

// Read, decode, then compress and write `laps` (the import's rows of the same file) into `folder`.
bool reference_pass(const std::filesystem::path& log, const motec::MotecConversion& laps,
                    const std::filesystem::path& folder) {
  std::ifstream in(log, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::filesystem::file_size(log)));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return false;
  auto ld = motec::parse_ld_file(bytes, motec::motec_channel_is_mapped);
  if (!ld) return false;
  benchmark::DoNotOptimize(ld);
  for (const auto& [lap, samples] : laps.lapSamples) {
    const auto path = folder / ("lap_" + std::to_string(lap) + ".bin");
    const auto rate = static_cast<std::uint8_t>(std::min<std::uint16_t>(laps.sampleRate, 255));
    if (!activity_store::write_telemetry_file(path, samples, rate)) return false;
  }
  return true;
}

void BM_MotecImportVsDecodeCompressWrite(benchmark::State& state, const char* name) {
  support::log::init({"warn", false, false});
  const auto log = real_log(name);
  test_kit::TempDir folder("pf_bench_motec");
  const auto telemetry = folder.path() / "telemetry";
  const auto reference_folder = folder.path() / "reference";
  std::filesystem::create_directories(telemetry);
  std::filesystem::create_directories(reference_folder);
  activity_store::DbOpenOptions options;
  options.telemetry.root =
      [telemetry]() -> std::expected<std::filesystem::path, activity_store::StoreError> {
    return telemetry;
  };
  auto db = activity_store::open_activity_db_at(folder.path() / "activities.db",
                                                activity_store::ActivitySource::Hangar, options);
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  auto bytes = motec::read_motec_file(log, 1u << 30);
  auto ld = bytes ? motec::parse_ld_file(*bytes)
                  : std::expected<motec::LdFile, std::string>(std::unexpected(bytes.error()));
  if (!ld) {
    state.SkipWithError(("no " + log.string() + ": " + ld.error()).c_str());
    return;
  }
  auto laps = motec::convert_motec_channels(*ld, nullptr, "reference");
  if (!laps) {
    state.SkipWithError(laps.error().c_str());
    return;
  }
  motec::ImportContext context{
      .store = *db, .ac_dir = std::filesystem::path(), .before_lap_file = {}};
  Clock::duration importing{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto imported = motec::import_motec(log, std::nullopt, context);
    const auto t1 = Clock::now();
    const bool written = reference_pass(log, *laps, reference_folder);
    const auto t2 = Clock::now();
    if (!imported || !written) {
      state.SkipWithError(imported ? "reference failed" : imported.error().c_str());
      return;
    }
    importing += t1 - t0;
    reference += t2 - t1;
    state.PauseTiming();
    (void)db->delete_session_cascade(*imported->find("sessionId")->as_string());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["import_ms"] = 1e3 * seconds(importing) / n;
  state.counters["reference_ms"] = 1e3 * seconds(reference) / n;
  state.counters["ratio"] = seconds(importing) / seconds(reference);
  state.counters["samples"] = static_cast<double>(laps->totalSamples);
}
BENCHMARK_CAPTURE(BM_MotecImportVsDecodeCompressWrite, Sample1, "Sample1.ld")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MotecImportVsDecodeCompressWrite, output, "output.ld")
    ->Unit(benchmark::kMillisecond);

}  // namespace
