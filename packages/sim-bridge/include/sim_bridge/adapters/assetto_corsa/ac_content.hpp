// Assetto Corsa's install folder (the one whose "content" holds "cars" and "tracks") and the car
// and track descriptions in it, read tolerantly: content authors save "ui_car.json" and
// "ui_track.json" in Windows-1252, with comments, trailing commas and raw control characters.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim_bridge::ac {

inline constexpr std::string_view kAcLogTarget = "sim_bridge::adapters::assetto_corsa";

// Where discovery looks. The default: on Windows Steam's registry entry; elsewhere the user's
// Steam installation (~/.steam/steam, where Proton installs the game). Then the Steam library
// list of that installation, then the fixed candidates.
struct AcDiscovery {
  std::optional<std::filesystem::path> steam_root;  // overrides the registry / ~/.steam/steam
  bool use_registry = true;                         // Windows only
  std::vector<std::filesystem::path> candidates;

  static AcDiscovery system();
};

// The first folder one of the checks accepts, or nothing. Blocks on the file system (and, on
// Windows, the "reg" tool); never fails otherwise.
std::optional<std::filesystem::path> find_ac_install_dir();
std::optional<std::filesystem::path> find_ac_install_dir(const AcDiscovery& discovery);

// The user's folder when it holds "content" (else a WARN and discovery).
std::optional<std::filesystem::path> resolve_ac_content_dir(
    const std::optional<std::string>& install_dir_override, const AcDiscovery& discovery);

// True when `folder` resolves and its "content" is a directory.
bool has_content_folder(const std::optional<std::filesystem::path>& folder);

// The Steam folder from `reg query ... /v InstallPath` output; nothing when the line or value is
// missing or blank.
std::optional<std::string> parse_reg_install_path(std::string_view output);
// The "path" values of a libraryfolders.vdf text, as written (backslash escapes kept).
std::vector<std::string> steam_library_paths(std::string_view vdf);

// True when a name from shared memory is one plain path component: not empty, not "." or "..",
// no separator, drive colon or NUL.
bool is_plain_component(std::string_view name);

// The file's text: UTF-8 as it is, anything else through Windows-1252; byte-order mark dropped;
// comments and trailing commas outside strings and raw control characters inside them removed.
// The error is the system's description of the failed read.
std::expected<std::string, std::string> read_ac_json_text(const std::filesystem::path& path);
// The cleaning pass alone, on decoded text.
std::string clean_ac_json(std::string_view text);
// Bytes to text: as they are when UTF-8, else each byte through Windows-1252 (NUL kept).
std::string decode_ac_json_bytes(std::string_view bytes, bool* fell_back = nullptr);

struct CarMeta {
  std::string car;  // the car model folder name
  std::string name;
  std::string brand;
  std::string car_class;
  bool operator==(const CarMeta&) const = default;
};

struct TrackMeta {
  std::string track;
  std::string config;
  std::string name;
  std::string country;
  std::string length;  // as written, when a string
  bool operator==(const TrackMeta&) const = default;
};

// content/cars/<car>/ui/ui_car.json; nothing (with a WARN line) when unreadable, not JSON, or
// without a non-empty "name".
std::optional<CarMeta> load_car_meta(const std::filesystem::path& install_dir,
                                     const std::string& car);
// One track description file.
std::optional<TrackMeta> load_ui_track_json(const std::string& track, const std::string& layout,
                                            const std::filesystem::path& path);
// The layout's description (content/tracks/<track>/ui/<layout>/ui_track.json), else the track's
// own (content/tracks/<track>/ui/ui_track.json), recorded with the layout text.
std::optional<TrackMeta> load_track_meta(const std::filesystem::path& install_dir,
                                         const std::string& track, const std::string& layout);

// The player's display name from first and second name.
std::string compose_driver_name(std::string_view first, std::string_view second);

}  // namespace sim_bridge::ac
