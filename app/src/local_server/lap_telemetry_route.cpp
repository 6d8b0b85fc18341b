// GET /api/sessions/{id}/laps/{lap}/telemetry: every stored sample of one lap file in chart
// units, written field by field in the reply record's order.
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <support/json.hpp>

#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using activity_store::TelemetrySample;
using support::json::append_integer;

// The keys are fixed ASCII, so the sample loop appends them as literals instead of escaping.
void append_sample(std::string& out, const TelemetrySample& s) {
  using support::json::append_f32;
  out.append("{\"sessionTime\":");
  append_f32(out, s.sessionTime);
  out.append(",\"trackPct\":");
  append_f32(out, s.trackPct);
  out.append(",\"lap\":");
  append_integer(out, s.lap);
  out.append(",\"throttle\":");
  append_f32(out, static_cast<float>(s.throttle) / 255.0f);
  out.append(",\"brake\":");
  append_f32(out, static_cast<float>(s.brake) / 255.0f);
  out.append(",\"steering\":");
  append_f32(out, static_cast<float>(s.steering) / 127.0f);
  out.append(",\"gear\":");
  append_integer(out, static_cast<int>(s.gear));
  out.append(",\"speedKmh\":");
  append_integer(out, s.speedKmh);
  out.append(",\"rpm\":");
  append_integer(out, s.rpm);
  out.append(",\"worldX\":");
  append_f32(out, s.worldX);
  out.append(",\"worldY\":");
  append_f32(out, s.worldY);
  out.append(",\"latG\":");
  append_f32(out, static_cast<float>(s.latG) / 10.0f);
  out.append(",\"lonG\":");
  append_f32(out, static_cast<float>(s.lonG) / 10.0f);
  out.append(",\"pathLateral\":");
  append_f32(out, static_cast<float>(s.pathLateral) / 100.0f);
  out.append(",\"trackEdge\":");
  append_f32(out, static_cast<float>(s.trackEdge) / 100.0f);
  out.append(",\"fuelDl\":");
  append_integer(out, s.fuelDl);
  out.append(",\"tireTempAvg\":");
  append_integer(out, static_cast<unsigned>(s.tireTempAvg));
  out.append(",\"flags\":");
  append_integer(out, static_cast<unsigned>(s.flags));
  out.push_back('}');
}

void append_opening(std::string& out, std::string_view id, std::int32_t lap, std::size_t count) {
  out.append("{\"sessionId\":");
  support::json::append_string(out, id);
  out.append(",\"lapNumber\":");
  append_integer(out, lap);
  out.append(",\"sampleCount\":");
  append_integer(out, count);
  out.append(",\"samples\":[");
}

// About this much text per piece of a streamed reply.
constexpr std::size_t kPieceBytes = 64 * 1024;

}  // namespace

// The reply text for a lap's samples (shared with the benchmark through the route).
std::string lap_telemetry_json(std::string_view id, std::int32_t lap,
                               const std::vector<TelemetrySample>& samples) {
  std::string out;
  out.reserve(96 + id.size() + samples.size() * 330);
  append_opening(out, id, lap, samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_sample(out, samples[i]);
  }
  out.append("]}");
  return out;
}

ApiResponse lap_telemetry_reply(std::string id, std::int32_t lap,
                                std::vector<TelemetrySample> samples) {
  ApiResponse r = json_response({});
  r.stream = [id = std::move(id), lap, samples = std::move(samples), next = std::size_t{0},
              opened = false](std::string& out) mutable {
    if (!opened) {
      append_opening(out, id, lap, samples.size());
      opened = true;
    }
    for (; next < samples.size() && out.size() < kPieceBytes; ++next) {
      if (next > 0) out.push_back(',');
      append_sample(out, samples[next]);
    }
    if (next < samples.size()) return true;
    out.append("]}");
    return false;
  };
  return r;
}

ApiResponse api_get_lap_telemetry(const ApiState& state, std::string_view id, std::int32_t lap) {
  auto root = session_files_root(state, id);
  if (!root) return std::move(root.error());
  auto samples = activity_store::read_lap_telemetry_at(*root, id, lap);
  if (!samples) return file_error_response(*root, samples.error());
  if (samples->size() > kMaxLapReplySamples) {
    return api_error_response(ApiError::internal(
        "Lap file holds " + std::to_string(samples->size()) + " samples, more than the " +
        std::to_string(kMaxLapReplySamples) + " of an hour at 60 Hz"));
  }
  return lap_telemetry_reply(std::string(id), lap, std::move(*samples));
}

}  // namespace pacefold::local_api
