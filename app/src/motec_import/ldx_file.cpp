/*
 * Pulls lap beacons and three summary entries out of an .ldx file. It searches line by line
 * instead of parsing XML, so a tag counts only if it starts its line and has its attributes on
 * that line. parse_ldx can fail on reading or encoding; after that, parse_ldx_text leaves out what
 * it can't use and returns a summary in any case.
 */
#include <charconv>
#include <cstdlib>
#include <support/log.hpp>
#include <support/text.hpp>

#include "pacefold/motec_import/ld_file.hpp"

namespace pacefold::motec {

namespace {

constexpr std::uint64_t kLdxMaxBytes = 64ull << 20;

// One leading plus is removed because from_chars doesn't accept it. The whole text must be a
// number, so "12.5s" gives none.
std::optional<double> ldx_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Same rules as ldx_float; a value beyond 32 bits also gives none.
std::optional<std::int32_t> ldx_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Returns the text between the quotes as it stands, without decoding entities. A missing attribute
// or closing quote gives none, while Time="" gives an empty string.
std::optional<std::string> xml_attr_value(std::string_view line, std::string_view name) {
  const std::string pattern = std::string(name) + "=\"";
  const auto at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + pattern.size();
  const auto end = line.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(from, end - from));
}

LdxSummary parse_ldx_text(std::string_view text) {
  LdxSummary out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    // Going one past the end stops the loop after a last line that has no newline.
    pos = last ? text.size() + 1 : nl + 1;
    line = support::text::trim(line);
    // Both tags looked for are seven characters long, so a shorter line can't match.
    if (line.size() < 7) continue;
    if (line.starts_with("<Marker")) {
      if (auto t = xml_attr_value(line, "Time"))
        if (auto v = ldx_float(*t)) out.beacons.push_back(*v / 1'000'000.0);
    }
    if (line.starts_with("<String")) {
      auto id = xml_attr_value(line, "Id");
      auto value = xml_attr_value(line, "Value");
      // An entry needs both attributes. If an Id occurs twice, the later one replaces the earlier,
      // even when its number can't be read.
      if (!id || !value) continue;
      if (*id == "Fastest Time")
        out.fastest_time = *value;
      else if (*id == "Fastest Lap")
        out.fastest_lap = ldx_int(*value);
      else if (*id == "Total Laps")
        out.total_laps = ldx_int(*value);
    }
  }
  support::log::get("pacefold_lib::motec_import")
      ->info(
          "Parsed MoTeC .ldx: {} beacons, total_laps={}", out.beacons.size(),
          out.total_laps ? "Some(" + std::to_string(*out.total_laps) + ")" : std::string("None"));
  return out;
}

std::expected<LdxSummary, std::string> parse_ldx(const std::filesystem::path& path) {
  auto bytes = read_motec_file(path, kLdxMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Only a view into bytes, which must outlive the parse; the summary keeps its own copies.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!support::text::is_valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_ldx_text(text);
}

}  // namespace pacefold::motec
