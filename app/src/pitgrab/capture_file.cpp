/*
 * Writes a lap's samples to a telemetry file: a header, then one compressed payload with the whole
 * sample sequence. encode_unsigned_telemetry_file creates the file, encodes and compresses in
 * memory, then sends both parts through BufferedFile, which joins small writes. Failures from the
 * platform layer become StoreError values through io_error. The parts must be written in that
 * order, then flushed, then closed.
 */
#include "pacefold/pitgrab/capture_file.hpp"

#include <array>
#include <cstring>

#include "activity_store/telemetry_file/container.hpp"
#include "pacefold/pitgrab/capture_error.hpp"
#include "platform/output_file.hpp"

namespace pacefold::pitgrab {
namespace {

constexpr std::uint8_t kCaptureFlags = activity_store::FLAG_COMPRESSED;  // no digest trailer
constexpr std::uint8_t kCaptureSampleRate = 60;
constexpr std::size_t kOutputBuffer = 8192;

using WriteResult = std::expected<void, activity_store::StoreError>;

activity_store::StoreError io_error(const platform::Error& error) {
  return activity_store::StoreError::io(os_error_message(error));
}

// The output buffer in front of the file: small writes gather in it, a write at least as large as
// the buffer goes to the file directly.
class BufferedFile {
 public:
  explicit BufferedFile(platform::OutputFile file) : file_(std::move(file)) {}

  WriteResult write(std::span<const char> bytes) {
    // Flushing first keeps the byte order: with 100 bytes held and 10000 arriving, the 100 go out,
    // then the 10000 are written directly. After this step the new bytes either fit in the buffer
    // or are at least as large as it.
    if (used_ + bytes.size() > buffer_.size()) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= buffer_.size()) return written(file_.write(bytes));
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }

  WriteResult flush() {
    // used_ is cleared before the write, so the bytes of a failed write are dropped and a second
    // flush does not send them again.
    const std::size_t n = std::exchange(used_, 0);
    if (n == 0) return {};
    return written(file_.write(std::span<const char>(buffer_.data(), n)));
  }

  // Does not flush: bytes still in the buffer reach the file only if flush ran first.
  WriteResult close() { return written(file_.close()); }

 private:
  static WriteResult written(platform::Result<void> r) {
    if (!r) return std::unexpected(io_error(r.error()));
    return {};
  }

  platform::OutputFile file_;
  std::array<char, kOutputBuffer> buffer_{};
  std::size_t used_ = 0;
};

template <class Bytes>
std::span<const char> as_chars(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<void, activity_store::StoreError> encode_unsigned_telemetry_file(
    const std::filesystem::path& path, std::span<const activity_store::TelemetrySample> samples) {
  // The file exists (empty) before anything is encoded, as the format's callers expect.
  auto created = platform::OutputFile::create(path);
  if (!created) return std::unexpected(io_error(created.error()));
  BufferedFile file(std::move(*created));

  activity_store::TelemetryFileHeader header;
  header.flags = kCaptureFlags;
  header.sample_rate = kCaptureSampleRate;
  header.reserved = 0;
  header.sample_count = static_cast<std::uint32_t>(samples.size());
  header.writer_version = {0, 0, 0, 0};
  const activity_store::HeaderBytes header_bytes = activity_store::encode_file_header(header);

  const activity_store::Bytes encoded = activity_store::encode_sample_sequence(samples);
  auto frame = activity_store::compress_payload(encoded);
  // A compression failure returns before the header is written, so the file gets no header without
  // a payload on this path.
  if (!frame) {
    return std::unexpected(
        activity_store::StoreError::invalid_data("Failed to compress samples: " + frame.error()));
  }

  if (auto w = file.write(as_chars(header_bytes)); !w) return w;
  if (auto w = file.write(as_chars(*frame)); !w) return w;
  if (auto w = file.flush(); !w) return w;
  return file.close();
}

}  // namespace pacefold::pitgrab
