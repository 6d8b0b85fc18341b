/*
 * Recognises the game's process and decides from two update counters when its data has gone idle.
 */
#include "sim_bridge/adapters/lmu/lmu_monitor.hpp"

#include <string>

namespace sim_bridge::lmu {

bool is_lmu_process_name(std::string_view image_name) {
  std::string name(image_name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "lmu.exe" || name == "lmu64.exe" || name == "lemansultimate.exe") return true;
  // Other names match by prefix and suffix, so "Le Mans Ultimate 2.exe" passes after lowercasing.
  constexpr std::string_view kPrefix = "le mans ultimate";
  constexpr std::string_view kSuffix = ".exe";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

bool lmu_process_running(const platform::ProcessLister& lister) {
  auto list = lister.snapshot();
  // A failed listing counts as running, so it is not mistaken for the game having closed.
  if (!list) return true;
  for (const auto& entry : *list) {
    if (is_lmu_process_name(entry.image_name)) return true;
  }
  return false;
}

LmuIdleTracker::Result LmuIdleTracker::observe(std::uint32_t telem, std::uint32_t scoring) {
  Result r;
  if (telem == previous_telem_ && scoring == previous_scoring_) {
    idle_checks_ += 1;
    // From the fifth unchanged check on, each call asks for a process check, but only the fifth
    // logs. Each check counts as two seconds, so that log reports 10.
    if (idle_checks_ >= 5) {
      r.action = Action::check_process;
      r.log_idle = idle_checks_ == 5;
      r.idle_seconds = idle_checks_ * 2;
    }
  } else {
    if (idle_checks_ >= 5) {
      r.log_resumed = true;
      r.idle_seconds = idle_checks_ * 2;
    }
    idle_checks_ = 0;
  }
  previous_telem_ = telem;
  previous_scoring_ = scoring;
  return r;
}

}  // namespace sim_bridge::lmu
