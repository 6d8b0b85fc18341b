// Helpers several adapters share: race order of standings, and the split of a simulator's single
// track text ("Name (Layout)", "Name - Layout") into name, layout and display name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim_bridge/types/standings.hpp"

namespace sim_bridge {

// Ascending by position, stable: equal positions keep their input order.
void sort_standings_by_position(std::span<DriverStanding> standings);

struct TrackNameParts {
  std::string name;
  std::optional<std::string> layout;
  std::string displayName;  // "name - layout", or the name alone

  bool operator==(const TrackNameParts&) const = default;
};

// Never fails; an empty or blank text gives empty parts.
TrackNameParts split_track_name(std::string_view text);

}  // namespace sim_bridge
