// A labelled diagnostic record of one snapshot: paths, event words, session, the player's scoring,
// telemetry and wheels, up to three other cars, and the vehicle lookup's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_bridge/adapters/lmu/lmu_layout.hpp"

namespace sim_bridge::lmu {

// The dump's lines in order, each starting "[shm dump #<number>] ". `lookup_entries` is empty when
// the lookup's lock was poisoned (its line is then left out).
std::vector<std::string> lmu_shm_dump_lines(std::uint32_t number, const LmuData& data,
                                            std::optional<std::size_t> lookup_entries);

// Fixed-point text with `digits` decimals; "NaN", "inf" and "-inf" for the special values.
std::string lmu_fixed(double value, int digits);

// Session queries numbered 0, 60 and 240 write the dump.
bool lmu_dump_due(std::uint32_t number);

}  // namespace sim_bridge::lmu
