// A bounded cache of finished reply bodies built from one file each, so that a file read again
// and again (a lap the viewer keeps open) is decoded and formatted once. An entry is used only
// while the file still has the size, modification time and signed header and trailer it had when
// the body was built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pacefold::local_api {

// What identifies a telemetry file's content without reading it whole: its size and modification
// time, and its first 16 and last 32 bytes (the header and the digest of header and payload).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::array<std::uint8_t, 48> ends{};
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a signed telemetry file; nullopt when it cannot be read or carries no digest (its
// content then has nothing that identifies it, and it is not cached).
std::optional<FileStamp> signed_file_stamp(const std::filesystem::path& path);

class ReplyCache {
 public:
  ReplyCache(std::size_t max_bytes, std::size_t max_entries)
      : max_bytes_(max_bytes), max_entries_(max_entries) {}

  // The body kept under `key` for a file of this stamp, or null.
  std::shared_ptr<const std::string> find(const std::string& key, const FileStamp& stamp);
  // Keeps `body`, dropping the least recently used entries beyond the bounds; a body larger than
  // the whole cache is not kept.
  void insert(const std::string& key, const FileStamp& stamp,
              std::shared_ptr<const std::string> body);

  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    FileStamp stamp;
    std::shared_ptr<const std::string> body;
  };
  void drop_locked(std::list<Entry>::iterator it);

  const std::size_t max_bytes_;
  const std::size_t max_entries_;
  mutable std::mutex m_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace pacefold::local_api
