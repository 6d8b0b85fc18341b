// Writes the seed corpus of the telemetry fuzz target: one valid input per reader. Run once by
// hand when a format gains a field: make_corpus <corpus-dir>.
#include <filesystem>
#include <fstream>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/extended_file.hpp"
#include "activity_store/telemetry_file/standings_file.hpp"

namespace fs = std::filesystem;
using namespace activity_store;

namespace {

// The selector goes first because the fuzz target takes the first byte modulo 8 to pick its reader
// and passes on the rest. The numbers used in main must therefore stay in step with the cases of
// that switch.
void seed(const fs::path& dir, const std::string& name, std::uint8_t selector, const Bytes& b) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds one journal chunk: the compressed payload behind its own length, as four bytes with the
// lowest first. A frame of 300 bytes (0x012C) gets the prefix 2C 01 00 00. The length counts the
// compressed bytes, without the prefix.
Bytes chunk(const Bytes& payload) {
  Bytes frame = *compress_payload(payload);
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(frame.size() >> (8 * i)));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::vector<TelemetrySample> samples(3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].sessionTime = static_cast<float>(i);
    // Integer division gives laps 1, 1 and 2, so the short sequence crosses a lap boundary.
    samples[i].lap = static_cast<std::uint16_t>(1 + i / 2);
  }
  std::vector<ExtendedSample> extended(2);
  extended[1].sessionTime = 1.0f;
  StandingsData standings;
  StandingsDriver d;
  d.carIdx = 4;
  d.name = "Driver";
  d.carName = "Car";
  d.team = "Team";
  d.skillRating = 1500;
  standings.drivers.push_back(d);
  StandingsSnapshot snap;
  snap.sessionTime = 2.0f;
  snap.entries.resize(2);
  standings.snapshots.push_back(snap);

  seed(dir, "samples", 0, encode_sample_sequence(samples));
  seed(dir, "extended_records", 1, encode_extended_samples(extended));
  seed(dir, "standings_records", 2, encode_standings(standings));
  // The three container seeds come from the library's own writers, which write to paths, so they
  // pass through a scratch folder; "s" serves as the session id.
  const fs::path tmp = fs::temp_directory_path() / "pf-make-corpus";
  fs::create_directories(tmp / "s");
  (void)write_telemetry_file(tmp / "lap.bin", samples, 60);
  seed(dir, "lap_file", 3, read(tmp / "lap.bin"));
  (void)write_extended_file(tmp, "s", extended);
  seed(dir, "extended_file", 4, read(tmp / "s" / "extended.bin"));
  (void)write_standings_file(tmp, "s", standings);
  // Shares selector 4 with the extended file, since that case hands the same bytes to both
  // readers.
  seed(dir, "standings_file", 4, read(tmp / "s" / "standings.bin"));
  Bytes journal = chunk(encode_sample_sequence(samples));
  // A second chunk holding only the first sample makes the reader continue past a chunk boundary,
  // with time and lap stepping back from 2 and 2 to 0 and 1.
  Bytes second = chunk(encode_sample_sequence({samples.begin(), samples.begin() + 1}));
  journal.insert(journal.end(), second.begin(), second.end());
  seed(dir, "samples_journal", 5, journal);
  seed(dir, "extended_journal", 6, chunk(encode_extended_samples(extended)));
  seed(dir, "standings_journal", 7, chunk(encode_standings(standings)));
  fs::remove_all(tmp);
  return 0;
}
