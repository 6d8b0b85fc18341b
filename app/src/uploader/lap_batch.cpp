/*
 * Turns stored laps into the JSON of the telemetry.addLapsBatch call and sends them in one
 * request. build_lap_upload_entry copies a stored lap and adds what the caller knows about its
 * uploaded samples; lap_entry_json writes such an entry, leaving out optional values that are
 * unset. add_laps_batch checks the session id first, then builds the body from its entries and
 * maps the reply to success or a CloudError.
 */
#include "pacefold/uploader/lap_batch.hpp"

#include <cmath>
#include <support/log.hpp>

#include "pacefold/uploader/cloud_session.hpp"

namespace pacefold {

using support::json::Value;

namespace {

// A missing value, NaN or an infinity leaves the key out altogether, so the receiver sees an
// absent field and not a null.
void set_finite(Value& o, std::string_view key, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) o.set(std::string(key), Value(*v));
}

}  // namespace

LapUploadEntry build_lap_upload_entry(const activity_store::LapTime& lap,
                                      std::optional<std::string> blob_url,
                                      std::optional<std::int64_t> blob_size,
                                      std::optional<std::int32_t> sample_count,
                                      std::optional<Value> extended_summary) {
  LapUploadEntry e;
  e.lap_number = lap.lapNumber;
  e.lap_time = lap.lapTime;
  e.sector1 = lap.sector1;
  e.sector2 = lap.sector2;
  e.sector3 = lap.sector3;
  e.is_valid = lap.isValid;
  e.is_pit_lap = lap.pitted;
  e.position = lap.position;
  e.tire_compound = lap.tireCompound;
  // Metadata that doesn't parse leaves both fuel_used and metadata unset; the rest of the lap is
  // still built.
  if (lap.metadata) {
    if (auto parsed = support::json::parse(*lap.metadata)) {
      // Must run before the move below, because fuel points into parsed. With {"fuelUsed": 2.4},
      // fuel_used becomes 2.4 and the key also stays in metadata; a string "2.4" is not taken as
      // fuel, but is still kept in metadata.
      if (const Value* fuel = parsed->find("fuelUsed"); fuel != nullptr && fuel->is_number()) {
        e.fuel_used = fuel->as_f64();
      }
      e.metadata = std::move(*parsed);
    }
  }
  e.blob_url = std::move(blob_url);
  e.blob_size = blob_size;
  e.sample_count = sample_count;
  e.extended_summary = std::move(extended_summary);
  return e;
}

Value lap_entry_json(const LapUploadEntry& e) {
  Value o = Value::object();
  if (e.blob_size) o.set("blobSize", Value(*e.blob_size));
  insert_trimmed_string(o, "blobUrl", e.blob_url);
  if (e.extended_summary) o.set("extendedSummary", *e.extended_summary);
  set_finite(o, "fuelUsed", e.fuel_used);
  if (e.is_pit_lap) o.set("isPitLap", Value(*e.is_pit_lap));
  if (e.is_valid) o.set("isValid", Value(*e.is_valid));
  // The one field written unconditionally: an entry with nothing else set still carries its lap
  // number.
  o.set("lapNumber", Value(e.lap_number));
  set_finite(o, "lapTime", e.lap_time);
  if (e.metadata) o.set("metadata", *e.metadata);
  if (e.position) o.set("position", Value(*e.position));
  if (e.sample_count) o.set("sampleCount", Value(*e.sample_count));
  set_finite(o, "sector1", e.sector1);
  set_finite(o, "sector2", e.sector2);
  set_finite(o, "sector3", e.sector3);
  insert_trimmed_string(o, "tireCompound", e.tire_compound);
  return o;
}

CloudResult<void> add_laps_batch(const HttpClient& client, std::string_view api_base,
                                 std::string_view token, std::string_view cloud_session_id,
                                 std::span<const LapUploadEntry> laps) {
  // From here on *id, the form the validation returned, is used in place of the caller's text. A
  // bad id fails before any request is made.
  auto id = validate_cloud_session_id(cloud_session_id);
  if (!id) return std::unexpected(CloudError{id.error(), {}});
  uploader_log()->debug("Adding {} cloud laps to session {} with token {}", laps.size(), *id,
                        token_preview(token));
  Value input = Value::object();
  // The laps are pushed through this reference into input, before another key is added to input.
  // An empty span still sends a request, with an empty array.
  Value& entries = input.set("laps", Value::array());
  for (const auto& lap : laps) entries.push(lap_entry_json(lap));
  input.set("sessionId", Value(*id));

  auto reply = send_cloud_request(
      client, trpc_mutation(api_base, "telemetry.addLapsBatch", token, input), token);
  // No usable reply: the error goes to the caller without being logged here. A reply with a
  // failure status is logged below and then returned as a CloudError.
  if (!reply) return std::unexpected(reply.error());
  if (reply->success()) return {};
  uploader_log()->error("telemetry.addLapsBatch failed: status={}, session={}, body={}",
                        status_text(reply->status), *id,
                        log_body(failed_reply_body(*reply), token));
  return std::unexpected(status_error("API error ", *reply, token));
}

}  // namespace pacefold
