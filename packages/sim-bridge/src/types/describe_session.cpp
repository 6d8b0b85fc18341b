// Descriptions of the session record and its companions.

#include <initializer_list>

#include "declaration_sites.hpp"
#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

namespace {

// Builds an enum description from a bare list of names, keeping their order. The work sits in a
// callback that captures key, doc, location and names by reference. The array behind an
// initializer_list lives only until the caller's full expression ends, so the callback has to run
// before register_named returns; a copy kept for later would read dead memory.
TypeDescription plain_enum(TypeRegistry& registry, const TypeKey& key, std::string_view doc,
                           std::string_view location,
                           std::initializer_list<std::string_view> names) {
  return register_named(registry, key, [&](TypeRegistry&) {
    std::vector<VariantDescription> variants;
    // Every name becomes a unit variant with nothing attached, so an enum whose variants carry
    // data cannot go through this helper.
    for (std::string_view name : names) variants.push_back(unit_variant(name));
    return named(key, doc, location, external_enum(key, std::move(variants)));
  });
}

TypeDescription reference_session_type(TypeRegistry& registry) {
  // These names are typed by hand rather than taken from the C++ enumerators. Nothing here
  // compares the two, so a new or renamed session type has to be entered here as well.
  return plain_enum(registry, type_keys::kSessionType, " Type of racing session",
                    sites::kSessionType,
                    {"unknown", "practice", "qualify", "race", "timeTrial", "hotLap",
                     "lonePractice", "offlineTesting", "warmup"});
}

TypeDescription reference_session_state(TypeRegistry& registry) {
  return plain_enum(
      registry, type_keys::kSessionState, " Current state of the session", sites::kSessionState,
      {"invalid", "getInCar", "warmup", "paradeLaps", "racing", "checkered", "cooldown"});
}

TypeDescription reference_flag_state(TypeRegistry& registry) {
  // The coloured flags and the four start names share one flat list, so a value names exactly one
  // of sixteen states. Yellow together with startReady, for example, cannot be expressed in a
  // single value.
  return plain_enum(registry, type_keys::kFlagState, " Current flag state", sites::kFlagState,
                    {"none", "green", "yellow", "yellowWaving", "fullCourseYellow", "red", "white",
                     "checkered", "blue", "black", "blackWhite", "orange", "startHidden",
                     "startReady", "startSet", "startGo"});
}

// The callback leaves its registry parameter unnamed because a track holds only primitive fields
// and refers to no other named type.
TypeDescription reference_track(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kTrackInfo, " Track information", sites::kTrackInfo, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("id", " Track ID (sim-specific)", nullable(string())));
        f.push_back(field("name", " Track name", string()));
        f.push_back(field("config", " Track configuration/layout name", nullable(string())));
        f.push_back(field("displayName", " Full display name (name + config)", string()));
        // Only name, displayName and length are required here; the other track fields are
        // nullable, so consumers have to handle null for them.
        f.push_back(field("length", " Track length in meters", f32()));
        f.push_back(field("turns", " Number of turns", nullable(i32())));
        f.push_back(field("city", " Track city/location", nullable(string())));
        f.push_back(field("country", " Track country", nullable(string())));
        f.push_back(field("altitude", " Track altitude in meters", nullable(f32())));
        // Latitude and longitude use f64 because f32 is too coarse for degrees: near 120 degrees
        // its steps are about 0.0000076 degrees, or roughly 0.85 m along the equator.
        f.push_back(field("latitude", " Track latitude", nullable(f64())));
        f.push_back(field("longitude", " Track longitude", nullable(f64())));
        return f;
      });
}

TypeDescription reference_weather(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kWeatherInfo, " Weather conditions", sites::kWeatherInfo,
      [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("ambientTemp", " Ambient temperature (Celsius)", f32()));
        f.push_back(field("trackTemp", " Track temperature (Celsius)", f32()));
        f.push_back(field("windSpeed", " Wind speed (m/s)", f32()));
        f.push_back(field("windDirection", " Wind direction (degrees, 0 = North)", f32()));
        // Humidity runs to 100 while fog, rain and trackWetness run to 1.0, so 45 percent is
        // written as 45.0 here but as 0.45 in those fields.
        f.push_back(field("humidity", " Humidity percentage (0-100)", f32()));
        f.push_back(field("pressure", " Atmospheric pressure (mbar)", f32()));
        // Air density and the text description are the two values in this record that may be null.
        f.push_back(field("airDensity", " Air density (kg/m³)", nullable(f32())));
        f.push_back(field("fog", " Fog level (0.0 - 1.0)", f32()));
        f.push_back(field("rain", " Rain level (0.0 - 1.0)", f32()));
        f.push_back(field("trackWetness", " Track wetness (0.0 - 1.0)", f32()));
        f.push_back(field("description", " Weather description", nullable(string())));
        f.push_back(field("isWet", " Is the track considered wet for tire choice", boolean()));
        return f;
      });
}

