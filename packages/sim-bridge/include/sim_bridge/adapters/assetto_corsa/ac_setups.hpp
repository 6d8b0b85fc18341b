// The car setup the user saved last for a car, track and layout, below
// "<USERPROFILE>\Documents\Assetto Corsa\setups\<car>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sim_bridge::ac {

struct AcSetupFile {
  std::string name;  // file name without its extension
  std::filesystem::path path;
};

// Nothing when the car is empty, the profile folder is unknown, or no ".ini" is found. On POSIX
// without USERPROFILE the home folder stands in for the profile.
std::optional<AcSetupFile> find_latest_ac_setup(std::string_view car, std::string_view track,
                                                std::string_view layout);
// The same search below a given profile folder.
std::optional<AcSetupFile> find_latest_ac_setup_in(const std::filesystem::path& profile,
                                                   std::string_view car, std::string_view track,
                                                   std::string_view layout);

}  // namespace sim_bridge::ac
