/*
 * Finds the most recently written setup file for the player's car. The scan builds a folder from
 * the game's user data path and the vehicle name, then picks the newest .svm file directly inside
 * it. A missing player, name, folder or match gives nullopt rather than an error.
 */
#include "sim_bridge/adapters/lmu/lmu_setups.hpp"

#include "sim_bridge/adapters/lmu/lmu_text.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace sim_bridge::lmu {
namespace {

constexpr std::string_view kLmuSetupsLog = "sim_bridge::adapters::lmu";

// The part after the last "."; none when the only "." is the first character or there is none.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Expects the extension without its dot and ignores ASCII case, so "SVM" matches.
bool is_svm(std::string_view ext) {
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 's' && lower(ext[1]) == 'v' && lower(ext[2]) == 'm';
}

}  // namespace

bool is_plain_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length of 4 is given explicitly so that the NUL character belongs to the set; without it
  // the view would end before the NUL.
  return text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<LmuSetupFile> lmu_newest_setup(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::directory_entry> best;
  std::filesystem::file_time_type best_time{};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto ext = extension_of(name);
    if (!ext || !is_svm(*ext)) continue;
    std::error_code time_ec;
    const auto time = it->last_write_time(time_ec);
    // A file whose time cannot be read is skipped, and the scan goes on.
    if (time_ec) continue;
    // On equal times the file listed later wins.
    if (!best || time >= best_time) {
      best = *it;
      best_time = time;
    }
  }
  if (!best) return std::nullopt;
  const std::string file = best->path().filename().string();
  // Only the last extension is removed: "Spa.v2.svm" gives "Spa.v2".
  const std::string stem = file.substr(0, file.rfind('.'));
  // If the newest name is not valid UTF-8 the result is nullopt; an older file is not tried
  // instead.
  if (!support::text::is_valid_utf8(stem)) return std::nullopt;
  return LmuSetupFile{stem, folder / file};
}

std::optional<LmuSetupFile> lmu_scan_setups(const LmuData& data) {
  const auto player = find_player(data);
  if (!player) return std::nullopt;
  const std::string user_data = fixed_cstr_to_string(data.paths.user_data);
  const std::string vehicle = fixed_cstr_to_string(player->scoring->vehicle_name);
  if (user_data.empty() || vehicle.empty()) return std::nullopt;
  // The vehicle name becomes one folder below Settings, so a name with separators or "..", which
  // would lead to another folder, ends the scan.
  if (!is_plain_path_component(vehicle)) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(user_data) / "Settings" / vehicle;
  support::log::get(kLmuSetupsLog)->debug("LMU setup scan: dir={}", folder.string());
  return lmu_newest_setup(folder);
}

}  // namespace sim_bridge::lmu
