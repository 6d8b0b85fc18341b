/*
 * Turns a script into command-line arguments and back, so that it can be handed to another
 * process. Optional settings that are unset are left out, and the parser then keeps the LmuScript
 * defaults for them. Car scripts aren't carried, so a session built from parsed arguments makes up
 * its own. Parsing stops at the first bad argument and returns an error in place of a partly
 * filled script.
 */
#include <sstream>

#include "test_kit/arguments.hpp"
#include "test_kit/lmu/lmu_game.hpp"

namespace test_kit::lmu {
namespace {

platform::Error bad(std::string text) {
  return platform::Error{platform::ErrorKind::invalid_argument, std::move(text), 0};
}

std::string number(double v) {
  std::ostringstream out;
  // Seventeen significant digits are enough for a double to come back with the same value, at the
  // price of text such as 0.10000000000000001 for 0.1.
  out.precision(17);
  out << v;
  return out.str();
}

}  // namespace

std::vector<std::string> lmu_sim_arguments(const LmuScript& s) {
  std::string laps;
  for (double t : s.player_lap_seconds) {
    // The comma goes in front of each entry but the first, so there is none at the end: 90 and
    // 88.5 become 90,88.5.
    if (!laps.empty()) laps += ',';
    laps += number(t);
  }
  std::vector<std::string> a = {"--data-name",     s.names.data,
                                "--event-name",    s.names.data_event,
                                "--lock-name",     s.names.lock_data,
                                "--lock-event",    s.names.lock_event,
                                "--track",         s.track,
                                "--track-length",  number(s.track_length_m),
                                "--corner-depth",  number(s.corner_depth),
                                "--session",       std::to_string(s.session),
                                "--lap-seconds",   laps,
                                "--cars",          std::to_string(s.cars),
                                "--player-slot",   std::to_string(s.player_slot),
                                "--laps",          std::to_string(s.laps),
                                "--rate",          number(s.rate_hz),
                                "--scoring-delay", std::to_string(s.scoring_delay_frames),
                                "--game-version",  std::to_string(s.game_version)};
  if (!s.user_data.empty()) a.insert(a.end(), {"--user-data", s.user_data});
  if (s.mapping_size) a.insert(a.end(), {"--mapping-size", std::to_string(*s.mapping_size)});
  if (s.quit_after_s > 0.0) a.insert(a.end(), {"--quit-after", number(s.quit_after_s)});
  // The switches stand alone without a value, and the parser handles them before it looks for one.
  if (s.quit_when_done) a.push_back("--quit-when-done");
  if (s.start_paused) a.push_back("--paused");
  return a;
}

platform::Result<LmuScript> parse_lmu_sim_arguments(const std::vector<std::string>& args) {
  LmuScript s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Refers to the element and not to the index, so it still names the option after i moves on to
    // the value.
    const std::string& key = args[i];
    if (key == "--quit-when-done") {
      s.quit_when_done = true;
      continue;
    }
    if (key == "--paused") {
      s.start_paused = true;
      continue;
    }
    // This list and the chain below must match. An option missing here is reported as unknown, and
    // one listed here without a branch would be accepted with its value ignored.
    if (key == "--prefix" || key == "--data-name" || key == "--event-name" ||
        key == "--lock-name" || key == "--lock-event" || key == "--track" ||
        key == "--track-length" || key == "--corner-depth" || key == "--session" ||
        key == "--lap-seconds" || key == "--cars" || key == "--player-slot" || key == "--laps" ||
        key == "--rate" || key == "--scoring-delay" || key == "--game-version" ||
        key == "--user-data" || key == "--mapping-size" || key == "--quit-after") {
      if (i + 1 >= args.size()) return std::unexpected(bad(key + " needs a value"));
      // The next argument is taken as the value whatever it looks like, so --track --paused names
      // a track.
      const std::string& v = args[++i];
      bool ok = true;
      if (key == "--prefix") {
        // Replaces all the names at once, so names given one by one must come after it to take
        // effect.
        s.names = LmuObjectNames::with_prefix(v);
      } else if (key == "--data-name") {
        s.names.data = v;
      } else if (key == "--event-name") {
        s.names.data_event = v;
      } else if (key == "--lock-name") {
        s.names.lock_data = v;
      } else if (key == "--lock-event") {
        s.names.lock_event = v;
      } else if (key == "--track") {
        s.track = v;
      } else if (key == "--user-data") {
        s.user_data = v;
      } else if (key == "--track-length") {
        ok = parse_number(v, s.track_length_m) && s.track_length_m > 0.0;
      } else if (key == "--corner-depth") {
        // At a depth of 1 the speed would drop to zero in the corners, so 1 itself is refused.
        ok = parse_number(v, s.corner_depth) && s.corner_depth >= 0.0 && s.corner_depth < 1.0;
      } else if (key == "--session") {
        ok = parse_number(v, s.session);
      } else if (key == "--cars") {
        ok = parse_number(v, s.cars) && s.cars >= 1 && s.cars <= kMaxSlots;
      } else if (key == "--player-slot") {
        // The range isn't checked here, because --cars may still follow; LmuSession later lowers
        // the slot to the last car.
        ok = parse_number(v, s.player_slot);
      } else if (key == "--laps") {
        ok = parse_number(v, s.laps);
      } else if (key == "--rate") {
        // Zero is refused because the frame time is 1 / rate.
        ok = parse_number(v, s.rate_hz) && s.rate_hz > 0.0 && s.rate_hz <= 2000.0;
      } else if (key == "--scoring-delay") {
        ok = parse_number(v, s.scoring_delay_frames) && s.scoring_delay_frames >= 0;
      } else if (key == "--game-version") {
        ok = parse_number(v, s.game_version);
      } else if (key == "--mapping-size") {
        std::size_t size = 0;
        ok = parse_number(v, size) && size > 0;
        s.mapping_size = size;
      } else if (key == "--quit-after") {
        ok = parse_number(v, s.quit_after_s);
      } else if (key == "--lap-seconds") {
        // Clearing first makes the value replace the default laps, or those of an earlier
        // --lap-seconds, and not add to them.
        s.player_lap_seconds.clear();
        std::string_view rest = v;
        while (ok && !rest.empty()) {
          const auto comma = rest.find(',');
          double t = 0.0;
          // Without a comma, substr takes the whole rest. A failed entry is still pushed, but ok
          // ends the loop and the script is dropped.
          ok = parse_number(rest.substr(0, comma), t) && t > 0.0;
          s.player_lap_seconds.push_back(t);
          rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        // An empty value skips the loop, so it has to be refused here.
        ok = ok && !s.player_lap_seconds.empty();
      }
      if (!ok) return std::unexpected(bad("invalid value for " + key + ": " + v));
      continue;
    }
    return std::unexpected(bad("unknown argument " + key));
  }
  return s;
}

}  // namespace test_kit::lmu
