// Descriptions of the simulator extras and their payload records.

#include "declaration_sites.hpp"
#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

namespace {

// Mixes values that must be present, such as the repair counts, with nullable ones such as the
// replay and camera state. A reader therefore has to test each replay field for null by itself,
// even when replayAvailable is true, because the description does not link them.
TypeDescription reference_iracing_extras(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kIRacingExtras, " iRacing specific telemetry and features",
      sites::kIRacingExtras, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("irating", " Current iRating of player", nullable(i32())));
        f.push_back(field("safetyRating", " Current Safety Rating", nullable(f32())));
        f.push_back(
            field("license", " License level (R, D, C, B, A, Pro, Pro+)", nullable(string())));
        f.push_back(field("subsessionId", " Subsession ID", nullable(i64())));
        f.push_back(field("isOfficial", " Is this an official session?", boolean()));
        f.push_back(field("fastRepairsRemaining", " Fast repairs remaining", i32()));
        f.push_back(field("fastRepairsUsed", " Fast repairs used", i32()));
        f.push_back(field("jokerTaken", " Has taken joker lap", boolean()));
        f.push_back(field("jokerRequired", " Joker laps required", i32()));
        // The second argument gives the list a length of 4, one entry per wheel in the order named
        // by the doc: index 0 is FL, 1 is FR, 2 is RL and 3 is RR. Other lists in these tables
        // pass no length.
        f.push_back(field("tireChangeRequested", " Requested tire change (FL, FR, RL, RR)",
                          list_of(boolean(), 4)));
        f.push_back(field("fuelRequested", " Requested fuel amount (liters)", f32()));
        f.push_back(field("pitServiceFlags", " Pit service flags", u32()));
        f.push_back(field("replayAvailable", " Can control replay", boolean()));
        f.push_back(field("replayFrame", " Current replay frame", nullable(i32())));
        f.push_back(field("replayFrameCount", " Total replay frames", nullable(i32())));
        f.push_back(field("replaySpeed", " Replay playback speed", nullable(f32())));
        f.push_back(field("replayPlaying", " Is replay playing", nullable(boolean())));
        f.push_back(field("cameraGroup", " Current camera group", nullable(i32())));
        f.push_back(field("camera", " Current camera", nullable(i32())));
        f.push_back(field("cameraTargetIdx", " Camera target car index", nullable(i32())));
        return f;
      });
}

// Becomes the payload of the "assettoCorsa" variant in describe_sim_extras. As that enum is tagged
// internally, the name "sim" is taken and cannot be used for a field here.
TypeDescription reference_ac_extras(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kACExtras, " Assetto Corsa specific data", sites::kACExtras,
      [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        // Nullable, unlike the field of the same name in the rFactor 2 record, so code that
        // handles both has to allow for null in this one.
        f.push_back(field("currentSector", " Current sector (1-based)", nullable(i32())));
        f.push_back(field("lastSectorTime", " Last completed sector time", nullable(f64())));
        f.push_back(field("splitTime", " Last split time (cumulative)", nullable(f64())));
        f.push_back(field("sectorCount", " Number of sectors for this track", nullable(i32())));
        f.push_back(field("penaltyTime", " Penalty time remaining (seconds)", f32()));
        f.push_back(field("penaltyDriveThrough", " Is penalty a drive-through", boolean()));
        f.push_back(field("penaltyStopGo", " Is penalty a stop-and-go", boolean()));
        f.push_back(field("penaltyCutting",
                          " Is current penalty cutting-related (track limits violation)",
                          boolean()));
        // An integer here but a boolean in the Assetto Corsa Competizione record, although the
        // name is the same. Readers must look at the variant tag before they interpret it.
        f.push_back(field("isValidLap",
                          " Raw is_valid_lap from shared memory (1 = valid, 0 = invalid)", i32()));
        f.push_back(field("rawPenalty",
                          " Raw penalty enum value from shared memory (for diagnostics)",
                          string()));
        // The count covers four wheels. By the limit in the doc, 2 tyres out is still on track,
        // while 3 or 4 counts as off track.
        f.push_back(field("numberOfTyresOut",
                          " Number of tyres off track (0-4). >= 3 means off-track/cutting.",
                          i32()));
        f.push_back(field("drsZones", " DRS zones on track", i32()));
        f.push_back(field("inDrsZone", " Is in DRS activation zone", boolean()));
        f.push_back(field("kersCharge", " KERS charge level (0-1)", f32()));
        f.push_back(field("kersMaxJoules", " KERS max energy (kJ)", f32()));
        f.push_back(field("sessionBestTime", " Current session best for player", nullable(f64())));
        f.push_back(field("setupName", " Setup name", nullable(string())));
        f.push_back(field("setupFilePath", " Absolute path to the detected setup file",
                          nullable(string())));
        f.push_back(field("isOnline", " Is playing online", boolean()));
        f.push_back(field("serverName", " Server name", nullable(string())));
        // Uses optional_field with a plain boolean: the field itself may be left out, but when
        // present it holds true or false and not null. That is the reverse of the nullable fields
        // above, which are described as present with a possible null.
        f.push_back(
            optional_field("isReplay", " Session is a replay (AC Status::Replay)", boolean()));
        return f;
      });
}

