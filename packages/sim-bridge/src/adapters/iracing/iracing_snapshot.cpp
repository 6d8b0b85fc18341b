// The layout helpers, the variable map and the typed reads of a snapshot.
#include <algorithm>

#include "sim_bridge/adapters/iracing/iracing_reader.hpp"

namespace sim_bridge::iracing {

// Gives the width of one element in bytes. The final return is reached only by a value outside the
// enumerators, for instance one made by a cast.
std::size_t element_size(VarType type) noexcept {
  switch (type) {
    case VarType::Char:
    case VarType::Bool:
      return 1;
    case VarType::Int:
    case VarType::BitField:
    case VarType::Float:
      return 4;
    case VarType::Double:
      return 8;
  }
  return 1;
}

std::optional<VarType> var_type_from_id(std::int32_t id) noexcept {
  // The unsigned cast lets one comparison reject both ends: -1 turns into 4294967295 and fails
  // like 6 does. Ids 0 to 5 are then cast directly, so the enumerators must keep that numbering.
  if (static_cast<std::uint32_t>(id) > 5u) return std::nullopt;
  return static_cast<VarType>(id);
}

IRacingHeader IRacingHeader::copy_from(const std::byte* view) noexcept {
  IRacingHeader h;
  // The caller must supply at least kHeaderSize readable bytes, as no length is passed in. The
  // copy keeps later reads independent of the source memory.
  std::memcpy(h.bytes.data(), view, kHeaderSize);
  return h;
}

// Decodes the table of variable headers into a map keyed by name. Entries with an unknown type or
// a range outside the buffer are dropped one by one, so a bad entry does not cost the others.
VarMap build_var_map(std::span<const std::byte> table, std::int32_t num_vars,
                     std::int32_t buf_len) {
  VarMap map;
  if (num_vars <= 0) return map;
  // The announced count is capped by the whole records the table really holds. If 100 are
  // announced but the bytes cover 40 and a half, 40 are read.
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(num_vars), table.size() / kVarHeaderSize);
  map.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* h = table.data() + i * kVarHeaderSize;
    const auto type = var_type_from_id(load_unchecked<std::int32_t>(h + var_header::type));
    if (!type) continue;
    VarHeader v;
    v.var_type = *type;
    v.offset = load_unchecked<std::int32_t>(h + var_header::offset);
    v.count = load_unchecked<std::int32_t>(h + var_header::count);
    // A variable must lie inside one buffer; anything else would read past the copy.
    if (v.offset < 0 || v.count < 0 || v.offset + v.byte_length() > std::int64_t{buf_len}) {
      continue;
    }
    v.count_as_time = h[var_header::count_as_time] != std::byte{0};
    v.name = decode_cp1252(h + var_header::name, var_header::name_size);
    v.description = decode_cp1252(h + var_header::description, var_header::description_size);
    v.unit = decode_cp1252(h + var_header::unit, var_header::unit_size);
    // The key is a separate copy because the header, moved in the next line, keeps its own name.
    // If a name occurs twice, the later entry replaces the earlier one.
    std::string key = v.name;
    map.insert_or_assign(std::move(key), std::move(v));
  }
  return map;
}

namespace {

// The variable's bytes, or none for a missing name, a count of 0 or bytes outside the copy.
struct Found {
  // Both pointers borrow from the snapshot, the header from its variable map and the bytes from
  // its data, so a Found must not outlive either.
  const VarHeader* header = nullptr;
  const std::byte* bytes = nullptr;
};

// The shared gate of the typed reads: once it returns a value, the full range of count elements is
// readable. Each reader then only has to check the type.
std::optional<Found> locate(const IRacingSimState& s, std::string_view name) noexcept {
  const VarHeader* v = s.find(name);
  if (v == nullptr || v->count <= 0) return std::nullopt;
  const std::int64_t end = v->offset + v->byte_length();
  // The range is tested again here against the bytes actually held, because the map was built
  // against a stated buffer length. A Float at offset 100 with count 4 ends at 116 and needs at
  // least 116 bytes.
  if (v->offset < 0 || end > static_cast<std::int64_t>(s.data.size())) return std::nullopt;
  return Found{v, s.data.data() + v->offset};
}

const YamlNode& empty_document() {
  // One shared empty map that lives until the program ends, so yaml() can hand out a reference
  // even without session information. Every lookup in it finds nothing.
  static const YamlNode empty = YamlNode::map();
  return empty;
}

}  // namespace

// The returned pointer refers into the variable map and is valid only as long as that map exists
// unchanged.
const VarHeader* IRacingSimState::find(std::string_view name) const noexcept {
  if (!var_headers) return nullptr;
  auto it = var_headers->find(name);
  return it == var_headers->end() ? nullptr : &it->second;
}

