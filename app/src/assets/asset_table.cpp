/*
 * Looks up files built into the program and unpacks them. A path is hashed to a slot of the
 * generated table, the entry found there is checked by its full path, and its Brotli data is
 * inflated anew on each call. Page requests go through the fallbacks of resolve().
 */
#include "pacefold/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <cstdint>

#include "pacefold/assets/asset_table_data.hpp"

namespace pacefold::assets {
namespace {

// The slots are laid out for this hash and the table's seed; changing it here alone makes lookups
// miss.
std::uint32_t fnv1a(std::uint32_t seed, std::string_view s) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::optional<std::string> inflate(const AssetEntry& e) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  const uint8_t* next_in = e.data;
  std::size_t avail_in = e.size;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at the start, so a request for more input means truncated data: it ends
  // the loop and yields nothing.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const auto& t = generated::kTable;
  if (t.slot_count == 0) return std::nullopt;
  int idx = t.slots[fnv1a(t.seed, path) % t.slot_count];
  // An unknown path also lands on some slot, hence the comparison.
  if (idx < 0 || t.entries[idx].path != path) return std::nullopt;
  return inflate(t.entries[idx]);
}

std::string AssetTable::resolve(std::string_view path) const {
  // "/viewer" is tried as "/viewer", "/viewer.html" and "/index.html", in that order.
  if (auto hit = get(path)) return *hit;
  if (auto hit = get(std::string(path) + ".html")) return *hit;
  return get("/index.html").value_or(std::string());
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  const auto& t = generated::kTable;
  for (std::size_t i = 0; i < t.entry_count; ++i) out.emplace_back(t.entries[i].path);
  return out;
}

std::vector<std::string> AssetTable::script_hashes() const {
  std::vector<std::string> out;
  const auto& t = generated::kTable;
  for (std::size_t i = 0; i < t.script_hash_count; ++i) out.emplace_back(t.script_hashes[i]);
  return out;
}

const AssetTable& embedded_assets() {
  static const AssetTable table;
  return table;
}

}  // namespace pacefold::assets
