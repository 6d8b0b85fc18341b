#pragma once
// Layout of the generated asset table (see tools/embed_assets.cpp).
#include <cstddef>
#include <cstdint>

namespace pacefold::assets {

struct AssetEntry {
  const char* path;
  const unsigned char* data;  // Brotli-compressed file
  std::size_t size;
};

struct AssetTableData {
  const AssetEntry* entries;
  std::size_t entry_count;
  const int* slots;  // slot -> entry index, or -1
  std::uint32_t slot_count;
  std::uint32_t seed;
  const char* const* script_hashes;  // "'sha256-…'" of each script file
  std::size_t script_hash_count;
};

namespace generated {
extern const AssetTableData kTable;
}

}  // namespace pacefold::assets
