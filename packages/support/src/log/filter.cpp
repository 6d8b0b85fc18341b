/*
 * Decides which log levels are on for which target. Filter::parse reads a comma-separated list
 * into a default level and a list of target prefixes sorted longest first, and level_for, which
 * enabled builds on, takes the first prefix that matches. The level converters translate to and
 * from text and spdlog's own scale. Comparisons rely on Level being ordered from Trace up to Off.
 */
#include <algorithm>
#include <cctype>

#include "support/log.hpp"
#include "support/text.hpp"

namespace support::log {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  // The whole text must be a level word, in any letter case; surrounding spaces are not removed
  // here, so parse trims first.
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "OFF";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    // Level has nothing above Error, so critical is folded into it and comes back from to_spdlog
    // as err.
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

// For the piece net=loud this reads: ignoring `net=loud`: invalid filter directive: `loud` is not
// a level.
std::string Filter::Rejected::line() const { return "ignoring `" + piece + "`: " + reason; }

Filter Filter::parse(std::string_view spec, std::vector<Rejected>* rejected) {
  Filter f;
  auto reject = [&](std::string_view piece, std::string reason) {
    // Bad pieces never stop the parse; they are skipped, and reported only if the caller passed a
    // list.
    if (rejected != nullptr) rejected->push_back({std::string(piece), std::move(reason)});
  };
  std::size_t start = 0;
  // The bound includes spec.size() so that an empty last piece ends the loop normally. Empty
  // pieces, as in "info,,net=debug,", are skipped without a report.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view raw = spec.substr(start, comma - start);
    start = comma + 1;
    const std::string_view piece = text::trim(raw);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        // A lone level word sets the default for targets no prefix matches, and the last such word
        // wins.
        f.default_ = *level;
      } else if (piece.find_first_of(" \t[]{}") != std::string_view::npos) {
        reject(raw, "invalid filter directive");
      } else {
        // A bare target enables every level for it.
        f.targets_.emplace_back(std::string(piece), Level::Trace);
      }
      continue;
    }
    const std::string_view target = text::trim(piece.substr(0, eq));
    // Only the first equals sign splits, so a=b=c yields target a and the level text b=c, which is
    // rejected.
    const std::string_view level_text = text::trim(piece.substr(eq + 1));
    if (target.empty()) {
      reject(raw, "invalid filter directive: empty target");
      continue;
    }
    const auto level = parse_level(level_text);
    if (!level) {
      reject(raw, "invalid filter directive: `" + std::string(level_text) + "` is not a level");
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(f.targets_.begin(), f.targets_.end(),
                             [&](const auto& t) { return t.first == target; });
    if (same != f.targets_.end()) {
      same->second = *level;
    } else {
      f.targets_.emplace_back(std::string(target), *level);
    }
  }
  // Longest first makes the most specific prefix win in level_for. With net=debug,net::http=warn,
  // the target net::http::client meets net::http first and gets Warn.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : targets_) {
    // This is a plain text prefix, not a path match: net also covers network.
    if (target.starts_with(prefix)) return level;
  }
  return default_.value_or(Level::Off);
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Level threshold = level_for(target);
  // Off needs its own tests: as a threshold it lets nothing through, and as a record's level it
  // would otherwise pass every comparison.
  return threshold != Level::Off && level != Level::Off && level >= threshold;
}

Level Filter::max_level() const {
  Level most = default_.value_or(Level::Off);
  for (const auto& t : targets_) {
    // A smaller Level is more verbose, so this finds the lowest threshold in use: info,net=debug
    // gives Debug, though only net reaches it.
    if (t.second < most) most = t.second;
  }
  return most;
}

}  // namespace support::log
