// iRacing's shared-memory layout: the 112-byte header, its four buffer descriptors, the 144-byte
// variable headers and the variable types. Little-endian; every offset counts from the start of
// the mapped view. Fields are read byte-wise from wherever they lie, never through a cast pointer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim_bridge::iracing {

static_assert(std::endian::native == std::endian::little, "the layout is read as little-endian");

inline constexpr std::string_view kMemMapName = "Local\\IRSDKMemMapFileName";
inline constexpr std::string_view kDataValidEventName = "Local\\IRSDKDataValidEvent";
inline constexpr std::string_view kBroadcastMessageName = "IRSDK_BROADCASTMSG";

inline constexpr std::int32_t kSupportedVersion = 2;
inline constexpr std::size_t kHeaderSize = 112;
inline constexpr std::size_t kVarHeaderSize = 144;
inline constexpr std::size_t kMaxBuffers = 4;
inline constexpr std::int32_t kStatusConnected = 1;

namespace header {
inline constexpr std::size_t version = 0, status = 4, tick_rate = 8, session_info_update = 12,
                             session_info_len = 16, session_info_offset = 20, num_vars = 24,
                             var_header_offset = 28, num_buf = 32, buf_len = 36, var_buf = 48;
inline constexpr std::size_t descriptor_size = 16, descriptor_tick = 0, descriptor_offset = 4;
}  // namespace header

namespace var_header {
inline constexpr std::size_t type = 0, offset = 4, count = 8, count_as_time = 12, name = 16,
                             description = 48, unit = 112;
inline constexpr std::size_t name_size = 32, description_size = 64, unit_size = 32;
}  // namespace var_header

enum class VarType : std::uint8_t {
  Char = 0,
  Bool = 1,
  Int = 2,
  BitField = 3,
  Float = 4,
  Double = 5
};

// Size of one element; the type ids 0 to 5 only.
std::size_t element_size(VarType type) noexcept;
// The type of a raw id; none outside 0 to 5 (negative ids included).
std::optional<VarType> var_type_from_id(std::int32_t id) noexcept;

// A value of type T at `offset`, or none when it does not lie inside `bytes`.
template <class T>
std::optional<T> load_at(std::span<const std::byte> bytes, std::size_t offset) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A value of type T at `offset`, the caller having checked the range.
template <class T>
T load_unchecked(const std::byte* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// A copy of the 112 header bytes, the buffer descriptors included.
struct IRacingHeader {
  std::array<std::byte, kHeaderSize> bytes{};

  static IRacingHeader copy_from(const std::byte* view) noexcept;
  std::int32_t field(std::size_t offset) const noexcept {
    return load_unchecked<std::int32_t>(bytes.data() + offset);
  }
  std::int32_t version() const noexcept { return field(header::version); }
  std::int32_t status() const noexcept { return field(header::status); }
  std::int32_t session_info_update() const noexcept { return field(header::session_info_update); }
  std::int32_t session_info_len() const noexcept { return field(header::session_info_len); }
  std::int32_t session_info_offset() const noexcept { return field(header::session_info_offset); }
  std::int32_t num_vars() const noexcept { return field(header::num_vars); }
  std::int32_t var_header_offset() const noexcept { return field(header::var_header_offset); }
  std::int32_t num_buf() const noexcept { return field(header::num_buf); }
  std::int32_t buf_len() const noexcept { return field(header::buf_len); }
  std::int32_t tick_count(std::size_t i) const noexcept {
    return field(header::var_buf + i * header::descriptor_size + header::descriptor_tick);
  }
  std::int32_t buf_offset(std::size_t i) const noexcept {
    return field(header::var_buf + i * header::descriptor_size + header::descriptor_offset);
  }
};

// One usable entry of the variable table.
struct VarHeader {
  std::string name;
  std::string description;
  std::string unit;
  std::int64_t offset = 0;
  std::int64_t count = 0;
  bool count_as_time = false;
  VarType var_type = VarType::Char;

  // Bytes the variable occupies inside a buffer.
  std::int64_t byte_length() const noexcept {
    return count * static_cast<std::int64_t>(element_size(var_type));
  }
};

}  // namespace sim_bridge::iracing
