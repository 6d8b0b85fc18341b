// The memory map's bytes, one buffer's variables by name, and the .ibt file's parts.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "test_kit/iracing/iracing_game.hpp"

namespace test_kit::iracing {
namespace {

// The header is 48 bytes of fields plus four 16-byte buffer entries, 112 in all. A table entry is
// 16 bytes of numbers plus text fields of 32, 64 and 32 bytes, which makes 144.
constexpr std::size_t kHeader = 112, kVarHeader = 144;
[[maybe_unused]] constexpr std::size_t kStatus = 4, kTickRate = 8, kUpdate = 12, kInfoLen = 16,
                                       kInfoOffset = 20, kNumVars = 24, kVarOffset = 28,
                                       kNumBuf = 32, kBufLen = 36, kVarBuf = 48;

std::size_t element_size(std::int32_t type) {
  return type == kDouble ? 8 : (type == kChar || type == kBool) ? 1 : 4;
}

// Longer text is cut to the field. Text that fills it has no terminator, so readers must bound the
// length. Shorter text relies on the bytes being zero already, and the field must lie inside
// bytes.
void put_text(std::vector<std::byte>& bytes, std::size_t at, std::string_view text,
              std::size_t field) {
  const std::size_t n = std::min(text.size(), field);
  std::memcpy(bytes.data() + at, text.data(), n);
}

}  // namespace

// Different prefixes give separate mappings and events, so several games can run side by side
// without meeting.
IRacingNames IRacingNames::with_prefix(std::string_view prefix) {
  IRacingNames n;
  n.mapping = "Local\\" + std::string(prefix) + "IRSDKMemMapFileName";
  n.event = "Local\\" + std::string(prefix) + "IRSDKDataValidEvent";
  return n;
}

// Lays out header, session text, variable table and buffers in that order. num_buf must not exceed
// 4: a fifth entry would begin at byte 112, where the session text starts.
IRacingImage IRacingImage::build(const std::vector<VarSpec>& vars, std::size_t session_info_size,
                                 std::int32_t num_buf) {
  IRacingImage img;
  const std::size_t table = kHeader + session_info_size;
  std::size_t buf_len = 0;
  for (const auto& v : vars) buf_len += element_size(v.type) * static_cast<std::size_t>(v.count);
  // Rounded up to a multiple of 16: a bool, a double and an int need 13 bytes and get 16.
  buf_len = (buf_len + 15) / 16 * 16;
  const std::size_t buffers = (table + vars.size() * kVarHeader + 15) / 16 * 16;
  // At least one buffer is allocated even when num_buf is 0, though the header then records 0.
  img.bytes_.assign(buffers + buf_len * static_cast<std::size_t>(std::max(num_buf, 1)),
                    std::byte{0});
  img.put_i32(0, 2);
  img.put_i32(kTickRate, 60);
  img.put_i32(kInfoLen, static_cast<std::int32_t>(session_info_size));
  img.put_i32(kInfoOffset, static_cast<std::int32_t>(kHeader));
  img.put_i32(kNumVars, static_cast<std::int32_t>(vars.size()));
  img.put_i32(kVarOffset, static_cast<std::int32_t>(table));
  img.put_i32(kNumBuf, num_buf);
  img.put_i32(kBufLen, static_cast<std::int32_t>(buf_len));
  for (std::int32_t i = 0; i < std::max(num_buf, 1); ++i) {
    img.put_i32(kVarBuf + 16 * static_cast<std::size_t>(i) + 4,
                static_cast<std::int32_t>(buffers + buf_len * static_cast<std::size_t>(i)));
  }
  // Values are packed with no alignment padding: a bool, a double and an int land at offsets 0, 1
  // and 9. The running sum must use the same sizes as buf_len above, or the last variables would
  // leave the buffer.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    const std::size_t at = table + i * kVarHeader;
    img.put_i32(at, v.type);
    img.put_i32(at + 4, static_cast<std::int32_t>(offset));
    img.put_i32(at + 8, v.count);
    put_text(img.bytes_, at + 16, v.name, 32);
    put_text(img.bytes_, at + 48, v.description, 64);
    put_text(img.bytes_, at + 112, v.unit, 32);
    offset += element_size(v.type) * static_cast<std::size_t>(v.count);
  }
  // The game always publishes a session document; a reader hands out no snapshot without one.
  // Written in place, so the change counter stays where the caller expects it.
  constexpr std::string_view kMinimalSessionInfo = "---\nWeekendInfo: {}\n...\n";
  // A smaller reserve gets no text at all rather than a cut document.
  if (session_info_size >= kMinimalSessionInfo.size()) {
    std::memcpy(img.bytes_.data() + kHeader, kMinimalSessionInfo.data(),
                kMinimalSessionInfo.size());
  }
  img.index_vars();
  return img;
}

// Input shorter than a header is padded with zeros, so missing header fields read as 0.
IRacingImage IRacingImage::from_bytes(std::vector<std::byte> bytes) {
  IRacingImage img;
  img.bytes_ = std::move(bytes);
  if (img.bytes_.size() < kHeader) img.bytes_.resize(kHeader);
  img.index_vars();
  return img;
}

// Rebuilds the name lookup from the bytes, so it has to run again whenever the table or its offset
// changes. It stops at the first entry that would pass the end, and of two entries with the same
// name the later one wins.
void IRacingImage::index_vars() {
  vars_.clear();
  const auto n = get_i32(kNumVars);
  const auto at = get_i32(kVarOffset);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::size_t h = static_cast<std::size_t>(at) + static_cast<std::size_t>(i) * kVarHeader;
    if (at < 0 || h + kVarHeader > bytes_.size()) break;
    const char* name = reinterpret_cast<const char*>(bytes_.data() + h + 16);
    std::string key(name, strnlen(name, 32));
    vars_[key] = VarLocation{get_i32(h), get_i32(h + 4), get_i32(h + 8)};
  }
}

