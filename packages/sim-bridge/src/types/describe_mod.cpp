// Descriptions of the simulator identifier, the connection status, the bridge error and the
// replay and camera records.

#include "declaration_sites.hpp"
#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

// Registers the enum by hand because its body is not a structure. The callback ignores its
// registry argument, as unit variants carry no data and need no further types. Capabilities and
// connection records both refer to this entry, so a changed variant name affects both.
TypeDescription reference_simulator(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kSimulator;
  return register_named(registry, key, [&](TypeRegistry&) {
    std::vector<VariantDescription> variants;
    // The first argument is the identifier in the described data, and the second is only
    // documentation. Names are case-sensitive text, such as "raceRoom" and "beamNG", and the doc
    // below asks for the same spelling in the activity store.
    variants.push_back(
        unit_variant("iRacing", " iRacing - Full telemetry, replay control, camera control"));
    variants.push_back(unit_variant("leMansUltimate",
                                    " Le Mans Ultimate - rFactor 2 based, telemetry via rivlet"));
    variants.push_back(unit_variant(
        "assettoCorsa", " Assetto Corsa - Telemetry via rivlet, no replay/camera control"));
    variants.push_back(
        unit_variant("assettoCorsaEvo", " Assetto Corsa EVO - native shared-memory SDK"));
    variants.push_back(unit_variant(
        "acc", " Assetto Corsa Competizione - Telemetry via rivlet, no replay control"));
    variants.push_back(unit_variant("rFactor2", " rFactor 2 - Telemetry via rivlet"));
    variants.push_back(unit_variant(
        "automobilista2", " Automobilista 2 - Madness engine (rF2 based), telemetry via rivlet"));
    variants.push_back(unit_variant("dirtRally2", " Dirt Rally 2.0 - Limited telemetry support"));
    variants.push_back(
        unit_variant("raceRoom", " RaceRoom Racing Experience - Limited telemetry support"));
    variants.push_back(unit_variant("beamNG", " BeamNG.drive - Basic telemetry via OutGauge UDP"));
    variants.push_back(
        unit_variant("forzaHorizon6", " Forza Horizon 6 - official Data Out UDP protocol"));
    // Gives readers a value for a simulator that none of the entries above covers, so the
    // simulator fields elsewhere need not be nullable.
    variants.push_back(unit_variant("unknown", " Unknown or unsupported simulator"));
    // The doc is a single string built from joined literals. The empty line between its paragraphs
    // comes from two line breaks in a row, and each text line keeps its leading space.
    return named(key,
                 " Supported racing simulators\n"
                 "\n"
                 " This enum aligns with `activity_store::Simulator` for consistent cross-package "
                 "usage.\n"
                 " Use the same variant names when storing session data in the activity store.",
                 sites::kSimulator, external_enum(key, std::move(variants)));
  });
}

// Keeps detection and connection as two independent booleans, so a simulator whose process is
// running but which delivers no data can be described as detected and not connected.
TypeDescription reference_sim_connection(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kSimConnection, " Connection status for a simulator",
      sites::kSimConnection, [](TypeRegistry& r) {
        std::vector<FieldDescription> f;
        f.push_back(field("simulator", " Which simulator", reference_simulator(r)));
        f.push_back(field("detected", " Whether the simulator process was detected", boolean()));
        f.push_back(field("connected", " Is connected", boolean()));
        f.push_back(field("quality", " Connection quality (0.0 - 1.0)", f32()));
        f.push_back(
            field("lastUpdate", " Last successful data fetch timestamp (ms)", nullable(u64())));
        // Two ways of saying "nothing" stand side by side here. error is present and may be null,
        // while warnings below may be left out altogether but is a list, not null, when given.
        f.push_back(field("error", " Error message if not connected", nullable(string())));
        f.push_back(optional_field("warnings", " Non-fatal warnings (e.g. car model scan failed)",
                                   list_of(string())));
        f.push_back(field("adapter", " Adapter being used", string()));
        return f;
      });
}

