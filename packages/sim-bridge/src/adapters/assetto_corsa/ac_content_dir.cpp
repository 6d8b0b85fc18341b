/*
 * Finds the game's install folder and vets the names used to build paths below it.
 * resolve_ac_content_dir takes a user's folder if it has content/, and otherwise hands over to
 * find_ac_install_dir, which tries the Steam folder, then the libraries listed in its
 * libraryfolders.vdf, then the fixed candidates; the first match wins. The places to search come
 * from an AcDiscovery, so a caller can choose them. A folder that cannot be examined counts as not
 * found.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace sim_bridge::ac {
namespace fs = std::filesystem;
namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path game_folder(const fs::path& library) {
  return library / "steamapps" / "common" / "assettocorsa";
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !support::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<fs::path> registry_steam_folder() {
#ifdef _WIN32
  platform::SpawnOptions reg;
  reg.program = "reg";
  reg.args = {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam", "/v",
              "InstallPath"};
  auto run = platform::run_and_capture(reg, std::chrono::seconds(10));
  if (!run) return std::nullopt;
  if (auto folder = parse_reg_install_path(platform::utf8_lossy(run->output))) return *folder;
#endif
  return std::nullopt;
}

}  // namespace

AcDiscovery AcDiscovery::system() {
  AcDiscovery d;
#ifdef _WIN32
  d.candidates = {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa",
                  "C:\\Program Files\\Steam\\steamapps\\common\\assettocorsa",
                  "D:\\Steam\\steamapps\\common\\assettocorsa",
                  "D:\\SteamLibrary\\steamapps\\common\\assettocorsa",
                  "E:\\SteamLibrary\\steamapps\\common\\assettocorsa"};
#else
  // Steam's own install folders on Linux stand in for the Windows drive letters.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const fs::path h(home);
    d.steam_root = h / ".steam" / "steam";
    d.candidates = {game_folder(h / ".local" / "share" / "Steam"),
                    game_folder(h / ".steam" / "root")};
  }
#endif
  return d;
}

// Reads the first line that mentions InstallPath: `InstallPath    REG_SZ    C:\Program
// Files\Steam` gives `C:\Program Files\Steam`. Inner spaces stay, since just the ends are trimmed.
// That line decides: if it has no REG_SZ or no value, later lines are not tried.
std::optional<std::string> parse_reg_install_path(std::string_view output) {
  for (std::size_t start = 0; start <= output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("InstallPath") != std::string_view::npos) {
      const std::size_t reg_sz = line.find("REG_SZ");
      if (reg_sz == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(reg_sz + 6);
      if (const std::size_t next = value.find("REG_SZ"); next != std::string_view::npos) {
        value = value.substr(0, next);
      }
      value = support::text::trim(value);
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> steam_library_paths(std::string_view vdf) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= vdf.size();) {
    std::size_t end = vdf.find('\n', start);
    if (end == std::string_view::npos) end = vdf.size();
    const std::string_view line = support::text::trim(vdf.substr(start, end - start));
    // Advances before the `continue`s below; otherwise a line without a path would be read for
    // ever.
    start = end + 1;
    if (line.size() < 6 || !line.starts_with("\"path\"")) continue;
    // The text between the third and the fourth double quote ("path" holds the first two).
    const std::size_t from = line.find('"', 6);
    if (from == std::string_view::npos) continue;
    const std::size_t to = line.find('"', from + 1);
    // `"path"  "D:\\Games"` gives D:\\Games with both backslashes, as escapes are not decoded.
    // Without a closing quote the rest of the line is taken.
    const std::string_view piece = line.substr(
        from + 1, to == std::string_view::npos ? std::string_view::npos : to - from - 1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::optional<fs::path> find_ac_install_dir() { return find_ac_install_dir(AcDiscovery::system()); }

std::optional<fs::path> find_ac_install_dir(const AcDiscovery& discovery) {
  std::optional<fs::path> steam = discovery.steam_root;
  // A given steam_root wins, and the registry is then not asked.
  if (!steam && discovery.use_registry) steam = registry_steam_folder();
  if (steam) {
    // Here the folder just has to exist, while the fixed candidates must also hold content/tracks.
    if (is_dir(game_folder(*steam))) return game_folder(*steam);
    if (auto vdf = read_utf8_file(*steam / "steamapps" / "libraryfolders.vdf")) {
      for (const auto& library : steam_library_paths(*vdf)) {
        if (is_dir(game_folder(library))) return game_folder(library);
      }
    }
  }
  for (const auto& candidate : discovery.candidates) {
    if (is_dir(candidate) && is_dir(candidate / "content" / "tracks")) return candidate;
  }
  return std::nullopt;
}

bool has_content_folder(const std::optional<fs::path>& folder) {
  return folder && is_dir(*folder / "content");
}

std::optional<fs::path> resolve_ac_content_dir(const std::optional<std::string>& override_dir,
                                               const AcDiscovery& discovery) {
  if (override_dir) {
    const fs::path folder(*override_dir);
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (!ec && is_dir(folder / "content")) return folder;
    // A bad override is no dead end: it is logged and the normal search goes on.
    support::log::get(kAcLogTarget)
        ->warn("User-configured AC install dir invalid (missing content/): {}", *override_dir);
  }
  return find_ac_install_dir(discovery);
}

// Accepts a name that can be joined to a path as a single folder. Separators and `..` could lead
// out of the base folder, and on Windows a colon could start a drive or a stream name.
bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given because the set ends in a NUL, which a plain literal would lose.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace sim_bridge::ac
