/*
 * Adapts raw bytes to the shared text decoder, giving an empty string for a null pointer or zero
 * length.
 */
#include <support/text.hpp>

#include "sim_bridge/adapters/iracing/iracing_reader.hpp"

namespace sim_bridge::iracing {

std::string decode_cp1252(const std::byte* bytes, std::size_t n) {
  if (bytes == nullptr || n == 0) return {};
  return support::text::decode_cp1252(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), n));
}

}  // namespace sim_bridge::iracing
