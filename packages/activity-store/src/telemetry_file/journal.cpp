#include "activity_store/telemetry_file/journal.hpp"

#include <cerrno>
#include <system_error>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "byte_order.hpp"
#include "file_io.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

JournalWriter::JournalWriter(std::FILE* file) : file_(file) {
  buffer_.reserve(fileio::kBufferSize);
  // The writer does its own buffering; the stream underneath passes bytes straight through.
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
}

JournalWriter::~JournalWriter() {
  if (file_ == nullptr) return;
  (void)flush();
  std::fclose(file_);
}

std::expected<void, StoreError> JournalWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= fileio::kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= fileio::kBufferSize) return fileio::write_all(file_, bytes);
  buffer_.assign(bytes.begin(), bytes.end());
  return {};
}

std::expected<void, StoreError> JournalWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = fileio::write_all(file_, buffer_);
  // What could not be written is dropped: the caller cuts the journal back after a failure.
  buffer_.clear();
  return r;
}

JournalWriter new_journal_writer(std::FILE* file) { return JournalWriter(file); }

std::expected<void, StoreError> append_journal_chunk(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> frame,
                                                     bool buffered) {
  if (frame.size() > kMaxJournalChunk) {
    return std::unexpected(StoreError::invalid_data(
        "journal chunk of " + std::to_string(frame.size()) + " bytes exceeds the limit of " +
        std::to_string(kMaxJournalChunk) + " bytes"));
  }
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  const std::uint64_t size_before = existed ? std::filesystem::file_size(path, ec) : 0;
  if (ec) return std::unexpected(fileio::io_error(ec));

  auto file = fileio::open(path, "ab");
  if (!file) return std::unexpected(std::move(file.error()));
  Bytes prefix;
  bin::put(prefix, static_cast<std::uint32_t>(frame.size()));

  std::expected<void, StoreError> result;
  if (buffered) {
    JournalWriter writer = new_journal_writer(file->release());
    result = writer.write(prefix);
    if (result) result = writer.write(frame);
    if (result) result = writer.flush();
  } else {
    std::setvbuf(file->get(), nullptr, _IONBF, 0);
    result = fileio::write_all(file->get(), prefix);
    if (result) result = fileio::write_all(file->get(), frame);
    if (result) result = fileio::close(std::move(*file));
  }
  if (result) return result;

  // A partly written chunk would make every chunk after it unreadable: cut the journal back to
  // where it ended before this append.
  file->reset();
  std::error_code cut_ec;
  std::filesystem::resize_file(path, size_before, cut_ec);
  if (cut_ec) {
    tlog::warn("Failed to cut journal " + quoted_path(path) +
               " back after a failed append: " + io_error_text(cut_ec));
  }
  return result;
}

void cleanup_active_file(const std::filesystem::path& root, std::string_view session_id) {
  auto folder = session_folder(root, session_id);
  if (!folder) return;
  const auto path = *folder / samples_journal_name(session_id);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  if (!std::filesystem::remove(path, ec) && ec) {
    tlog::warn("Failed to cleanup active file for session " + std::string(session_id) + ": " +
               io_error_text(ec));
  }
}

}  // namespace activity_store
