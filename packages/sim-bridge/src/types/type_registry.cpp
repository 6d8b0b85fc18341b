/*
 * Keeps named type descriptions by key and builds the small description values they consist of. A
 * type may first be entered as a placeholder, which lets descriptions refer to it before it is
 * finished, and complete then fills that same entry. Creation order is recorded once per key, and
 * a separate bounded stack tracks containers being described in place.
 */
#include "sim_bridge/types/type_description.hpp"

namespace sim_bridge {

std::strong_ordering operator<=>(const TypeKey& a, const TypeKey& b) noexcept {
  // char_traits<char> compares as unsigned char, which is the byte order the keys need.
  if (const int c = a.name.compare(b.name); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // The id decides only between equal names, so entries that share a name sort next to each other.
  return a.id <=> b.id;
}

bool TypeRegistry::contains(const TypeKey& key) const { return entries_.contains(key); }

bool TypeRegistry::is_placeholder(const TypeKey& key) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && !it->second.has_value();
}

void TypeRegistry::insert_placeholder(const TypeKey& key) {
  // try_emplace leaves an existing entry alone, so a repeated call neither resets a completed type
  // nor lists its key twice.
  if (entries_.try_emplace(key, std::nullopt).second) creation_order_.push_back(key);
}

void TypeRegistry::complete(NamedTypeDescription description) {
  // Copied first because description is moved from below.
  const TypeKey key = description.key;
  const auto [it, inserted] = entries_.try_emplace(key, std::nullopt);
  if (inserted) creation_order_.push_back(key);
  it->second = std::move(description);
}

// Skips placeholders. The pointer refers into the registry's own entry, and null means no
// completed type has that name.
const NamedTypeDescription* TypeRegistry::find(std::string_view name) const {
  for (const auto& [key, entry] : entries_) {
    if (key.name == name && entry) return &*entry;
  }
  return nullptr;
}

// A refused push leaves the stack unchanged, so pop only after a push that succeeded.
std::expected<void, std::string_view> TypeRegistry::push_in_place(const TypeKey& container) {
  if (in_place_.size() >= kInPlaceStackLimit) {
    return std::unexpected(kTypeRecursionLimitMessage);
  }
  in_place_.push_back(container);
  return {};
}

void TypeRegistry::pop_in_place() {
  if (!in_place_.empty()) in_place_.pop_back();
}

TypeDescription primitive(Primitive kind) { return {PrimitiveType{kind}}; }

TypeDescription nullable(TypeDescription inner) { return {NullableType{std::move(inner)}}; }

TypeDescription list_of(TypeDescription element, std::optional<std::size_t> length) {
  return {ListType{std::move(element), length, false}};
}

TypeDescription map_of(TypeDescription key, TypeDescription value) {
  return {MapType{std::move(key), std::move(value)}};
}

TypeDescription reference_to(const TypeKey& key) { return {TypeReference{key}}; }

TypeDescription unit_tuple() { return {TupleType{}}; }

}  // namespace sim_bridge
