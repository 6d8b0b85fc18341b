// GET /api/sessions/{id}/insights: the lap-consistency findings of a session's laps.
#include <pacefold/insights/lap_insights.hpp>
#include <support/json.hpp>

#include "routes.hpp"

namespace pacefold::local_api {

// Holds the store handles until the reply is built. A failed lock or lap query returns an error
// reply before any JSON is written; otherwise findings keep the order compute_lap_insights gives
// them, and none at all yields an empty array.
ApiResponse api_get_insights(const ApiState& state, std::string_view id) {
  auto handles = lock_store(state);
  if (!handles) return api_error_response(handles.error());
  auto laps = handles->db.get_laps(id);
  if (!laps) return api_error_response(ApiError::internal(laps.error().text()));

  std::string out;
  support::json::Writer w(out);
  w.begin_array();
  for (const auto& item : compute_lap_insights(*laps)) {
    w.begin_object()
        .field("label", item.label)
        .field("severity", item.severity)
        .field("value", item.value)
        .end_object();
  }
  w.end_array();
  return json_response(std::move(out));
}

}  // namespace pacefold::local_api
