/*
 * Packs telemetry samples into a fixed-layout binary blob and posts such a blob for one lap as a
 * multipart form. The blob is a header with the sample count, then one record of kBlobRecordSize
 * bytes per sample. The upload takes the blob by value, moves it into the form and returns the URL
 * from the JSON reply.
 */
#include "pacefold/uploader/telemetry_blob.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <support/log.hpp>

namespace pacefold {

namespace {

// Returns the position just after the value, so calls can be chained. T sets how many bytes are
// written.
template <class T>
char* put(char* at, T v) {
  static_assert(std::endian::native == std::endian::little, "the blob is little-endian");
  std::memcpy(at, &v, sizeof v);
  return at + sizeof v;
}

}  // namespace

std::string pack_telemetry_blob(std::span<const activity_store::TelemetrySample> samples) {
  // Zero-filled at its final size, so gaps in the header and the tail of each record need no
  // writes. No samples gives a header alone, with count 0.
  std::string blob(kBlobHeaderSize + kBlobRecordSize * samples.size(), '\0');
  char* p = blob.data();
  std::memcpy(p, "DMTM", 4);
  // The type is spelled out because a bare 1 would deduce int and write four bytes instead of two.
  put<std::uint16_t>(p + 4, 1);
  put<std::uint16_t>(p + 8, 60);
  put<std::uint32_t>(p + 12, static_cast<std::uint32_t>(samples.size()));
  p += kBlobHeaderSize;
  for (const auto& s : samples) {
    char* r = p;
    // Offsets follow from this order and from the width of each sample field; changing a field's
    // type shifts those after it.
    r = put(r, s.sessionTime);
    r = put(r, s.trackPct);
    r = put(r, s.lap);
    r = put(r, s.replayFrame);
    r = put(r, s.throttle);
    r = put(r, s.brake);
    r = put(r, s.clutch);
    r = put(r, s.steering);
    r = put(r, s.gear);
    r = put(r, s.speedKmh);
    r = put(r, s.rpm);
    r = put(r, s.fuelDl);
    r = put(r, s.worldX);
    r = put(r, s.worldY);
    r = put(r, s.latG);
    r = put(r, s.lonG);
    r = put(r, s.tireTempAvg);
    put(r, s.flags);
    p += kBlobRecordSize;  // bytes 37..49 stay zero
  }
  return blob;
}

// Pads to three digits but never cuts: 7 gives "lap_007.bin", 1234 gives "lap_1234.bin".
std::string lap_blob_file_name(std::int32_t lap_number) {
  return fmt::format("lap_{:03}.bin", lap_number);
}

CloudResult<std::string> upload_lap_telemetry(std::string blob, const HttpClient& client,
                                              std::string_view api_base, std::string_view token,
                                              std::string_view cloud_session_id,
                                              std::int32_t lap_number) {
  uploader_log()->debug("Uploading telemetry for cloud session {} lap {} with token {}",
                        cloud_session_id, lap_number, token_preview(token));
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = fmt::format("{}/api/upload/telemetry", api_base);
  apply_trpc_headers(request, token);
  request.form.push_back({"sessionId", std::string(cloud_session_id), {}, {}});
  request.form.push_back({"lapNumber", std::to_string(lap_number), {}, {}});
  request.form.push_back(
      {"file", std::move(blob), lap_blob_file_name(lap_number), "application/octet-stream"});

  auto reply = send_cloud_request(client, request, token);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) {
    uploader_log()->error("Telemetry upload failed: status={}, session={}, lap={}, body={}",
                          status_text(reply->status), cloud_session_id, lap_number,
                          log_body(failed_reply_body(*reply), token));
    return std::unexpected(status_error("Upload error ", *reply, token));
  }
  auto json = reply_json(*reply);
  if (!json) return std::unexpected(json.error());
  // A success status is not enough: a reply without a string "url" is returned as an error with
  // its status.
  const auto* url = json->is_object() ? json->find("url") : nullptr;
  if (url == nullptr || !url->is_string()) {
    return std::unexpected(CloudError{
        "JSON parse error: error decoding response body: missing field `url`", reply->status});
  }
  return *url->as_string();
}

}  // namespace pacefold
