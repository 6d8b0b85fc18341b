#include "pacefold/pitgrab/capture_file.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "activity_store/telemetry_file/container.hpp"

namespace pacefold::pitgrab {
namespace {

constexpr std::uint8_t kCaptureFlags = activity_store::FLAG_COMPRESSED;  // no digest trailer
constexpr std::uint8_t kCaptureSampleRate = 60;
constexpr std::size_t kOutputBuffer = 8192;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

activity_store::StoreError io_from_errno() {
  const int code = errno != 0 ? errno : EIO;
  return activity_store::StoreError::io(std::error_code(code, std::system_category()));
}

}  // namespace

std::expected<void, activity_store::StoreError> encode_unsigned_telemetry_file(
    const std::filesystem::path& path, std::span<const activity_store::TelemetrySample> samples) {
  // Declared before the file so it outlives the final flush in fclose.
  std::array<char, kOutputBuffer> buffer{};
  // The file exists (empty) before anything is encoded, as the format's callers expect.
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.string().c_str(), "wb"));
  if (!file) return std::unexpected(io_from_errno());
  std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());

  activity_store::TelemetryFileHeader header;
  header.flags = kCaptureFlags;
  header.sample_rate = kCaptureSampleRate;
  header.reserved = 0;
  header.sample_count = static_cast<std::uint32_t>(samples.size());
  header.writer_version = {0, 0, 0, 0};
  const activity_store::HeaderBytes header_bytes = activity_store::encode_file_header(header);

  const activity_store::Bytes encoded = activity_store::encode_sample_sequence(samples);
  auto frame = activity_store::compress_payload(encoded);
  if (!frame) {
    return std::unexpected(
        activity_store::StoreError::invalid_data("Failed to compress samples: " + frame.error()));
  }

  if (std::fwrite(header_bytes.data(), 1, header_bytes.size(), file.get()) != header_bytes.size() ||
      std::fwrite(frame->data(), 1, frame->size(), file.get()) != frame->size() ||
      std::fflush(file.get()) != 0) {
    return std::unexpected(io_from_errno());
  }
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) return std::unexpected(io_from_errno());
  return {};
}

}  // namespace pacefold::pitgrab
