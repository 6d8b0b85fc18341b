// Descriptions of the driver records and the standings.

#include "declaration_sites.hpp"
#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

namespace {

// The builder leaves its registry parameter unnamed because the fields use only primitives. Adding
// a field of a named type means naming that parameter and passing it to the nested reference
// function.
TypeDescription reference_car_info(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kCarInfo, " Car information", sites::kCarInfo, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        // nullable wraps the type, while field still leaves the optional flag false. A missing ID
        // is therefore described as a null value and not as an absent field; the same holds for
        // the other nullable entries in this table.
        f.push_back(field("id", " Car ID (sim-specific)", nullable(string())));
        f.push_back(field("name", " Car name", string()));
        f.push_back(field("class", " Car class (e.g., \"GT3\", \"LMP2\", \"Formula\")",
                          nullable(string())));
        f.push_back(field("classColor", " Car class color (hex string)", nullable(string())));
        f.push_back(field("number", " Car number", nullable(string())));
        f.push_back(field("numberColor", " Car number color (hex)", nullable(string())));
        f.push_back(field("teamColor", " Team/livery color (hex)", nullable(string())));
        f.push_back(field("isPaceCar", " Is car pace car", boolean()));
        return f;
      });
}

// Describes the record itself as never null. Whether a driver has a license at all is expressed
// where the record is used, in describe_driver, so other users can choose differently.
TypeDescription reference_license_info(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kLicenseInfo, " Driver license/rating information", sites::kLicenseInfo,
      [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("level", " License level (e.g., \"A\", \"B\", \"Pro\")", string()));
        f.push_back(field("color", " License color (hex)", nullable(string())));
        f.push_back(field("safetyRating", " Safety rating", nullable(f32())));
        f.push_back(field("skillRating", " iRating or equivalent skill rating", nullable(i32())));
        f.push_back(field("incidents", " Current incident points", nullable(i32())));
        f.push_back(field("incidentsMax", " Maximum incidents allowed", nullable(i32())));
        return f;
      });
}

// Builds an enum with one payload struct per simulator, tagged internally by "sim". It cannot use
// named_struct, whose body is a structure, so it calls register_named, named and internal_enum
// itself and must pass the same key to all three. Because the tag sits beside the payload's own
// fields, no payload struct may gain a field called "sim".
TypeDescription reference_driver_meta(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kDriverMeta;
  return register_named(registry, key, [&](TypeRegistry& r) {
    // The payload structs are requested before the variant list is put together, and each is a
    // named type with its own key. This one has no fields yet still needs an entry, since the
    // variant below refers to it. The lambda spells out the vector type because a bare pair of
    // braces would give no return type to deduce.
    auto iracing = named_struct(r, type_keys::kIRacingDriverMeta, "", sites::kIRacingDriverMeta,
                                [](TypeRegistry&) { return std::vector<FieldDescription>{}; });
    auto ac = named_struct(r, type_keys::kACDriverMeta, "", sites::kACDriverMeta,
                           [](TypeRegistry&) { return std::vector<FieldDescription>{}; });
    // The three names come from different sources and can be missing independently, so each is
    // nullable on its own.
    auto lmu =
        named_struct(r, type_keys::kLMUDriverMeta, "", sites::kLMUDriverMeta, [](TypeRegistry&) {
          std::vector<FieldDescription> f;
          f.push_back(field("vehicleModel", " Direct brand/model name from current LMU telemetry.",
                            nullable(string())));
          f.push_back(field("vehicleName",
                            " Internal vehicle model name from scoring (e.g. \"Ferrari 499P\")",
                            nullable(string())));
          // The two literals join into one doc string with a line break between them, and the
          // second line starts with a space like the first. The escape stands for a right arrow,
          // which keeps the source text in ASCII.
          f.push_back(
              field("vehFilename",
                    " Entry/team filename from scoring (e.g. \"S1_24_AFC03157E2F9\")\n"
                    " Used by the web platform for cloud lookup \u2192 normalized car model",
                    nullable(string())));
          return f;
        });
    auto rf2 =
        named_struct(r, type_keys::kRF2DriverMeta, "", sites::kRF2DriverMeta, [](TypeRegistry&) {
          std::vector<FieldDescription> f;
          f.push_back(
              field("vehicleName", " Internal vehicle name from scoring", nullable(string())));
          return f;
        });
    // Each local description is moved into its variant and must not be read afterwards. The
    // variant names are the values found under the "sim" tag, so renaming one changes the
    // described data format and not just a label.
    std::vector<VariantDescription> v;
    v.push_back(
        newtype_variant("iRacing", " iRacing-specific driver metadata", std::move(iracing)));
    v.push_back(
        newtype_variant("assettoCorsa", " Assetto Corsa-specific driver metadata", std::move(ac)));
    v.push_back(newtype_variant("leMansUltimate", " Le Mans Ultimate-specific driver metadata",
                                std::move(lmu)));
    v.push_back(newtype_variant("rFactor2", " rFactor 2-specific driver metadata", std::move(rf2)));
    return named(key,
                 " Per-sim driver metadata for fields that don't map to the universal Driver model",
                 sites::kDriverMeta, internal_enum(key, "sim", std::move(v)));
  });
}