// The running times are plain f64 values while their limits are nullable. A session without a
// stint or driving limit can thus be described by a null maximum, and a reader must check for null
// before working out the time left.
TypeDescription reference_acc_extras(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kACCExtras, " Assetto Corsa Competizione specific data",
      sites::kACCExtras, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("stintTime", " Current stint time (seconds)", f64()));
        f.push_back(field("maxStintTime", " Maximum stint time (seconds)", nullable(f64())));
        f.push_back(field("driverStintCount", " Driver stint count", i32()));
        f.push_back(field("totalDrivingTime", " Total driving time (team endurance)", f64()));
        f.push_back(
            field("maxDrivingTime", " Maximum driving time (team endurance)", nullable(f64())));
        // The three rain values share one type, and the doc gives the range 0 to 1 only for the
        // current one. They are separate fields and not a list, so the forecast distance is
        // carried by the name alone.
        f.push_back(field("rainIntensity", " Rain intensity (0-1)", f32()));
        f.push_back(field("rainIntensity10m", " Rain intensity in 10 min", f32()));
        f.push_back(field("rainIntensity30m", " Rain intensity in 30 min", f32()));
        f.push_back(field("tcLevel", " Current TC level (1-12 typically)", i32()));
        f.push_back(field("tc2Level", " Current TC2 level", i32()));
        f.push_back(field("absLevel", " Current ABS level", i32()));
        f.push_back(field("engineMap", " Engine map", i32()));
        f.push_back(field("brakeBias", " Brake bias percentage (front)", f32()));
        f.push_back(field("isValidLap", " Current session valid", boolean()));
        f.push_back(field("mandatoryPitDone", " Mandatory pit done", boolean()));
        f.push_back(field("driverSwapDone", " Driver swap done (endurance)", boolean()));
        return f;
      });
}

// Spells out three sectors as separate current and best fields, so the shape is fixed at three.
// The Assetto Corsa record instead carries a sectorCount, and code shared by both cannot assume
// the same layout.
TypeDescription reference_rf2_extras(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kRF2Extras, " rFactor 2 specific data", sites::kRF2Extras,
      [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("currentSector", " Current sector (1, 2, 3)", i32()));
        // Each sector time is nullable by itself, so a lap in progress can be described with
        // sector 1 set and sectors 2 and 3 null.
        f.push_back(field("sector1Time", " Sector 1 time", nullable(f64())));
        f.push_back(field("sector2Time", " Sector 2 time", nullable(f64())));
        f.push_back(field("sector3Time", " Sector 3 time", nullable(f64())));
        f.push_back(field("sector1Best", " Best sector 1 time", nullable(f64())));
        f.push_back(field("sector2Best", " Best sector 2 time", nullable(f64())));
        f.push_back(field("sector3Best", " Best sector 3 time", nullable(f64())));
        f.push_back(field("antiStallActive", " Anti-stall activated", boolean()));
        f.push_back(field("pushToPassAvailable", " Push to pass available", boolean()));
        f.push_back(field("pushToPassActive", " Push to pass active", boolean()));
        f.push_back(field("pushToPassCount", " Push to pass remaining uses", i32()));
        f.push_back(field("energyMode", " Energy recovery mode", i32()));
        f.push_back(
            field("powerRestriction", " Engine power restriction (due to penalties)", f32()));
        f.push_back(field("setupName", " Active setup file name (detected from user_data path)",
                          nullable(string())));
        f.push_back(field("setupFilePath", " Absolute path to the detected setup file",
                          nullable(string())));
        // Optional in the same way as the Assetto Corsa field of this name, with the same boolean
        // type, so both can be read alike.
        f.push_back(optional_field("isReplay", " Player vehicle is in replay mode (control == 3)",
                                   boolean()));
        return f;
      });
}

// The fallback has no fixed fields beyond one map from string to string. Numbers and flags have to
// be turned into text to fit, and a reader gets no type information about them.
TypeDescription reference_generic_extras(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kGenericExtras, " Generic extras for unsupported sims",
      sites::kGenericExtras, [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        f.push_back(field("data", " Raw data as key-value pairs", map_of(string(), string())));
        return f;
      });
}

}  // namespace

// Builds only the enum body; reference_sim_extras supplies the name, doc and location. Each
// push_back requests its payload type first, so a direct call also registers the payload records,
// starting with iRacing and ending with the generic one, even though the enum itself is not
// registered here.
TypeDescription describe_sim_extras(TypeRegistry& registry) {
  std::vector<VariantDescription> v;
  // One slot for each of the five variants below. Adding a sixth without changing this still
  // works, at the price of a reallocation.
  v.reserve(5);
  v.push_back(
      newtype_variant("iRacing", " iRacing specific data", reference_iracing_extras(registry)));
  v.push_back(newtype_variant("assettoCorsa", " Assetto Corsa specific data",
                              reference_ac_extras(registry)));
  v.push_back(newtype_variant("acc", " ACC specific data", reference_acc_extras(registry)));
  v.push_back(
      newtype_variant("rFactor2", " rFactor 2 specific data", reference_rf2_extras(registry)));
  // The names of the other four variants also occur as variants of the simulator enum in
  // describe_mod.cpp, but "generic" does not. A "sim" tag can therefore not simply be read as a
  // simulator identifier.
  v.push_back(newtype_variant("generic", " Generic fallback", reference_generic_extras(registry)));
  // The tag is "sim", as for the driver metadata, but the sets differ: "leMansUltimate" exists
  // only there, "acc" and "generic" only here.
  return internal_enum(type_keys::kSimExtras, "sim", std::move(v));
}

// Requests the entry by key and builds the body inside the callback, so the payload types are
// requested only when that callback runs. The qualified name makes this the function declared in
// describe_helpers.hpp.
TypeDescription describe::reference_sim_extras(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kSimExtras;
  return register_named(registry, key, [&](TypeRegistry& r) {
    return named(key, " Container for sim-specific extended data", sites::kSimExtras,
                 describe_sim_extras(r));
  });
}

}  // namespace sim_bridge
