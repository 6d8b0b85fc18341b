#include "activity_store/telemetry_file/journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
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

namespace {

// A chunk left cut short in a journal that could not be cut back. Its length prefix tells a
// reader where the next chunk starts, so the next append first fills the chunk out to that
// length: the torn chunk then fails to decompress and is skipped, and the chunks after it read.
struct TornChunk {
  std::uint64_t start = 0;  // offset of its length prefix
  std::array<std::uint8_t, 4> prefix{};
  std::uint64_t length = 0;  // of its frame
  std::uint64_t end() const { return start + 4 + length; }
};

std::mutex torn_mutex;
std::map<std::string, TornChunk>& torn_chunks() {
  static std::map<std::string, TornChunk> chunks;
  return chunks;
}

// The bytes that complete `torn` in a file of `size` bytes: the rest of its length prefix, then
// zeros. A frame of fewer than four bytes thus loses its magic number.
Bytes filler_for(const TornChunk& torn, std::uint64_t size) {
  Bytes out;
  for (std::uint64_t at = size; at < torn.start + 4; ++at)
    out.push_back(torn.prefix[at - torn.start]);
  out.resize(out.size() + (torn.end() - std::max(size, torn.start + 4)), 0);
  return out;
}

}  // namespace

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

  const std::string key = path.string();
  std::unique_lock torn_lock(torn_mutex);
  std::optional<TornChunk> torn;
  if (auto it = torn_chunks().find(key); it != torn_chunks().end()) {
    // A file shorter than where the torn chunk began was replaced; a longer one is complete.
    if (existed && size_before >= it->second.start && size_before < it->second.end()) {
      torn = it->second;
    } else {
      torn_chunks().erase(it);
    }
  }
  torn_lock.unlock();

  auto file = fileio::open(path, "ab");
  if (!file) return std::unexpected(std::move(file.error()));
  Bytes prefix = torn ? filler_for(*torn, size_before) : Bytes{};
  const std::uint64_t chunk_start = size_before + prefix.size();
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
  if (result) {
    if (torn) {
      std::lock_guard lock(torn_mutex);
      torn_chunks().erase(key);
    }
    return result;
  }

  // A partly written chunk would make every chunk after it unreadable: cut the journal back to
  // where it ended before this append.
  file->reset();
  std::error_code cut_ec;
  std::filesystem::resize_file(path, size_before, cut_ec);
  if (cut_ec) {
    tlog::warn("Failed to cut journal " + quoted_path(path) +
               " back after a failed append: " + io_error_text(cut_ec));
    // Remember the chunk this append left cut short, so the next append fills it out first.
    std::error_code size_ec;
    const std::uint64_t size_after = std::filesystem::file_size(path, size_ec);
    TornChunk cut{chunk_start,
                  {prefix[prefix.size() - 4], prefix[prefix.size() - 3], prefix[prefix.size() - 2],
                   prefix[prefix.size() - 1]},
                  frame.size()};
    std::lock_guard lock(torn_mutex);
    if (!size_ec && size_after > chunk_start && size_after < cut.end()) {
      torn_chunks()[key] = cut;
    }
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
