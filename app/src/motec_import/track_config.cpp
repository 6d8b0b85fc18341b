/*
 * Finds which layout of an Assetto Corsa track was driven by comparing the distance covered in the
 * log with the lengths given in the track's ui_track.json files. detect_ac_track_config measures
 * the laps, gathers candidates through read_ui_track and picks the nearest. Files that can't be
 * read or lack a usable name and length are passed over, and no result means the caller keeps the
 * track data it had.
 */
#include <charconv>
#include <cmath>
#include <support/json.hpp>
#include <support/log.hpp>
#include <support/text.hpp>
#include <system_error>

#include "pacefold/motec_import/motec_import.hpp"

namespace pacefold::motec {

namespace {

auto track_config_log() { return support::log::get("pacefold_lib::motec_import"); }

// A name from a log names a folder only when it is one plain component.
bool track_config_plain(std::string_view name) {
  // The explicit length 4 is needed to include the zero byte, where a plain literal would end.
  // "monza" passes, "a/b" and ".." don't.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

// Both fields must be JSON strings, and length must be a bare number after an optional plus:
// "5793" is read, "5793 m" gives none. Files over 4 MiB are refused.
std::optional<std::pair<std::string, double>> read_ui_track(const std::filesystem::path& path) {
  auto bytes = read_motec_file(path, 4u << 20);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!support::text::is_valid_utf8(text)) return std::nullopt;
  auto v = support::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* name = v->find("name");
  const auto* length = v->find("length");
  if (!name || !name->as_string() || !length || !length->as_string()) return std::nullopt;
  const std::string& l = *length->as_string();
  std::string_view digits = l;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double metres = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), metres);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return std::nullopt;
  return std::pair{*name->as_string(), metres};
}

std::optional<TrackConfigMatch> detect_ac_track_config(const std::filesystem::path& ac_dir,
                                                       std::string_view track,
                                                       const LapSamples& laps) {
  bool any = false;
  double measured = 0;
  for (const auto& [n, samples] : laps) {
    // Fewer than 101 samples, or 100 steps, is too little to measure.
    if (samples.size() < 101) continue;
    any = true;
    double sum = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      const double dx = static_cast<double>(samples[i].worldX - samples[i - 1].worldX);
      const double dy = static_cast<double>(samples[i].worldY - samples[i - 1].worldY);
      // Adds up straight steps in worldX and worldY: a move of 3 and 4 counts as 5.
      sum += std::sqrt(dx * dx + dy * dy);
    }
    // The longest lap counts, so a partial lap doesn't pull the measurement down.
    measured = std::max(measured, sum);
  }
  if (!any) return std::nullopt;
  if (measured < 50.0) {
    track_config_log()->debug("Measured track length too short ({}m), skipping config detection",
                              std::nearbyint(measured));
    return std::nullopt;
  }
  // Must come before the name is joined into a path, since it originates in the log.
  if (!track_config_plain(track)) return std::nullopt;
  const auto ui = ac_dir / "content" / "tracks" / std::string(track) / "ui";
  std::vector<TrackConfigMatch> candidates;
  std::error_code ec;
  // The file directly under ui describes the base layout, marked by an empty config. Subfolders
  // are named layouts.
  if (std::filesystem::exists(ui / "ui_track.json", ec))
    if (auto r = read_ui_track(ui / "ui_track.json"))
      candidates.push_back({"", r->first, r->second});
  // A missing ui folder sets ec, and the loop doesn't run.
  for (std::filesystem::directory_iterator it(ui, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that an entry that can't be examined doesn't end the whole scan.
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    const auto layout = it->path().filename().string();
    if (auto r = read_ui_track(it->path() / "ui_track.json"))
      candidates.push_back({support::text::decode_utf8_lossy(layout), r->first, r->second});
  }
  if (candidates.empty()) {
    track_config_log()->debug("No ui_track.json files found for track '{}'", track);
    return std::nullopt;
  }
  // A lone candidate is accepted without comparing its length to the measured one.
  if (candidates.size() == 1) {
    track_config_log()->debug("Single config for '{}': '{}' ({}m)", track, candidates[0].config,
                              std::nearbyint(candidates[0].length));
    return candidates[0];
  }
  std::size_t best = 0;
  // The strict comparison keeps the earlier candidate on a tie, so the base layout wins over an
  // equally close named one.
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (std::abs(candidates[i].length - measured) < std::abs(candidates[best].length - measured))
      best = i;
  const auto& b = candidates[best];
  // Relative to the listed length: for 5000 m, a measured 4600 m is 8% off and accepted, 4200 m is
  // 16% off and refused.
  const double delta = std::abs(b.length - measured) / b.length * 100.0;
  if (delta < 15.0) {
    track_config_log()->info(
        "Track config detected for '{}': '{}' (ref={}m, measured={}m, delta={:.1f}%)", track,
        b.config, std::nearbyint(b.length), std::nearbyint(measured), delta);
    return b;
  }
  track_config_log()->debug(
      "No config match within tolerance for '{}': best='{}' ref={}m vs measured={}m ({:.1f}%)",
      track, b.config, std::nearbyint(b.length), std::nearbyint(measured), delta);
  return std::nullopt;
}

}  // namespace pacefold::motec