// Reading past the end gives 0, and put_i32() drops such a write. memcpy is used because offsets
// need not be aligned.
std::int32_t IRacingImage::get_i32(std::size_t offset) const {
  std::int32_t v = 0;
  if (offset + 4 <= bytes_.size()) std::memcpy(&v, bytes_.data() + offset, 4);
  return v;
}

void IRacingImage::put_i32(std::size_t offset, std::int32_t value) {
  if (offset + 4 <= bytes_.size()) std::memcpy(bytes_.data() + offset, &value, 4);
}

std::int32_t IRacingImage::buf_len() const { return get_i32(kBufLen); }
std::int32_t IRacingImage::num_buf() const { return get_i32(kNumBuf); }
std::int32_t IRacingImage::buf_offset(std::int32_t i) const {
  return get_i32(kVarBuf + 16 * static_cast<std::size_t>(i) + 4);
}
std::int32_t IRacingImage::tick_count(std::int32_t i) const {
  return get_i32(kVarBuf + 16 * static_cast<std::size_t>(i));
}

// The highest tick wins and a tie keeps the lower index: ticks 7, 8, 6 give buffer 1. At most four
// entries are looked at.
std::int32_t IRacingImage::newest_buffer() const {
  std::int32_t best = 0;
  for (std::int32_t i = 1; i < std::min(num_buf(), 4); ++i) {
    if (tick_count(i) > tick_count(best)) best = i;
  }
  return best;
}

// The result is a view into bytes_, valid only while the image lives and its bytes are not
// replaced. A buffer that passes the end comes back empty.
std::span<const std::byte> IRacingImage::buffer(std::int32_t i) const {
  const auto at = static_cast<std::size_t>(buf_offset(i));
  const auto len = static_cast<std::size_t>(buf_len());
  if (at + len > bytes_.size()) return {};
  return {bytes_.data() + at, len};
}

void IRacingImage::set_session_info(std::string_view text) {
  const auto at = static_cast<std::size_t>(get_i32(kInfoOffset));
  const auto len = static_cast<std::size_t>(get_i32(kInfoLen));
  if (at + len > bytes_.size()) return;
  // The whole reserve is cleared first, or a shorter text would keep the tail of the old one. Text
  // longer than the reserve is cut, and the counter moves only when text was written.
  std::fill_n(bytes_.data() + at, len, std::byte{0});
  std::memcpy(bytes_.data() + at, text.data(), std::min(text.size(), len));
  put_i32(kUpdate, get_i32(kUpdate) + 1);
}

std::string IRacingImage::session_info() const {
  const auto at = static_cast<std::size_t>(get_i32(kInfoOffset));
  const auto len = static_cast<std::size_t>(get_i32(kInfoLen));
  if (at + len > bytes_.size()) return {};
  const char* p = reinterpret_cast<const char*>(bytes_.data() + at);
  // Text that fills the reserve has no terminator, so the length is bounded.
  return std::string(p, strnlen(p, len));
}

// Keeps a pointer to the image's variable index, so the image must outlive the buffer. The data
// starts at zero, which is what variables nobody sets will show.
VarBuffer::VarBuffer(const IRacingImage& image)
    : vars_(&image.vars()), data_(static_cast<std::size_t>(std::max(image.buf_len(), 0))) {}

platform::Result<IbtFile> read_ibt(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        platform::Error{platform::ErrorKind::not_found, "cannot open " + path.string(), 0});
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file's leading fields sit at the same offsets as in the memory map, so the image class
  // reads both.
  const auto img = IRacingImage::from_bytes(
      std::vector<std::byte>(reinterpret_cast<const std::byte*>(raw.data()),
                             reinterpret_cast<const std::byte*>(raw.data()) + raw.size()));
  IbtFile f;
  f.num_vars = img.get_i32(kNumVars);
  f.var_header_offset = img.get_i32(kVarOffset);
  f.buf_len = img.buf_len();
  f.tick_rate = img.get_i32(kTickRate);
  const std::size_t table_end = static_cast<std::size_t>(f.var_header_offset) +
                                static_cast<std::size_t>(f.num_vars) * kVarHeader;
  // The signs are tested as well as the sum, because a negative field cast to size_t can wrap
  // table_end to a small value.
  if (f.num_vars < 0 || f.var_header_offset < 0 || f.buf_len <= 0 ||
      table_end > img.bytes().size()) {
    return std::unexpected(platform::Error{platform::ErrorKind::invalid_argument,
                                           path.string() + " is not an .ibt file", 0});
  }
  // Copied from byte 0, so var_header_offset can index this copy directly.
  f.header_and_table.assign(img.bytes().begin(),
                            img.bytes().begin() + static_cast<std::ptrdiff_t>(table_end));
  f.session_info = img.session_info();
  const auto first = static_cast<std::size_t>(img.buf_offset(0));
  const auto len = static_cast<std::size_t>(f.buf_len);
  // Records fill the rest of the file from the first buffer's offset, and an incomplete last one
  // is dropped. With a start of 1000, a length of 400 and 2300 bytes, records begin at 1000, 1400
  // and 1800, and 100 bytes are left over.
  for (std::size_t at = first; at + len <= img.bytes().size(); at += len) {
    f.records.emplace_back(img.bytes().begin() + static_cast<std::ptrdiff_t>(at),
                           img.bytes().begin() + static_cast<std::ptrdiff_t>(at + len));
  }
  return f;
}

}  // namespace test_kit::iracing