// Describes each error as a kind plus one text. All variants carry a string, so a reader can show
// the message without knowing the kind, and a new variant should keep that shape.
TypeDescription reference_bridge_error(TypeRegistry& registry) {
  const TypeKey& key = type_keys::kBridgeError;
  return register_named(registry, key, [&](TypeRegistry&) {
    std::vector<VariantDescription> v;
    v.push_back(newtype_variant("notConnected", " Simulator not found or not running", string()));
    v.push_back(newtype_variant("unsupportedPlatform",
                                " Platform not supported for this sim (e.g., Linux for iRacing)",
                                string()));
    v.push_back(newtype_variant("featureUnavailable",
                                " Requested feature not available for this simulator\n"
                                " (e.g., replay control for ACC)",
                                string()));
    v.push_back(newtype_variant("parseError", " Data parsing or conversion error", string()));
    v.push_back(newtype_variant("timeout", " Timeout waiting for simulator response", string()));
    v.push_back(newtype_variant("adapterUnavailable",
                                " Requested feature requires a specific adapter that is not "
                                "available\n"
                                " (e.g., IBT file reader for iRacing recorded telemetry)",
                                string()));
    v.push_back(newtype_variant(
        "simulatorError",
        " Simulator-specific error passed through from the underlying sim data reader", string()));
    v.push_back(newtype_variant(
        "internal", " Internal error (should not happen in normal operation)", string()));
    v.push_back(newtype_variant("other", " Generic/other error", string()));
    return named(
        key,
        " Error types for sim bridge operations\n"
        "\n"
        " All errors serialize to JSON for the front-end IPC and have generated TypeScript "
        "bindings.",
        sites::kBridgeError,
        TypeDescription{
            EnumType{key, EnumRepresentation::Adjacent, "type", "message", std::move(v)}});
  });
}

namespace describe {

// Defined inside the reopened describe namespace, where the header declares it. A misspelled name
// or a changed parameter would silently define a new function here, so keep the signature in step
// with the header.
TypeDescription reference_replay_position(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kReplayPositionInfo, " Replay position info", sites::kReplayPositionInfo,
      [](TypeRegistry&) {
        std::vector<FieldDescription> f;
        // All values are required, unlike the nullable replay fields of the iRacing extras. This
        // record can only describe a replay that exists; the lack of one has to be expressed by
        // whoever refers to it.
        f.push_back(field("frame", " Current frame number", i32()));
        f.push_back(field("totalFrames", " Total frames available", i32()));
        f.push_back(field("sessionTime", " Session time in seconds", f64()));
        f.push_back(field("speed", " Current playback speed (1.0 = normal)", f32()));
        f.push_back(field("isPlaying", " Is currently playing (vs paused)", boolean()));
        return f;
      });
}

// Not declared in describe_helpers.hpp; it stands above reference_camera_group, which calls it for
// its camera list.
TypeDescription reference_camera_info(TypeRegistry& registry) {
  return named_struct(registry, type_keys::kCameraInfo, " Individual camera info",
                      sites::kCameraInfo, [](TypeRegistry&) {
                        std::vector<FieldDescription> f;
                        f.push_back(field("id", " Camera ID", i32()));
                        f.push_back(field("name", " Camera name", string()));
                        return f;
                      });
}

// Nests two named types: building the group requests the camera record through r, so both end up
// in the registry from a single call.
TypeDescription reference_camera_group(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kCameraGroupInfo, " Camera group with its cameras",
      sites::kCameraGroupInfo, [](TypeRegistry& r) {
        std::vector<FieldDescription> f;
        f.push_back(field("id", " Group ID", i32()));
        f.push_back(field("name", " Group name (e.g., \"TV1\", \"Cockpit\", \"Chase\")", string()));
        // The list has no given length, so a group with no cameras is described by an empty list
        // and not by null.
        f.push_back(field("cameras", " Cameras in this group", list_of(reference_camera_info(r))));
        return f;
      });
}

// Refers to the group and camera by i32 IDs, the same type as the id fields in the two records
// above, and repeats their names as text. A reader can thus show the current camera without
// looking it up in the group list.
TypeDescription reference_camera_state(TypeRegistry& registry) {
  return named_struct(registry, type_keys::kCameraStateInfo, " Current camera state",
                      sites::kCameraStateInfo, [](TypeRegistry&) {
                        std::vector<FieldDescription> f;
                        f.push_back(field("groupId", " Current camera group ID", i32()));
                        // The doc limits this ID to its group, so it has to be read together with
                        // groupId: camera 1 in group 2 need not be camera 1 in group 3.
                        f.push_back(field("cameraId", " Current camera ID within group", i32()));
                        f.push_back(field("targetIdx", " Car index being followed", i32()));
                        f.push_back(field("groupName", " Camera group name", string()));
                        f.push_back(field("cameraName", " Camera name", string()));
                        return f;
                      });
}

}  // namespace describe
}  // namespace sim_bridge
