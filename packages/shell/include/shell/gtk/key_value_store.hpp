// A key-value store kept as one JSON object in a file, written atomically after every change,
// so a crash leaves either the old or the new file, never half of one.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace shell::gtk {

class KeyValueStore {
 public:
  // Reads `file` when it exists; a missing file is an empty store, a damaged one an error.
  static std::expected<KeyValueStore, std::string> open(std::filesystem::path file);
  KeyValueStore(KeyValueStore&& other) noexcept;

  std::optional<Json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  std::expected<void, std::string> set(std::string key, Json value);
  // Whether the key was there.
  std::expected<bool, std::string> erase(std::string_view key);
  std::expected<void, std::string> clear();
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  std::size_t size() const;
  std::expected<void, std::string> reload();
  std::expected<void, std::string> save() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit KeyValueStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::expected<void, std::string> save_locked() const;
  std::filesystem::path file_;
  mutable std::mutex m_;
  Json data_ = Json::object();
};

// Store names are one plain file name: letters, digits, ".", "-", "_", not starting with ".".
bool valid_store_name(std::string_view name);

}  // namespace shell::gtk
