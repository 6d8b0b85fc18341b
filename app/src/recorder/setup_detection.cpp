/*
 * Finds the car setup in use, reads its file within a size limit and splits INI-like text into
 * sections. Two routes lead to the same reader: a finder callback asked with car and track, and
 * the name and path a simulator reports in its extras. The reader separates three outcomes:
 * nothing usable, a name without content, and a name with text and possibly parsed data. No state
 * is kept between calls; the session start time passed in serves only to warn about an old file.
 */
#include "pacefold/recorder/setup_detection.hpp"

#include <map>
#include <support/file.hpp>
#include <support/text.hpp>
#include <system_error>

#include "pacefold/recorder/conversions.hpp"
#include "recorder_log.hpp"

namespace pacefold {

namespace fs = std::filesystem;
using support::json::Value;

// Goes through the text line by line and collects key and value pairs under the latest header.
// Pairs ahead of the first header are kept under an empty section name.
std::optional<Value> parse_setup_text(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string section;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trimmed(raw);
    if (line.empty() || line.starts_with("//") || line.starts_with("#") || line.starts_with(";")) {
      // Text without a final newline ends here; the same test closes the loop body, so the last
      // line is handled once.
      if (end == text.size()) break;
      continue;
    }
    if (line.front() == '[') {
      // A header without a closing bracket is ignored, and the pairs after it still go to the
      // previous section.
      if (auto close = line.find(']'); close != std::string::npos) {
        section = line.substr(1, close - 1);
      }
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      // Splits at the first equals sign, so "A=1=2" gives key "A" and value "1=2". A key repeated
      // within a section keeps its last value.
      sections[section][trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
    }
    if (end == text.size()) break;
  }
  // A section comes into being only with its first pair, so text made of headers alone also counts
  // as no data.
  if (sections.empty()) return std::nullopt;
  Value data = Value::object();
  for (auto& [name, keys] : sections) {
    Value members = Value::object();
    for (auto& [k, v] : keys) members.set(k, Value(v));
    data.set(name, std::move(members));
  }
  return data;
}

// No result means the file could not be measured, read or accepted as text. A file that is merely
// too large still yields its name, so the session can show which setup was used.
std::optional<DetectedSetup> read_setup_file(std::string_view name, const fs::path& path,
                                             support::time::SystemTime session_start) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  DetectedSetup setup{std::string(name), std::nullopt, std::nullopt};
  if (size > kMaxSetupFileBytes) {
    recorder_log::logger()->debug("Setup file too large ({} bytes), skipping content", size);
    return setup;
  }
  // File times use their own clock, so the value is converted to system time before it can be
  // compared with the session start.
  const auto modified_sys =
      std::chrono::time_point_cast<support::time::Nanos>(std::chrono::file_clock::to_sys(modified));
  if (session_start >= modified_sys) {
    const auto age_s =
        std::chrono::duration_cast<std::chrono::seconds>(session_start - modified_sys).count();
    // More than one day old gives a warning, but the file is still used. An age of 90000 s is
    // reported as 25h.
    if (age_s > 86400) {
      recorder_log::logger()->warn(
          "Setup file '{}' was last modified {}h ago — may not be the active setup", name,
          static_cast<long long>(std::llround(double(age_s) / 3600.0)));
    }
  }
  // The name may have been replaced by a FIFO or a larger file since it was measured.
  auto read = support::file::read_regular_file(path, kMaxSetupFileBytes);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  // The text later goes into JSON metadata, which needs valid UTF-8; other content is rejected as
  // a whole, name included.
  if (!support::text::is_valid_utf8(text)) return std::nullopt;
  // Parsing must come before the text is moved away on the next line. Content without any pairs is
  // still kept as text, with no parsed data.
  setup.data = parse_setup_text(text);
  setup.fileContent = std::move(text);
  return setup;
}

std::optional<DetectedSetup> setup_from_extras(const sim_bridge::SimExtras& extras,
                                               support::time::SystemTime session_start) {
  // Pointers to the optionals let both payload types share the checks below without copying the
  // strings.
  const std::optional<std::string>* name = nullptr;
  const std::optional<std::string>* path = nullptr;
  if (auto* ac = std::get_if<sim_bridge::ACExtras>(&extras.payload)) {
    name = &ac->setupName;
    path = &ac->setupFilePath;
  } else if (auto* rf = std::get_if<sim_bridge::RF2Extras>(&extras.payload)) {
    name = &rf->setupName;
    path = &rf->setupFilePath;
  } else {
    return std::nullopt;
  }
  // Both parts are required: a name that is not blank and a path. Otherwise no file is touched.
  if (!*name || is_blank(**name) || !*path) return std::nullopt;
  const std::string setup_name = trimmed(**name);
  recorder_log::logger()->info("Setup from extras: name='{}', path='{}'", setup_name, **path);
  auto setup = read_setup_file(setup_name, fs::path(**path), session_start);
  if (!setup) {
    recorder_log::logger()->warn("Failed to read/parse setup file from extras path: '{}'", **path);
  }
  return setup;
}

std::optional<DetectedSetup> detect_setup_file(
    sim_bridge::Simulator sim, const AcSetupFinder& finder, std::string_view car_name,
    const std::optional<std::string>& car_id, const std::optional<std::string>& track_id,
    const std::optional<std::string>& track_config, support::time::SystemTime session_start) {
  if (sim != sim_bridge::Simulator::AssettoCorsa || !finder) return std::nullopt;
  // The id is preferred as the search key, and the name stands in only when there is no id at all.
  // An id that is present but empty ends the search.
  const std::string car = car_id ? *car_id : std::string(car_name);
  if (car.empty()) return std::nullopt;
  auto found = finder(car, track_id.value_or(""), track_config.value_or(""));
  if (!found) return std::nullopt;
  return read_setup_file(found->first, fs::path(found->second), session_start);
}

}  // namespace pacefold
