/*
 * Keeps one JSON object in memory and mirrors it to one file. Opening parses the file; after that,
 * lookups are answered from memory, and a change rewrites the whole file before the mutex is
 * released. If that write fails, the content held before the change is put back, so callers never
 * see a value the store reported as unsaved. The root stays a JSON object throughout, which the
 * listing methods rely on.
 */
#include "shell/gtk/key_value_store.hpp"

#include <fmt/format.h>

#include <support/file.hpp>

#include "shell/gtk/atomic_file.hpp"

namespace shell::gtk {

namespace {

// Stores are small settings files; anything larger is not one of ours.
constexpr std::uintmax_t kMaxStoreBytes = 16u << 20;

// A file that does not exist reads as an empty object, so a new store opens without error and its
// file first appears with the first write.
std::expected<Json, std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Json::object();
  auto text = support::file::read_regular_file(file, kMaxStoreBytes);
  if (!text && text.error().kind == support::file::FileError::Kind::too_large) {
    return std::unexpected(fmt::format("{} is too large", file.string()));
  }
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error().text));
  auto parsed = support::json::parse(*text);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", file.string(), parsed.error().text()));
  // Any other root is refused here because keys(), values() and entries() dereference as_object()
  // without a check.
  if (!parsed->is_object()) return std::unexpected(fmt::format("{}: not an object", file.string()));
  return std::move(*parsed);
}

}  // namespace

bool valid_store_name(std::string_view name) {
  // Slashes are outside the accepted set and a leading dot is refused, so a name is always a
  // single path component: `a.json` passes, `../a` fails on its first character and `a/b` on the
  // slash.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<KeyValueStore, std::string> KeyValueStore::open(std::filesystem::path file) {
  KeyValueStore store(std::move(file));
  auto data = read_file(store.file_);
  if (!data) return std::unexpected(data.error());
  store.data_ = std::move(*data);
  return store;
}

// The mutex cannot move, so the new object starts with its own. The source is not locked, so no
// other thread may be using it.
KeyValueStore::KeyValueStore(KeyValueStore&& other) noexcept
    : file_(std::move(other.file_)), data_(std::move(other.data_)) {}

std::optional<Json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(m_);
  const Json* v = data_.find(key);
  if (v == nullptr) return std::nullopt;
  // Returns a copy, since the pointer into data_ is only good while the lock is held. A stored
  // null comes back as a Json value, an absent key as nullopt.
  return *v;
}

bool KeyValueStore::has(std::string_view key) const {
  std::lock_guard lock(m_);
  return data_.find(key) != nullptr;
}

std::expected<void, std::string> KeyValueStore::set(std::string key, Json value) {
  std::lock_guard lock(m_);
  Json before = data_;
  data_.set(std::move(key), std::move(value));
  auto saved = save_locked();
  if (!saved) data_ = std::move(before);
  return saved;
}

std::expected<bool, std::string> KeyValueStore::erase(std::string_view key) {
  std::lock_guard lock(m_);
  auto* members = data_.as_object();
  if (members == nullptr) return false;
  // Copied before erase_if, which edits data_ in place through `members`.
  Json before = data_;
  const auto old = members->size();
  std::erase_if(*members, [&](const support::json::Member& m) { return m.key == key; });
  // An unchanged count means the key was absent: nothing is written and the answer is false, not
  // an error.
  if (members->size() == old) return false;
  if (auto saved = save_locked(); !saved) {
    data_ = std::move(before);
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<void, std::string> KeyValueStore::clear() {
  std::lock_guard lock(m_);
  Json before = std::move(data_);
  data_ = Json::object();
  auto saved = save_locked();
  if (!saved) data_ = std::move(before);
  return saved;
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& m : *data_.as_object()) out.push_back(m.key);
  return out;
}

std::vector<Json> KeyValueStore::values() const {
  std::lock_guard lock(m_);
  std::vector<Json> out;
  for (const auto& m : *data_.as_object()) out.push_back(m.value);
  return out;
}

std::vector<std::pair<std::string, Json>> KeyValueStore::entries() const {
  std::lock_guard lock(m_);
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& m : *data_.as_object()) out.emplace_back(m.key, m.value);
  return out;
}

std::size_t KeyValueStore::size() const {
  std::lock_guard lock(m_);
  return data_.size();
}

std::expected<void, std::string> KeyValueStore::reload() {
  auto data = read_file(file_);
  // Returning before data_ is touched keeps the content in memory when the file cannot be read or
  // parsed.
  if (!data) return std::unexpected(data.error());
  std::lock_guard lock(m_);
  data_ = std::move(*data);
  return {};
}

std::expected<void, std::string> KeyValueStore::save() const {
  std::lock_guard lock(m_);
  return save_locked();
}

// The caller must hold m_. Methods that already hold it come here because save() would lock it
// again.
std::expected<void, std::string> KeyValueStore::save_locked() const {
  return write_file_atomically(file_, support::json::to_json(data_));
}

}  // namespace shell::gtk
