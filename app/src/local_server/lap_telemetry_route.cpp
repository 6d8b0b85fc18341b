// GET /api/sessions/{id}/laps/{lap}/telemetry: every stored sample of one lap file in chart
// units, written field by field in the reply record's order.
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <array>
#include <memory>
#include <support/json.hpp>

#include "reply_cache.hpp"
#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using activity_store::TelemetrySample;
using support::json::append_f32;
using support::json::append_integer;

// The reply's text of every value an 8-bit stored field can take, divided as the view divides
// it: written once by the JSON writer itself, so a table entry is exactly what it would write.
class ByteRatioTexts {
 public:
  ByteRatioTexts(float divisor, bool is_signed) {
    for (unsigned i = 0; i < 256; ++i) {
      const float stored =
          is_signed ? static_cast<float>(static_cast<std::int8_t>(i)) : static_cast<float>(i);
      std::string text;
      append_f32(text, stored / divisor);
      len_[i] = static_cast<std::uint8_t>(text.size());
      std::copy(text.begin(), text.end(), text_[i].begin());
    }
  }
  void append(std::string& out, std::uint8_t bits) const {
    out.append(text_[bits].data(), len_[bits]);
  }

 private:
  std::array<std::array<char, 16>, 256> text_{};
  std::array<std::uint8_t, 256> len_{};
};

const ByteRatioTexts& per_255() {
  static const ByteRatioTexts t(255.0f, false);
  return t;
}
const ByteRatioTexts& per_127() {
  static const ByteRatioTexts t(127.0f, true);
  return t;
}
const ByteRatioTexts& tenths() {
  static const ByteRatioTexts t(10.0f, true);
  return t;
}

// The keys are fixed ASCII, so the sample loop appends them as literals instead of escaping.
void append_sample(std::string& out, const TelemetrySample& s) {
  const auto& p255 = per_255();
  const auto& p127 = per_127();
  const auto& p10 = tenths();
  out.append("{\"sessionTime\":");
  append_f32(out, s.sessionTime);
  out.append(",\"trackPct\":");
  append_f32(out, s.trackPct);
  out.append(",\"lap\":");
  append_integer(out, s.lap);
  out.append(",\"throttle\":");
  p255.append(out, s.throttle);
  out.append(",\"brake\":");
  p255.append(out, s.brake);
  out.append(",\"steering\":");
  p127.append(out, static_cast<std::uint8_t>(s.steering));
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
  p10.append(out, static_cast<std::uint8_t>(s.latG));
  out.append(",\"lonG\":");
  p10.append(out, static_cast<std::uint8_t>(s.lonG));
  out.append(",\"pathLateral\":");
  append_hundredths(out, s.pathLateral);
  out.append(",\"trackEdge\":");
  append_hundredths(out, s.trackEdge);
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

// Replies of laps up to about five minutes are kept whole for the next request of the same file;
// longer ones are streamed as they are written and never built whole.
constexpr std::size_t kCachedLapSamples = 18'000;
constexpr std::size_t kCacheBytes = 16u << 20;
constexpr std::size_t kCacheEntries = 64;

ReplyCache& lap_replies() {
  static ReplyCache cache(kCacheBytes, kCacheEntries);
  return cache;
}

}  // namespace

void append_hundredths(std::string& out, std::int32_t stored) {
  // float(stored) / 100 rounds to the float nearest stored/100, a decimal of at most five
  // significant digits for these magnitudes; no shorter decimal lies as near, so it is the
  // shortest text that reads back, written here without any float arithmetic.
  std::uint32_t a =
      static_cast<std::uint32_t>(stored < 0 ? -static_cast<std::int64_t>(stored) : stored);
  if (stored < 0) out.push_back('-');
  append_integer(out, a / 100);
  out.push_back('.');
  const std::uint32_t frac = a % 100;
  out.push_back(static_cast<char>('0' + frac / 10));
  if (frac % 10 != 0) out.push_back(static_cast<char>('0' + frac % 10));
}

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
  auto path = activity_store::lap_file_path(*root, id, lap);
  // The stamp is taken before the read: should the file change meanwhile, the next request sees
  // a new stamp and reads it again.
  const auto stamp = path ? signed_file_stamp(*path) : std::nullopt;
  std::string key;
  if (stamp) {
    key = path->string();
    key.push_back('\0');
    key.append(id);
    key.push_back('\0');
    key.append(std::to_string(lap));
    if (auto body = lap_replies().find(key, *stamp)) {
      ApiResponse r = json_response({});
      r.shared_body = std::move(body);
      return r;
    }
  }
  // Bounded while the file is decoded: a crafted file that inflates to millions of samples is
  // refused without ever holding them.
  auto read = activity_store::read_lap_telemetry_at(*root, id, lap, kMaxLapReplySamples);
  if (!read) return file_error_response(*root, read.error());
  if (read->count > kMaxLapReplySamples) {
    return api_error_response(ApiError::internal(
        "Lap file holds " + std::to_string(read->count) + " samples, more than the " +
        std::to_string(kMaxLapReplySamples) + " of an hour at 60 Hz"));
  }
  if (read->samples.size() > kCachedLapSamples) {
    return lap_telemetry_reply(std::string(id), lap, std::move(read->samples));
  }
  auto body = std::make_shared<const std::string>(lap_telemetry_json(id, lap, read->samples));
  if (stamp) lap_replies().insert(key, *stamp, body);
  ApiResponse r = json_response({});
  r.shared_body = std::move(body);
  return r;
}

}  // namespace pacefold::local_api