// A standing points to its driver through driverId and carIdx and does not nest the driver record.
// The types agree with the id (string) and carIdx (i32) fields in describe_driver; change them
// together.
TypeDescription reference_driver_standing(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kDriverStanding, " Driver standing/position in session",
      sites::kDriverStanding, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("driverId", " Reference to driver", string()));
        f.push_back(field("carIdx", " Car index for quick lookup", i32()));
        f.push_back(field("position", " Current position", i32()));
        f.push_back(field("positionInClass", " Position in class", nullable(i32())));
        f.push_back(field("lap", " Current lap", i32()));
        f.push_back(field("lapsCompleted", " Laps completed", i32()));
        // Lap times and gaps are nullable f64 values, so a car without a completed lap or without
        // a neighbour can be described by null and needs no special number such as 0 or -1.
        f.push_back(field("lastLapTime", " Last lap time (seconds)", nullable(f64())));
        f.push_back(field("bestLapTime", " Best lap time (seconds)", nullable(f64())));
        f.push_back(
            field("gapToLeader", " Gap to leader (seconds, positive = behind)", nullable(f64())));
        f.push_back(field("gapAhead", " Gap to car ahead (seconds)", nullable(f64())));
        f.push_back(field("gapBehind", " Gap to car behind (seconds)", nullable(f64())));
        // The first two literals form one line, and the space after "session" keeps the words
        // apart: the text reads "from session start)". Only the explicit line break starts the
        // second doc line.
        f.push_back(field("estTime",
                          " Estimated time to cross start/finish line (seconds from session "
                          "start)\n"
                          " Used for calculating accurate gaps between cars",
                          nullable(f64())));
        f.push_back(field("trackPct", " Track position (0.0 - 1.0)", f32()));
        f.push_back(field("speed", " Current speed (m/s)", f32()));
        f.push_back(field("inPits", " Is in pits", boolean()));
        f.push_back(field("pitStops", " Pit stops completed", i32()));
        f.push_back(field("onTrack", " Is currently lapping (on a valid lap)", boolean()));
        f.push_back(field("distanceDriven", " Distance driven in session (meters)", f32()));
        f.push_back(
            field("hasFinished", " Has finished (crossed line after checkered)", boolean()));
        f.push_back(field("dnf", " Did not finish (DNF)", boolean()));
        f.push_back(field("dsq", " Disqualified", boolean()));
        f.push_back(field("tireCompound", " Tire compound index (iRacing CarIdxTireCompound)",
                          nullable(i32())));
        return f;
      });
}

}  // namespace

// Returns the bare structure under the driver key, without registering the driver itself;
// reference_driver adds the name, doc and location. Calling it still has an effect on the
// registry, because the car, license and metadata types are requested on the way, in that order.
TypeDescription describe_driver(TypeRegistry& registry) {
  std::vector<FieldDescription> f;
  f.reserve(11);
  f.push_back(field("id", " Driver ID (sim-specific)", string()));
  f.push_back(field("name", " Driver name", string()));
  f.push_back(field("carIdx", " Driver's car index in session", i32()));
  f.push_back(field("team", " Team name (if applicable)", nullable(string())));
  f.push_back(field("car", " Car information", reference_car_info(registry)));
  // Nullability is applied to the reference and not to the registered record, so the license type
  // stays the same for every user. The car field above has no such wrapper and must have a value.
  f.push_back(field("license", " License/rating info", nullable(reference_license_info(registry))));
  f.push_back(field("isPlayer", " Is this the local player", boolean()));
  f.push_back(field("isSpectator", " Is this driver a spectator", boolean()));
  f.push_back(field("isAi", " Is this an AI driver", boolean()));
  f.push_back(field("clubName", " Regional club name (e.g. \"DE-AT-CH\", \"Iberia\", \"UK and I\")",
                    nullable(string())));
  f.push_back(field("meta", " Sim-specific metadata", nullable(reference_driver_meta(registry))));
  return structure(type_keys::kDriver, std::move(f));
}

// Wraps describe_driver in a named entry. The key is given here and again inside describe_driver,
// and the two must stay the same or the entry and its body would disagree.
TypeDescription reference_driver(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kDriver;
  return register_named(registry, key, [&](TypeRegistry& r) {
    return named(key, " Driver information", sites::kDriver, describe_driver(r));
  });
}

// The qualified name ties this definition to the declaration in describe_helpers.hpp. Without
// "describe::" it would create a separate function in sim_bridge and leave the declared one
// undefined.
TypeDescription describe::reference_standings(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kStandings, " Complete standings for the session", sites::kStandings,
      [](TypeRegistry& r) {
        std::vector<FieldDescription> f;
        // Drivers and standings are two separate lists, joined by driver ID or car index. Nothing
        // in the description says that equal positions in the lists belong together.
        f.push_back(field("drivers", " All drivers in the session", list_of(reference_driver(r))));
        f.push_back(field("standings", " Current standings (sorted by position)",
                          list_of(reference_driver_standing(r))));
        f.push_back(field("leaderIdx", " Leader's car index", nullable(i32())));
        f.push_back(field("playerIdx", " Player's car index", nullable(i32())));
        f.push_back(field("updatedAt", " Timestamp of this standings update", u64()));
        return f;
      });
}

}  // namespace sim_bridge
