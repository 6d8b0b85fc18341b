// Fuzz target for everything that reads telemetry bytes from disk: the lap, extended and
// standings containers, the record decoders and the three journal readers of crash recovery.
// Any input must give data or a clear error, never a crash, a hang or an unbounded allocation.
// The first byte picks the reader; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/extended_file.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/standings_file.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace activity_store;

// Never destroyed, so that the exit handler can still remove it.
const fs::path& sandbox() {
  static const fs::path* dir = [] {
    // Memory-backed where there is one: every input is a few file operations.
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "pf-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    auto* path = new fs::path(templ);
    std::atexit([] {
      std::error_code remove_ec;
      fs::remove_all(sandbox(), remove_ec);
    });
    return path;
  }();
  return *dir;
}

void put(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Re-encoding what a decoder accepted must decode to the same thing.
void check_samples_round_trip(std::span<const std::uint8_t> bytes) {
  auto samples = decode_samples(bytes);
  if (!samples) return;
  const Bytes again = encode_sample_sequence(*samples);
  auto twice = decode_samples(again);
  if (!twice || twice->size() != samples->size()) std::abort();
}

void check_standings_round_trip(std::span<const std::uint8_t> bytes) {
  auto data = decode_standings(bytes);
  if (!data) return;
  const Bytes again = encode_standings(*data);
  if (again.size() != encoded_standings_size(*data)) std::abort();
  auto twice = decode_standings(again);
  if (!twice || !(*twice == *data)) std::abort();
}

void recover(const std::string& journal_name, std::span<const std::uint8_t> bytes) {
  const fs::path root = sandbox() / "telemetry";
  std::error_code ec;
  fs::remove_all(root, ec);
  put(root / "s" / journal_name, bytes);
  TelemetrySlot slot(
      TelemetryOptions{[root]() -> std::expected<fs::path, StoreError> { return root; }, nullptr,
                       kMaxBufferedSamples});
  if (!init_session_telemetry(slot, "s")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const fs::path root = sandbox() / "files";
  switch (data[0] % 8) {
    case 0:
      check_samples_round_trip(bytes);
      break;
    case 1:
      (void)decode_extended_samples(bytes);
      break;
    case 2:
      check_standings_round_trip(bytes);
      break;
    case 3:
      put(root / "s" / "lap_001.bin", bytes);
      (void)read_telemetry_file(root / "s" / "lap_001.bin");
      break;
    case 4:
      put(root / "s" / "extended.bin", bytes);
      (void)read_extended_file(root, "s");
      put(root / "s" / "standings.bin", bytes);
      (void)read_standings_file_at(root, "s");
      break;
    case 5:
      recover("_active_s.bin", bytes);
      break;
    case 6:
      recover("_active_extended_s.bin", bytes);
      break;
    default:
      recover("_active_standings_s.bin", bytes);
      break;
  }
  return 0;
}