TypeDescription reference_properties(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kSessionProperties, "", sites::kSessionProperties, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        // Missing data is expressed field by field: all six properties are nullable, while
        // describe_session_info refers to the record itself without nullable. A session with no
        // known properties is therefore an object full of nulls, not a null object.
        f.push_back(field("timeOfDaySeconds", " Seconds since midnight in the simulation.",
                          nullable(f32())));
        f.push_back(field("isFixedSetup", " Whether setup changes are restricted by the session.",
                          nullable(boolean())));
        f.push_back(
            field("trackGripLevel", " Simulator-defined grip/rubber level.", nullable(i32())));
        f.push_back(
            field("cloudCoverage", " Simulator-defined cloud coverage level.", nullable(i32())));
        f.push_back(field("trackLimitsStepsPerPenalty",
                          " Normalized track-limit steps required for a penalty.",
                          nullable(i32())));
        f.push_back(field("trackLimitsStepsPerPoint",
                          " Normalized track-limit steps required for one point.",
                          nullable(i32())));
        return f;
      });
}

}  // namespace

// Returns the bare structure, without the type's name, doc or location; reference_session_info
// wraps those around it. The reserved 16 matches the number of fields pushed below.
TypeDescription describe_session_info(TypeRegistry& registry) {
  std::vector<FieldDescription> f;
  f.reserve(16);
  f.push_back(field("sessionId", " Unique session identifier", nullable(string())));
  // Nested types are reached in field order: session type, state, track, weather, flag, then
  // properties. Moving one of these lines changes the order of the calls into the registry as well
  // as the field order.
  f.push_back(field("sessionType", " Session type", reference_session_type(registry)));
  f.push_back(field("sessionState", " Session state", reference_session_state(registry)));
  f.push_back(field("track", " Track information", reference_track(registry)));
  f.push_back(field("weather", " Weather conditions", reference_weather(registry)));
  f.push_back(field("timeRemaining", " Session time remaining (seconds, None if unlimited)",
                    nullable(f64())));
  // Unlimited is null for both lapsTotal and timeRemaining, whereas incidentLimit below is a plain
  // integer that uses 0 for it. A check for one convention does not work for the other.
  f.push_back(field("lapsTotal", " Total session laps (None if unlimited)", nullable(i32())));
  f.push_back(field("gameVersion", " Game/simulator version", nullable(string())));
  f.push_back(field("carVersion", " Car version", nullable(string())));
  f.push_back(field("lapsCompleted", " Current session lap (for race sessions)", i32()));
  f.push_back(field("flag", " Flag state", reference_flag_state(registry)));
  f.push_back(field("carCount", " Number of cars in session", i32()));
  f.push_back(field("isActive", " Is the session active/running", boolean()));
  f.push_back(
      field("incidentLimit", " Incident limit for disqualification (0 = unlimited)", i32()));
  f.push_back(field("properties",
                    " Optional simulator-neutral session rules and environment values.",
                    reference_properties(registry)));
  // This is the one field here made with optional_field, and its type is nullable too, so leaving
  // the key out and sending null are described separately.
  f.push_back(optional_field("capturedAt", " Real-time timestamp when session data was captured",
                             nullable(string())));
  return structure(type_keys::kSessionInfo, std::move(f));
}

// The describe:: qualifier ties this body to the function already declared in that namespace.
// Without it, this would define a separate sim_bridge function and leave the declared one without
// a body.
TypeDescription describe::reference_session_info(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kSessionInfo;
  // The structure is built inside the callback, using the registry handed back as r, so nested
  // types are looked up as part of registering this one.
  return register_named(registry, key, [&](TypeRegistry& r) {
    return named(key, " Current session information", sites::kSessionInfo,
                 describe_session_info(r));
  });
}

}  // namespace sim_bridge
