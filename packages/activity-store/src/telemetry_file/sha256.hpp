#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace activity_store::detail {

// SHA-256 over the pieces in order, as if they were one buffer. A backend that cannot hash
// (allocation failure) returns all zeros, which then simply fails to verify.
std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> pieces);

}  // namespace activity_store::detail
