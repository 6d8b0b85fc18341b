// Writing the one clean lap: the file stem, the lap file, the metadata file and the result lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "pacefold/pitgrab/capture_error.hpp"
#include "pacefold/pitgrab/capture_options.hpp"
#include "pacefold/pitgrab/lap_metadata.hpp"
#include "pacefold/pitgrab/lap_tracker.hpp"
#include "sim_bridge/types/driver.hpp"
#include "sim_bridge/types/session.hpp"

namespace pacefold::pitgrab {

// ASCII letters (lower-cased) and digits kept, everything else a separator; runs of separators
// become one "-" and none stays at either end. Never yields a path separator or "..".
std::string slugify_file_part(std::string_view text);

// True when the text holds a character other than ASCII white space.
bool has_visible_character(std::string_view text);

struct UnixTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
// From the system clock; a clock before 1970 gives 0.
UnixTime unix_now();

// <prefix>-<track>-<car>-lap<N>-<seconds>
std::string capture_file_stem(std::string_view prefix, const sim_bridge::SessionInfo& session,
                              const sim_bridge::Driver& player, std::int32_t lap_number,
                              std::uint64_t unix_seconds);

LapMetadata build_lap_metadata(const sim_bridge::SessionInfo& session,
                               const sim_bridge::Driver& player, const CleanLap& lap,
                               std::string file_name, support::time::SystemTime now);

// `now` names the files and fills "createdAt".
std::expected<void, CaptureError> write_clean_lap(const CaptureOptions& options,
                                                  const sim_bridge::SessionInfo& session,
                                                  const sim_bridge::Driver& player,
                                                  const CleanLap& lap, UnixTime now,
                                                  std::ostream& out);

}  // namespace pacefold::pitgrab
