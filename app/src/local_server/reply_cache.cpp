/*
 * Identifies signed files by a cheap stamp and keeps reply bodies in least-recently-used order. A
 * lookup succeeds only if the stamp stored with the body equals the one passed in. The list, the
 * index into it and the byte total change together under one mutex.
 */
#include "reply_cache.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

namespace pacefold::local_api {

namespace {

constexpr std::size_t kHeadBytes = 16;
constexpr std::size_t kTrailerBytes = 32;
constexpr std::uint8_t kSignedFlag = 2;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<FileStamp> signed_file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.size = std::filesystem::file_size(path, ec);
  // At 48 bytes or fewer there is no payload, or header and trailer would overlap; 49 is the
  // smallest size accepted.
  if (ec || stamp.size <= kHeadBytes + kTrailerBytes) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  stamp.modified = modified.time_since_epoch().count();
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.string().c_str(), "rb"));
  if (!f) return std::nullopt;
  if (std::fread(stamp.ends.data(), 1, kHeadBytes, f.get()) != kHeadBytes) return std::nullopt;
  if ((stamp.ends[5] & kSignedFlag) == 0) return std::nullopt;
  if (std::fseek(f.get(), -static_cast<long>(kTrailerBytes), SEEK_END) != 0 ||
      std::fread(stamp.ends.data() + kHeadBytes, 1, kTrailerBytes, f.get()) != kTrailerBytes) {
    return std::nullopt;
  }
  return stamp;
}

std::shared_ptr<const std::string> ReplyCache::find(const std::string& key,
                                                    const FileStamp& stamp) {
  std::lock_guard lock(m_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // A stale body is dropped at once, so its bytes stop counting against the limit.
  if (!(it->second->stamp == stamp)) {
    drop_locked(it->second);
    return nullptr;
  }
  // Splicing relinks the node without invalidating the iterator held in the index.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->body;
}

void ReplyCache::insert(const std::string& key, const FileStamp& stamp,
                        std::shared_ptr<const std::string> body) {
  if (!body || body->size() > max_bytes_ || max_entries_ == 0) return;
  std::lock_guard lock(m_);
  if (auto it = index_.find(key); it != index_.end()) drop_locked(it->second);
  // With a limit of 100 bytes and 40 (oldest) and 50 held, adding 30 gives 120, so the 40 goes and
  // 80 remain.
  bytes_ += body->size();
  order_.push_front(Entry{key, stamp, std::move(body)});
  index_.emplace(key, order_.begin());
  while (bytes_ > max_bytes_ || order_.size() > max_entries_) drop_locked(std::prev(order_.end()));
}

std::size_t ReplyCache::bytes() const {
  std::lock_guard lock(m_);
  return bytes_;
}

// Call with m_ held. The index goes first because the key it needs lives in the list node.
void ReplyCache::drop_locked(std::list<Entry>::iterator it) {
  bytes_ -= it->body->size();
  index_.erase(it->key);
  order_.erase(it);
}

}  // namespace pacefold::local_api
