// Fuzz target for the MoTeC readers: the .ld log reader with the channel conversion after it, and
// the .ldx companion reader. Any input must give data or a clear error, never a crash, a hang or
// memory beyond what the file's size allows. The first byte picks the reader; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <support/log.hpp>

#include "pacefold/motec_import/ld_file.hpp"
#include "pacefold/motec_import/motec_import.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pacefold::motec;

// Never destroyed, so that the exit handler can still remove it.
const fs::path& sandbox() {
  static const fs::path* dir = [] {
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "pf-motec-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    auto* path = new fs::path(templ);
    std::atexit([] {
      std::error_code remove_ec;
      fs::remove_all(sandbox(), remove_ec);
    });
    // The readers log every file they read; thousands of inputs need no lines.
    support::log::set_filter(support::log::Filter{});
    return path;
  }();
  return *dir;
}

void check_ld(std::span<const std::uint8_t> bytes) {
  auto ld = parse_ld_file(bytes);
  if (!ld) {
    if (bytes.size() >= 1762) std::abort();
    return;
  }
  std::size_t values = 0;
  for (const auto& ch : ld->channels) {
    if (ch.name.empty()) std::abort();
    values += ch.values.size();
  }
  // Sample arrays of a real log never overlap: all of them together fit in the file.
  if (values > bytes.size()) std::abort();
  auto conv = convert_motec_channels(*ld, nullptr, "motec_fuzz");
  if (!conv) return;
  std::uint64_t total = 0;
  for (const auto& [lap, samples] : conv->lapSamples) total += samples.size();
  if (total != conv->totalSamples || conv->laps.size() != conv->lapSamples.size()) std::abort();
}

void check_ldx(std::span<const std::uint8_t> bytes) {
  const fs::path file = sandbox() / "input.ldx";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  auto ldx = parse_ldx(file);
  if (!ldx) return;
  // One beacon a line at most, and a line holds at least "<Marker".
  if (ldx->beacons.size() > bytes.size() / 7) std::abort();
  // Whatever the beacons, the laps together hold no more samples than the log.
  static const LdFile log = [] {
    LdFile ld;
    ld.channels.push_back({"Car Pos Norm", "", std::vector<double>(1000, 0.5), 10});
    return ld;
  }();
  auto conv = convert_motec_channels(log, &*ldx, "motec_fuzz");
  if (!conv || conv->totalSamples > 1000) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sandbox();
  if (size == 0) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_ld(file);
  else
    check_ldx(file);
  return 0;
}
