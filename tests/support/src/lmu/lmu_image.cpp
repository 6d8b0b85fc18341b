/*
 * Writes text and raw bytes into the game image at offsets the caller must keep in range.
 */
#include "test_kit/lmu/lmu_image.hpp"

#include <algorithm>

namespace test_kit::lmu {

void LmuImage::put_text(std::size_t offset, std::size_t width, std::string_view text) {
  std::byte* field = bytes_.data() + offset;
  // Zeroing first wipes a longer earlier text. Text that fills the width leaves no ending zero.
  std::fill(field, field + width, std::byte{0});
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

void LmuImage::put_bytes(std::size_t offset, std::span<const std::byte> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void LmuImage::clear() { std::fill(bytes_.begin(), bytes_.end(), std::byte{0}); }

}  // namespace test_kit::lmu
