// Little-endian fields of the compact binary encoding, and a reader that never runs past the
// bytes it was given.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace activity_store::bin {

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  if constexpr (std::is_same_v<T, float>) {
    put(out, std::bit_cast<std::uint32_t>(value));
  } else {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
  }
}

template <class T>
T get(const std::uint8_t* p) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(get<std::uint32_t>(p));
  } else {
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(U(p[i]) << (8 * i));
    return static_cast<T>(bits);
  }
}

// Sequential reads over a byte span; each read fails (empty optional) instead of overrunning.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

  template <class T>
  std::optional<T> read() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = get<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The u64 count that opens a sequence of fixed-size records, checked against the bytes after it
// before anything is allocated; `what` names the records in the error text ("samples").
inline std::expected<std::uint64_t, std::string> read_record_count(Reader& r,
                                                                   std::size_t record_size,
                                                                   std::string_view what) {
  const std::size_t total = r.remaining();
  auto count = r.read<std::uint64_t>();
  if (!count) {
    return std::unexpected("unexpected end of input: " + std::to_string(total) +
                           " bytes, the sample count needs 8");
  }
  if (*count > r.remaining() / record_size) {
    return std::unexpected("unexpected end of input: " + std::to_string(*count) + " " +
                           std::string(what) + " need " + std::to_string(*count * record_size) +
                           " bytes, " + std::to_string(r.remaining()) + " present");
  }
  return *count;
}

}  // namespace activity_store::bin
