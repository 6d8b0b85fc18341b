#include "sim_bridge/types/connection.hpp"

#include <support/json.hpp>

namespace sim_bridge {

void write_json(support::json::Writer& out, const SimConnection& status) {
  out.begin_object()
      .field("simulator", status.simulator)
      .field("detected", status.detected)
      .field("connected", status.connected)
      .field("quality", status.quality)
      .field("lastUpdate", status.lastUpdate)
      .field("error", status.error);
  // The one key besides capturedAt that is left out: an empty warning list.
  if (!status.warnings.empty()) out.field("warnings", status.warnings);
  out.field("adapter", status.adapter).end_object();
}

}  // namespace sim_bridge
