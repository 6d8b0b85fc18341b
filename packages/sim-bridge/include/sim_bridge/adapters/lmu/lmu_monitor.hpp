// Noticing that Le Mans Ultimate is gone: its update counters stop moving, then the process list
// no longer shows the game.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/process_list.hpp"

namespace sim_bridge::lmu {

// "lmu.exe", "lmu64.exe", "lemansultimate.exe", or "le mans ultimate…exe" (any ASCII case).
bool is_lmu_process_name(std::string_view image_name);

// True unless the list was read and shows no game (a list that cannot be read counts as running).
bool lmu_process_running(const platform::ProcessLister& lister);

// The monitor's per-check bookkeeping of the telemetry and scoring counters.
class LmuIdleTracker {
 public:
  enum class Action {
    none,
    check_process,  // idle 5 checks or more: ask the process list
  };
  struct Result {
    Action action = Action::none;
    bool log_idle = false;     // first idle check at 5
    bool log_resumed = false;  // counters moved after 5 or more idle checks
    std::uint32_t idle_seconds = 0;
  };

  Result observe(std::uint32_t telem, std::uint32_t scoring);
  std::uint32_t idle_checks() const { return idle_checks_; }

 private:
  std::uint32_t previous_telem_ = 0;
  std::uint32_t previous_scoring_ = 0;
  std::uint32_t idle_checks_ = 0;
};

}  // namespace sim_bridge::lmu
