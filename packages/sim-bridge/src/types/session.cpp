/*
 * Writes session, track and weather data as JSON and gives the session enums their text form. Each
 * enum has a table indexed by its numeric value; wire_name looks the text up through name_in, and
 * the enum overloads of write_json emit that text as a JSON string. Because of this, the order of
 * each table is tied to the order of its enumerators.
 */
#include "sim_bridge/types/session.hpp"

#include <array>
#include <cstddef>
#include <support/json.hpp>

namespace sim_bridge {

namespace {

// Takes the table length from the array type, so the bounds check follows the table when it grows.
// With the seven session states, 4 gives "racing" while 7 is out of range and gives "invalid".
template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) noexcept {
  // A negative value would become a huge size_t here, so the one upper bound check covers both
  // ends.
  const auto code = static_cast<std::size_t>(value);
  // A value outside the enumeration falls back to its first variant (unknown, invalid, none).
  return code < N ? names[code] : names[0];
}

// Position is meaning: value 2 is "qualify". Inserting a name in the middle shifts all later ones.
// If the size were raised without adding a string, the code would still compile and the extra slot
// would be an empty name.
constexpr std::array<std::string_view, 9> kSessionTypes = {
    "unknown", "practice",     "qualify",        "race",  "timeTrial",
    "hotLap",  "lonePractice", "offlineTesting", "warmup"};
constexpr std::array<std::string_view, 7> kSessionStates = {
    "invalid", "getInCar", "warmup", "paradeLaps", "racing", "checkered", "cooldown"};
// Some texts occur in more than one table: "checkered" is both a state and a flag, "warmup" both a
// type and a state. A text is therefore only clear together with its key.
constexpr std::array<std::string_view, 16> kFlags = {
    "none",        "green",      "yellow",   "yellowWaving", "fullCourseYellow", "red",
    "white",       "checkered",  "blue",     "black",        "blackWhite",       "orange",
    "startHidden", "startReady", "startSet", "startGo"};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run and the caller
// has nothing to free.
std::string_view wire_name(SessionType value) noexcept { return name_in(kSessionTypes, value); }
std::string_view wire_name(SessionState value) noexcept { return name_in(kSessionStates, value); }
std::string_view wire_name(FlagState value) noexcept { return name_in(kFlags, value); }

// Enums go out as text, so renumbering an enumerator together with its table leaves the JSON
// unchanged.
void write_json(support::json::Writer& out, SessionType value) { out.value(wire_name(value)); }
void write_json(support::json::Writer& out, SessionState value) { out.value(wire_name(value)); }
void write_json(support::json::Writer& out, FlagState value) { out.value(wire_name(value)); }

void write_json(support::json::Writer& out, const TrackInfo& t) {
  out.begin_object()
      .field("id", t.id)
      .field("name", t.name)
      .field("config", t.config)
      .field("displayName", t.displayName)
      .field("length", t.length)
      .field("turns", t.turns)
      .field("city", t.city)
      .field("country", t.country)
      .field("altitude", t.altitude)
      .field("latitude", t.latitude)
      .field("longitude", t.longitude)
      .end_object();
}

void write_json(support::json::Writer& out, const WeatherInfo& w) {
  out.begin_object()
      .field("ambientTemp", w.ambientTemp)
      .field("trackTemp", w.trackTemp)
      .field("windSpeed", w.windSpeed)
      .field("windDirection", w.windDirection)
      .field("humidity", w.humidity)
      .field("pressure", w.pressure)
      .field("airDensity", w.airDensity)
      .field("fog", w.fog)
      .field("rain", w.rain)
      .field("trackWetness", w.trackWetness)
      .field("description", w.description)
      .field("isWet", w.isWet)
      .end_object();
}

void write_json(support::json::Writer& out, const SessionProperties& p) {
  out.begin_object()
      .field("timeOfDaySeconds", p.timeOfDaySeconds)
      .field("isFixedSetup", p.isFixedSetup)
      .field("trackGripLevel", p.trackGripLevel)
      .field("cloudCoverage", p.cloudCoverage)
      .field("trackLimitsStepsPerPenalty", p.trackLimitsStepsPerPenalty)
      .field("trackLimitsStepsPerPoint", p.trackLimitsStepsPerPoint)
      .end_object();
}

void write_json(support::json::Writer& out, const SessionInfo& s) {
  out.begin_object()
      .field("sessionId", s.sessionId)
      .field("sessionType", s.sessionType)
      .field("sessionState", s.sessionState)
      .field("track", s.track)
      .field("weather", s.weather)
      .field("timeRemaining", s.timeRemaining)
      .field("lapsTotal", s.lapsTotal)
      .field("gameVersion", s.gameVersion)
      .field("carVersion", s.carVersion)
      .field("lapsCompleted", s.lapsCompleted)
      .field("flag", s.flag)
      .field("carCount", s.carCount)
      .field("isActive", s.isActive)
      .field("incidentLimit", s.incidentLimit)
      .field("properties", s.properties);
  // The one session key that is left out rather than written as null.
  if (s.capturedAt) out.field("capturedAt", *s.capturedAt);
  // Closed in its own statement, since the optional key above must still fall inside the object.
  out.end_object();
}

}  // namespace sim_bridge
