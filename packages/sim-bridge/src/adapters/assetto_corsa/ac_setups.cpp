/*
 * Looks up the most recently written setup file for a car, trying the most specific folder first:
 * layout, then track, then car. The environment-based entry point finds the user's profile
 * directory and passes it to the profile-based one, which checks the names, builds the folder list
 * and runs the same newest-file scan on each folder. The first folder that yields a file wins,
 * even when a broader folder holds a newer one. Rejected names, unlistable folders and a missing
 * profile all end in an empty optional.
 */
#include "sim_bridge/adapters/assetto_corsa/ac_setups.hpp"

#include <cstdlib>
#include <vector>

#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "support/text.hpp"

namespace sim_bridge::ac {
namespace fs = std::filesystem;
namespace {

// A dot at position 0 is refused, so a file called just ".ini" is skipped; its stem would be
// empty.
bool has_ini_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  return ext.size() == 3 && (ext[0] == 'i' || ext[0] == 'I') && (ext[1] == 'n' || ext[1] == 'N') &&
         (ext[2] == 'i' || ext[2] == 'I');
}

std::optional<AcSetupFile> newest_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::optional<fs::directory_entry> best;
  fs::file_time_type best_time{};
  // A listing error ends the loop but keeps the best file found so far; a folder that cannot be
  // opened never enters it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!has_ini_extension(name)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    // With equal write times the entry listed later wins, because of the >=.
    if (!best || written >= best_time) {
      best = *it;
      best_time = written;
    }
  }
  if (!best) return std::nullopt;
  const std::string stem = best->path().filename().string();
  const std::string name = stem.substr(0, stem.rfind('.'));
  // Only the newest file is tested: if its name is not UTF-8, older files here are not tried and
  // the caller goes on to the next folder.
  if (!support::text::is_valid_utf8(name)) return std::nullopt;
  return AcSetupFile{name, best->path()};
}

}  // namespace

std::optional<AcSetupFile> find_latest_ac_setup_in(const fs::path& profile, std::string_view car,
                                                   std::string_view track,
                                                   std::string_view layout) {
  if (!is_plain_component(car)) return std::nullopt;
  const bool with_track = !track.empty() && is_plain_component(track);
  // A name that is not one plain component names no setups folder at all.
  if (!track.empty() && !with_track) return std::nullopt;
  if (!layout.empty() && !is_plain_component(layout)) return std::nullopt;
  const fs::path base = profile / "Documents" / "Assetto Corsa" / "setups" / std::string(car);
  std::vector<fs::path> folders;
  if (with_track && !layout.empty()) {
    folders = {base / std::string(track) / std::string(layout), base / std::string(track), base};
  } else if (with_track) {
    folders = {base / std::string(track), base};
  } else {
    folders = {base};
  }
  for (const auto& folder : folders) {
    if (auto found = newest_in(folder)) return found;
  }
  return std::nullopt;
}

std::optional<AcSetupFile> find_latest_ac_setup(std::string_view car, std::string_view track,
                                                std::string_view layout) {
  if (car.empty()) return std::nullopt;
  const char* profile = std::getenv("USERPROFILE");
#ifndef _WIN32
  if (profile == nullptr || *profile == '\0') profile = std::getenv("HOME");
#endif
  if (profile == nullptr || *profile == '\0' || !support::text::is_valid_utf8(profile)) {
    return std::nullopt;
  }
  return find_latest_ac_setup_in(profile, car, track, layout);
}

}  // namespace sim_bridge::ac
