// GET /api/sessions/{id}/laps/{lap}/telemetry: every stored sample of one lap file in chart
// units, written field by field in the reply record's order.
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <array>
#include <concepts>
#include <cstring>
#include <memory>
#include <support/json.hpp>
#include <type_traits>

#include "reply_cache.hpp"
#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using activity_store::TelemetrySample;
using support::json::append_integer;

// The reply's text of every value an 8-bit stored field can take, divided as the view divides
// it: written once by the JSON writer itself, so a table entry is exactly what it would write.
class ByteRatioTexts {
 public:
  static constexpr std::size_t kWidth = support::json::kMaxF32Text;
  ByteRatioTexts(float divisor, bool is_signed) {
    for (unsigned i = 0; i < 256; ++i) {
      const float stored =
          is_signed ? static_cast<float>(static_cast<std::int8_t>(i)) : static_cast<float>(i);
      char* end = support::json::write_f32(text_[i].data(), stored / divisor);
      len_[i] = static_cast<std::uint8_t>(end - text_[i].data());
    }
  }
  // Copies the whole fixed-width entry (one move, no length-dependent copy) and keeps its text.
  char* write(char* out, std::uint8_t bits) const {
    std::memcpy(out, text_[bits].data(), kWidth);
    return out + len_[bits];
  }

 private:
  std::array<std::array<char, kWidth>, 256> text_{};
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

// A fixed ASCII piece of the reply (keys with their punctuation), copied as it stands.
template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

template <std::integral I>
char* put_int(char* out, I v) {
  if constexpr (std::is_signed_v<I>) {
    return support::json::write_i64(out, v);
  } else {
    static_assert(sizeof(I) <= 4);
    return support::json::write_u32(out, v);
  }
}

char* put_hundredths(char* out, std::int32_t stored) {
  // float(stored) / 100 rounds to the float nearest stored/100, a decimal of at most five
  // significant digits for these magnitudes; no shorter decimal lies as near, so it is the
  // shortest text that reads back, written here without any float arithmetic.
  std::uint32_t a =
      static_cast<std::uint32_t>(stored < 0 ? -static_cast<std::int64_t>(stored) : stored);
  if (stored < 0) *out++ = '-';
  out = put_int(out, a / 100);
  *out++ = '.';
  const std::uint32_t frac = a % 100;
  *out++ = static_cast<char>('0' + frac / 10);
  if (frac % 10 != 0) *out++ = static_cast<char>('0' + frac % 10);
  return out;
}

// The most one sample's text can take: its fixed pieces, four floats, five table texts (each
// copied at full width), two hundredths and seven integers, with room to spare.
constexpr std::size_t kSampleTextBound =
    256 + 4 * support::json::kMaxF32Text + 5 * ByteRatioTexts::kWidth + 2 * 16 + 7 * 24;

// One sample, its leading comma included when `comma`; `out` has kSampleTextBound bytes of room.
char* write_sample(char* out, const TelemetrySample& s, bool comma) {
  using support::json::write_f32;
  const auto& p255 = per_255();
  const auto& p127 = per_127();
  const auto& p10 = tenths();
  if (comma) *out++ = ',';
  out = put(out, "{\"sessionTime\":");
  out = write_f32(out, s.sessionTime);
  out = put(out, ",\"trackPct\":");
  out = write_f32(out, s.trackPct);
  out = put(out, ",\"lap\":");
  out = put_int(out, s.lap);
  out = put(out, ",\"throttle\":");
  out = p255.write(out, s.throttle);
  out = put(out, ",\"brake\":");
  out = p255.write(out, s.brake);
  out = put(out, ",\"steering\":");
  out = p127.write(out, static_cast<std::uint8_t>(s.steering));
  out = put(out, ",\"gear\":");
  out = put_int(out, static_cast<int>(s.gear));
  out = put(out, ",\"speedKmh\":");
  out = put_int(out, s.speedKmh);
  out = put(out, ",\"rpm\":");
  out = put_int(out, s.rpm);
  out = put(out, ",\"worldX\":");
  out = write_f32(out, s.worldX);
  out = put(out, ",\"worldY\":");
  out = write_f32(out, s.worldY);
  out = put(out, ",\"latG\":");
  out = p10.write(out, static_cast<std::uint8_t>(s.latG));
  out = put(out, ",\"lonG\":");
  out = p10.write(out, static_cast<std::uint8_t>(s.lonG));
  out = put(out, ",\"pathLateral\":");
  out = put_hundredths(out, s.pathLateral);
  out = put(out, ",\"trackEdge\":");
  out = put_hundredths(out, s.trackEdge);
  out = put(out, ",\"fuelDl\":");
  out = put_int(out, s.fuelDl);
  out = put(out, ",\"tireTempAvg\":");
  out = put_int(out, static_cast<unsigned>(s.tireTempAvg));
  out = put(out, ",\"flags\":");
  out = put_int(out, static_cast<unsigned>(s.flags));
  *out++ = '}';
  return out;
}

// Appends samples [first, last) to `out`, writing each straight into the string's own storage.
void append_samples(std::string& out, const std::vector<TelemetrySample>& samples,
                    std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t used = out.size();
    out.resize_and_overwrite(used + kSampleTextBound, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(write_sample(buf + used, samples[i], i > 0) - buf);
    });
  }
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
  char buf[16];
  out.append(buf, put_hundredths(buf, stored));
}

// The reply text for a lap's samples (shared with the benchmark through the route).
std::string lap_telemetry_json(std::string_view id, std::int32_t lap,
                               const std::vector<TelemetrySample>& samples) {
  std::string out;
  // About what a sample takes (most need 250 to 300 bytes), so that one allocation usually does.
  out.reserve(96 + id.size() + samples.size() * 300 + kSampleTextBound);
  append_opening(out, id, lap, samples.size());
  append_samples(out, samples, 0, samples.size());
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
      append_samples(out, samples, next, next + 1);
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
