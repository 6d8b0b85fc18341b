// MoTeC import of the real Sample1.ld into a real activities.db and telemetry folder, next to a
// reference measured in the same run: reading the same file into memory and decoding its
// channels. "import_MBps" and "reference_MBps" are the file's megabytes a second through each;
// "ratio" = import time / reference time.
#include <benchmark/benchmark.h>

#include <activity_store/db/database.hpp>
#include <chrono>
#include <filesystem>

#include "pacefold/motec_import/ld_file.hpp"
#include "pacefold/motec_import/motec_import.hpp"
#include "support/log.hpp"
#include "test_kit/realdata.hpp"
#include "test_kit/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace motec = pacefold::motec;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::filesystem::path kSample =
    test_kit::realdata_path("motec/Sample1.ld", PF_REALDATA_DIR, PF_SOURCE_DIR);

void BM_MotecImportVsReadAndDecode(benchmark::State& state) {
  support::log::init({"warn", false, false});
  test_kit::TempDir folder("pf_bench_motec");
  const auto telemetry = folder.path() / "telemetry";
  std::filesystem::create_directories(telemetry);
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
  motec::ImportContext context{
      .store = *db, .ac_dir = std::filesystem::path(), .before_lap_file = {}};
  std::error_code ec;
  const double megabytes = static_cast<double>(std::filesystem::file_size(kSample, ec)) / 1e6;
  if (ec) {
    state.SkipWithError(("no " + kSample.string()).c_str());
    return;
  }
  Clock::duration importing{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto imported = motec::import_motec(kSample, std::nullopt, context);
    const auto t1 = Clock::now();
    auto bytes = motec::read_motec_file(kSample, 1u << 30);
    auto ld = bytes ? motec::parse_ld_file(*bytes)
                    : std::expected<motec::LdFile, std::string>(std::unexpected(bytes.error()));
    benchmark::DoNotOptimize(ld);
    const auto t2 = Clock::now();
    if (!imported || !ld) {
      state.SkipWithError(imported ? ld.error().c_str() : imported.error().c_str());
      return;
    }
    importing += t1 - t0;
    reference += t2 - t1;
    state.PauseTiming();
    (void)db->delete_session_cascade(*imported->find("sessionId")->as_string());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["import_MBps"] = megabytes * n / seconds(importing);
  state.counters["reference_MBps"] = megabytes * n / seconds(reference);
  state.counters["ratio"] = seconds(importing) / seconds(reference);
}
BENCHMARK(BM_MotecImportVsReadAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
