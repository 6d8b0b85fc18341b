// Description of the adapter capabilities record (declared with the provider).

#include "declaration_sites.hpp"
#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

// Hands register_named, through named_struct, a builder for the record's field table and returns
// what the registry gives back for the key. The builder captures nothing, so nested named types
// must be requested through its own parameter r; the outer registry cannot be named inside it. Doc
// strings keep their leading space, as the other description tables do.
TypeDescription reference_capabilities(TypeRegistry& registry) {
  return named_struct(
      registry, type_keys::kCapabilities, " Capabilities of a sim adapter", sites::kCapabilities,
      [](TypeRegistry& r) {
        std::vector<FieldDescription> f;
        // Matches the 25 push_back calls below. It only spares reallocations, so a stale number
        // after adding a field costs speed, not correctness.
        f.reserve(25);
        // Requesting the nested type here also registers the simulator enum if this is its first
        // use, so a caller need not describe it beforehand.
        f.push_back(field("simulator", " Which simulator this is for", reference_simulator(r)));
        f.push_back(field("adapterName", " Human readable adapter name", string()));
        f.push_back(field("liveTelemetry", " Can provide real-time telemetry", boolean()));
        f.push_back(field("telemetryRate", " Telemetry update rate in Hz", u32()));
        f.push_back(field("extendedTelemetry",
                          " Can provide extended telemetry (tires, temps, etc.)", boolean()));
        f.push_back(field("sessionInfo", " Can provide session info", boolean()));
        f.push_back(field("standings", " Can provide standings/positions", boolean()));
        f.push_back(field("gapCalculations", " Can provide gap calculations", boolean()));
        f.push_back(field("sectorTimes", " Can provide sector times", boolean()));
        f.push_back(field("driverInfo", " Can provide driver info", boolean()));
        f.push_back(field("carInfo", " Can provide car info", boolean()));
        f.push_back(field("licenseInfo", " Can provide license/rating info", boolean()));
        f.push_back(field("replayControl", " Can control replay playback", boolean()));
        f.push_back(field("replaySeek", " Can seek in replay", boolean()));
        f.push_back(field("replaySpeed", " Can change replay speed", boolean()));
        f.push_back(field("cameraControl", " Can control camera", boolean()));
        f.push_back(field("cameraList", " Can list available cameras", boolean()));
        f.push_back(field("cameraTarget", " Can change camera target", boolean()));
        f.push_back(field("telemetryFiles", " Can read telemetry files (IBT, etc.)", boolean()));
        // An empty list can express that there are no extensions, so the type is a plain list and
        // not nullable.
        f.push_back(
            field("telemetryFileExtensions", " File extensions supported", list_of(string())));
        f.push_back(field("pitControl", " Can provide pit service control", boolean()));
        f.push_back(field("fuelCalculations", " Can provide fuel calculations", boolean()));
        f.push_back(field("tireRecommendations", " Can provide tire recommendations", boolean()));
        f.push_back(field("messaging", " Can send in-sim messages", boolean()));
        f.push_back(field("settingsControl", " Can control in-sim settings", boolean()));
        return f;
      });
}

}  // namespace sim_bridge
