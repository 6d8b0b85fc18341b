/*
 * Builds a text report on where a track's AI line is looked for and what its bytes hold.
 * debug_track_map_in resolves the file, then either lists the paths tried through
 * ai_dump_not_found or reads the whole file and passes it to dump_ai_line_bytes. The dump works on
 * raw offsets instead of the spline reader, so it can also describe a file that does not parse.
 * Text is appended in order and returned early where a step can't go on.
 */
#include "pacefold/track_map/ai_line_dump.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pacefold/lib/services.hpp>
#include <pacefold/track_map/ac_track_map.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_ai_spline.hpp>
#include <support/text.hpp>
#include <system_error>

namespace pacefold {

namespace {

namespace fs = std::filesystem;

// Assembles the value little-endian from single bytes, so the host's byte order and the alignment
// of at do not matter: the hex bytes 10 27 00 00 give 10000. There is no bounds check; callers
// must make sure that at + 4 does not pass the end.
std::uint32_t ai_dump_u32(std::string_view bytes, std::size_t at) {
  unsigned char b[4];
  std::memcpy(b, bytes.data() + at, 4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::int32_t ai_dump_i32(std::string_view bytes, std::size_t at) {
  return static_cast<std::int32_t>(ai_dump_u32(bytes, at));
}
float ai_dump_f32(std::string_view bytes, std::size_t at) {
  return std::bit_cast<float>(ai_dump_u32(bytes, at));
}

// The debug form of an optional text: None, or Some("...") with quotes, backslashes and control
// characters escaped.
std::string ai_dump_debug_text(std::optional<std::string_view> text) {
  if (!text) return "None";
  return "Some(" + support::text::debug_quoted(*text) + ")";
}

std::string_view ai_dump_bool(bool v) { return v ? "true" : "false"; }

// Prints up to ten 32-bit words, each as float and as integer, so either reading can be
// recognised. Stops before a word that would run past the end, so a short tail prints fewer lines.
void ai_dump_words(std::string& out, std::string_view bytes, std::size_t start) {
  for (std::size_t rel = 0; rel < 40; rel += 4) {
    if (start + rel + 4 > bytes.size()) break;
    out += fmt::format("  +{}: f32={:.4f} i32={}\n", rel, ai_dump_f32(bytes, start + rel),
                       ai_dump_i32(bytes, start + rel));
  }
}

std::string ai_dump_not_found(const fs::path& install, std::string_view track_name,
                              std::optional<std::string_view> track_config) {
  std::string out;
  std::error_code ec;
  // A name that is not one plain component is never joined to a folder that gets looked at.
  const bool track_plain = is_plain_track_folder_name(track_name);
  const fs::path track_dir = install / "content" / "tracks" / fs::path(std::string(track_name));
  // track_plain comes first in the &&, so the file system is not asked about a name that failed
  // the check; the path is still printed.
  const bool track_exists = track_plain && fs::is_directory(track_dir, ec);
  out +=
      fmt::format("Track dir: {} (exists: {})\n", track_dir.string(), ai_dump_bool(track_exists));
  if (track_config) {
    const fs::path config_ai =
        track_dir / fs::path(std::string(*track_config)) / "ai" / "fast_lane.ai";
    const bool exists = track_plain && is_plain_track_folder_name(*track_config) &&
                        fs::is_regular_file(config_ai, ec);
    out += fmt::format("Config path tried: {} (exists: {})\n", config_ai.string(),
                       ai_dump_bool(exists));
  }
  const fs::path base_ai = track_dir / "ai" / "fast_lane.ai";
  out += fmt::format("Base path tried: {} (exists: {})\n", base_ai.string(),
                     ai_dump_bool(track_plain && fs::is_regular_file(base_ai, ec)));
  if (track_exists) {
    out += "Subdirectories:\n";
    fs::directory_iterator it(track_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_symlink(entry_ec) || entry_ec || !it->is_directory(entry_ec) || entry_ec) continue;
      out += fmt::format("  {} (has ai: {})\n", it->path().filename().string(),
                         ai_dump_bool(has_fast_lane_ai(it->path())));
    }
  }
  out += "Spline file NOT FOUND\n";
  return out;
}

}  // namespace

std::string dump_ai_line_bytes(std::string_view bytes) {
  std::string out = fmt::format("File size: {} bytes\n", bytes.size());
  if (bytes.size() < 16) return out + "File too small\n";
  const std::int32_t points = ai_dump_i32(bytes, 4);
  out += fmt::format("Header: version={}, points={}, field3={}, field4={}\n", ai_dump_i32(bytes, 0),
                     points, ai_dump_i32(bytes, 8), ai_dump_i32(bytes, 12));
  if (points > 0) {
    // Tries several header sizes and reports those that leave a whole number of bytes per point.
    // With 10 points and 216 bytes, a 16-byte header leaves 200 and prints per_point=20; headers
    // of 8, 12 and 20 leave 208, 204 and 196 and print nothing.
    for (std::size_t h : {8, 12, 16, 20}) {
      // Keeps the unsigned subtraction below from wrapping on a short file.
      if (bytes.size() <= h) continue;
      const std::size_t rest = bytes.size() - h;
      if (rest % static_cast<std::size_t>(points) == 0) {
        out += fmt::format("  header={} → per_point={} EXACT\n", h,
                           rest / static_cast<std::size_t>(points));
      }
    }
  }
  for (auto [label, at] :
       {std::pair{"Pos[0]", std::size_t{16}}, std::pair{"Pos[1]", std::size_t{36}}}) {
    // A record is read as four floats and an integer, 20 bytes; one cut off by the end is left
    // out.
    if (at + 20 > bytes.size()) continue;
    out +=
        fmt::format("{} @{}: x={:.1f} y={:.1f} z={:.1f} d={:.1f} id={}\n", label, at,
                    ai_dump_f32(bytes, at), ai_dump_f32(bytes, at + 4), ai_dump_f32(bytes, at + 8),
                    ai_dump_f32(bytes, at + 12), ai_dump_i32(bytes, at + 16));
  }
  // Computed wide, so no stored count can wrap it.
  const std::int64_t pos_end = std::int64_t{points} * 20 + 16;
  out += fmt::format("Pos section ends at offset {}\n", pos_end);
  // A negative count puts pos_end below 16 and is stopped before the cast to unsigned. With 100
  // points the section ends at 2016, and the words are printed if there are at least 2056 bytes.
  if (pos_end >= 16 && static_cast<std::uint64_t>(pos_end) + 40 <= bytes.size()) {
    out += "After pos section:\n";
    ai_dump_words(out, bytes, static_cast<std::size_t>(pos_end));
  }
  // Shorter input starts at 0 instead of wrapping below it.
  const std::size_t start = bytes.size() >= 40 ? bytes.size() - 40 : 0;
  out += fmt::format("Last 40 bytes (from offset {}):\n", start);
  ai_dump_words(out, bytes, start);
  return out;
}

std::string debug_track_map_in(const std::optional<fs::path>& install_dir,
                               std::string_view track_name,
                               std::optional<std::string_view> track_config) {
  std::string out =
      fmt::format("Track: {}\nConfig: {}\n", track_name, ai_dump_debug_text(track_config));
  if (!install_dir) return out + "AC Install: NOT FOUND\n";
  out += fmt::format("AC Install: {}\n", install_dir->string());
  auto file = sim_bridge::ac::ac_track_content_paths(*install_dir, track_name, track_config);
  if (!file) return out + ai_dump_not_found(*install_dir, track_name, track_config);
  out += fmt::format("Spline file: {}\n", file->string());
  std::ifstream in(*file, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets failbit but not eofbit and lands here. An empty file that did open goes on
  // to the dump, which reports it as too small.
  if (!in && !in.eof()) {
    return out + fmt::format("File read FAILED: {}\n", std::generic_category().message(errno));
  }
  return out + dump_ai_line_bytes(bytes);
}

std::string debug_track_map(std::string_view track_name,
                            std::optional<std::string_view> track_config) {
  return debug_track_map_in(find_ac_install_dir(), track_name, track_config);
}

}  // namespace pacefold
