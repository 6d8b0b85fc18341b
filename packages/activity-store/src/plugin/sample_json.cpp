/*
 * Writes telemetry samples as JSON by appending fixed key texts and numbers straight to one
 * string. samples_json first gets a buffer with room for the longest possible text, then calls
 * append_sample_json for each sample and sets the brackets and commas between them itself. The
 * order of the append calls is the order of the keys in the answer.
 */
#include "sample_json.hpp"

#include <cstdint>
#include <string_view>
#include <support/json.hpp>

#include "answer_buffer.hpp"

namespace activity_store::plugin_detail {
namespace {

using namespace std::string_view_literals;
using support::json::append_integer;

}  // namespace

// Each key text after the first begins with the comma that ends the field before it, so a field is
// moved or removed together with its key line. sessionTime, trackPct, worldX and worldY are
// written as floats, the rest as the integers they are stored as, without conversion.
void append_sample_json(std::string& out, const TelemetrySample& s) {
  // Keys in record order with their separators, as the sample writer puts them.
  out.append(R"({"sessionTime":)"sv);
  support::json::append_f32(out, s.sessionTime);
  out.append(R"(,"trackPct":)"sv);
  support::json::append_f32(out, s.trackPct);
  out.append(R"(,"lap":)"sv);
  append_integer(out, s.lap);
  out.append(R"(,"replayFrame":)"sv);
  append_integer(out, s.replayFrame);
  out.append(R"(,"throttle":)"sv);
  append_integer(out, s.throttle);
  out.append(R"(,"brake":)"sv);
  append_integer(out, s.brake);
  out.append(R"(,"clutch":)"sv);
  append_integer(out, s.clutch);
  out.append(R"(,"steering":)"sv);
  append_integer(out, s.steering);
  out.append(R"(,"gear":)"sv);
  append_integer(out, s.gear);
  out.append(R"(,"speedKmh":)"sv);
  append_integer(out, s.speedKmh);
  out.append(R"(,"rpm":)"sv);
  append_integer(out, s.rpm);
  out.append(R"(,"fuelDl":)"sv);
  append_integer(out, s.fuelDl);
  out.append(R"(,"worldX":)"sv);
  support::json::append_f32(out, s.worldX);
  out.append(R"(,"worldY":)"sv);
  support::json::append_f32(out, s.worldY);
  out.append(R"(,"latG":)"sv);
  append_integer(out, s.latG);
  out.append(R"(,"lonG":)"sv);
  append_integer(out, s.lonG);
  out.append(R"(,"tireTempAvg":)"sv);
  append_integer(out, s.tireTempAvg);
  out.append(R"(,"flags":)"sv);
  append_integer(out, s.flags);
  out.append(R"(,"pathLateral":)"sv);
  append_integer(out, s.pathLateral);
  out.append(R"(,"trackEdge":)"sv);
  append_integer(out, s.trackEdge);
  out.push_back('}');
}

std::string samples_json(std::span<const TelemetrySample> samples) {
  // Two bytes for the brackets and one more per sample for its comma: 1000 samples reserve 401,002
  // bytes. From 10,460 samples on the size passes 4 MiB, where answer_buffer begins to ask for
  // huge pages.
  std::string out = answer_buffer(2 + samples.size() * (kMaxSampleJson + 1));
  out.push_back('[');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The comma goes before every sample but the first, so none trails and an empty span gives
    // "[]".
    if (i > 0) out.push_back(',');
    append_sample_json(out, samples[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace activity_store::plugin_detail