// Reads the first element only, even if the variable is an array. Int and Char are accepted, and
// other types give nothing.
std::optional<std::int32_t> IRacingSimState::read_i32(std::string_view name) const noexcept {
  auto f = locate(*this, name);
  if (!f) return std::nullopt;
  switch (f->header->var_type) {
    case VarType::Int:
      return load_unchecked<std::int32_t>(f->bytes);
    case VarType::Char:
      // Char is widened as unsigned, so the byte 0xFF reads as 255 and not as -1.
      return std::int32_t{std::to_integer<std::uint8_t>(f->bytes[0])};
    default:
      return std::nullopt;
  }
}

std::optional<float> IRacingSimState::read_f32(std::string_view name) const noexcept {
  auto f = locate(*this, name);
  // A Double is not narrowed to float; it counts as absent here.
  if (!f || f->header->var_type != VarType::Float) return std::nullopt;
  return load_unchecked<float>(f->bytes);
}

std::optional<double> IRacingSimState::read_f64(std::string_view name) const noexcept {
  auto f = locate(*this, name);
  if (!f) return std::nullopt;
  if (f->header->var_type == VarType::Double) return load_unchecked<double>(f->bytes);
  // Widening a float to double loses nothing, so a Float variable is accepted as well.
  if (f->header->var_type == VarType::Float) return double{load_unchecked<float>(f->bytes)};
  return std::nullopt;
}

std::optional<bool> IRacingSimState::read_bool(std::string_view name) const noexcept {
  auto f = locate(*this, name);
  if (!f) return std::nullopt;
  if (f->header->var_type != VarType::Char && f->header->var_type != VarType::Bool) {
    return std::nullopt;
  }
  return f->bytes[0] != std::byte{0};
}

// The alternative held by the result follows the stored type, which lets callers branch on it.
// Monostate means that the variable could not be located.
VarValue IRacingSimState::read_value(std::string_view name) const noexcept {
  auto f = locate(*this, name);
  if (!f) return std::monostate{};
  switch (f->header->var_type) {
    case VarType::Char:
      return std::to_integer<std::uint8_t>(f->bytes[0]);
    case VarType::Bool:
      return f->bytes[0] != std::byte{0};
    case VarType::Int:
      return load_unchecked<std::int32_t>(f->bytes);
    case VarType::BitField:
      return load_unchecked<std::uint32_t>(f->bytes);
    case VarType::Float:
      return load_unchecked<float>(f->bytes);
    case VarType::Double:
      return load_unchecked<double>(f->bytes);
  }
  return std::monostate{};
}

// Two kinds of failure differ here: a variable that cannot be located gives nullopt, while one of
// an unsuitable type gives an empty vector. The two array reads below follow the same rule.
std::optional<std::vector<std::int32_t>> IRacingSimState::read_array_i32(
    std::string_view name) const {
  auto f = locate(*this, name);
  if (!f) return std::nullopt;
  std::vector<std::int32_t> out;
  const auto count = static_cast<std::size_t>(f->header->count);
  if (f->header->var_type == VarType::Int) {
    out.resize(count);
    // This stays in bounds because locate checked the range of all count elements, not just the
    // first.
    std::memcpy(out.data(), f->bytes, count * sizeof(std::int32_t));
  } else if (f->header->var_type == VarType::Char) {
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(std::to_integer<std::uint8_t>(f->bytes[i]));
  }
  return out;
}

std::optional<std::vector<float>> IRacingSimState::read_array_f32(std::string_view name) const {
  auto f = locate(*this, name);
  if (!f) return std::nullopt;
  std::vector<float> out;
  if (f->header->var_type == VarType::Float) {
    const auto count = static_cast<std::size_t>(f->header->count);
    out.resize(count);
    std::memcpy(out.data(), f->bytes, count * sizeof(float));
  }
  return out;
}

std::optional<std::vector<bool>> IRacingSimState::read_array_bool(std::string_view name) const {
  auto f = locate(*this, name);
  if (!f) return std::nullopt;
  std::vector<bool> out;
  if (f->header->var_type == VarType::Char || f->header->var_type == VarType::Bool) {
    const auto count = static_cast<std::size_t>(f->header->count);
    out.reserve(count);
    // std::vector<bool> packs its elements and offers no plain storage to copy into, so the bytes
    // are converted one at a time.
    for (std::size_t i = 0; i < count; ++i) out.push_back(f->bytes[i] != std::byte{0});
  }
  return out;
}

// Callers can search the result without a null check. The reference lasts as long as the session
// information this snapshot holds, or for good if it is the shared empty map.
const YamlNode& IRacingSimState::yaml() const noexcept {
  return session_info ? *session_info : empty_document();
}

}  // namespace sim_bridge::iracing
