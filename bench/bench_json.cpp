// Writing and reading one frame-sized record (50 numeric fields), next to nlohmann::json doing
// the same values in the same run. Counters: ns per record for both and the speed-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace {

namespace json = support::json;

// The default values are the test data, shared by both libraries. Every optional holds a value, so
// writing an empty one is not measured. Many of the floats, such as 0.98f, have no exact binary
// form, which makes their text a real test of the writer.
struct Frame {
  double session_time = 1234.5678901;
  double lap_time = 83.456;
  std::optional<double> last_lap_time = 84.123;
  std::int32_t lap = 12;
  float track_pct = 0.4567f;
  float world_x = -1234.56f, world_y = 987.125f;
  std::optional<float> world_z = 12.75f;
  float speed_kph = 243.7f, rpm = 11250.0f;
  float throttle = 0.98f, brake = 0.0f, clutch = 0.0f, steering = -0.1234f;
  std::int8_t gear = 6;
  float fuel_liters = 45.67f;
  std::optional<float> fuel_per_lap = 2.85f;
  float lat_g = 1.234f, lon_g = -0.456f;
  std::int32_t incidents = 2, incident_limit = 17;
  std::optional<std::int64_t> replay_frame = 123456;
  std::optional<float> path_lateral = 1.5f, track_edge = 4.25f;
  bool on_pit_road = false, in_pits = false, yellow_flag = false, abs_active = true,
       tc_active = false, pit_limiter = false, lap_invalid = false;
  std::optional<bool> drs_active = false;
  float tyre_temp[4] = {85.5f, 86.25f, 90.0f, 91.125f};
  float tyre_press[4] = {27.1f, 27.3f, 26.9f, 27.0f};
  float brake_temp[4] = {450.5f, 455.0f, 380.25f, 382.0f};
  float ride_height[4] = {0.052f, 0.051f, 0.061f, 0.06f};
};

// Turns a C array into the std::array handed to field(). The parameter is a reference to exactly
// four floats, so an array of another length does not compile.
std::array<float, 4> arr(const float (&a)[4]) { return {a[0], a[1], a[2], a[3]}; }

// Nothing here calls this by name: the json library has to find it through the argument types when
// w.value(frame) or to_json runs, so its name and signature matter. The keys are repeated in
// read_json, nlohmann_dump and nlohmann_read; a key renamed here must be renamed in all of them.
void write_json(json::Writer& w, const Frame& f) {
  w.begin_object()
      .field("sessionTime", f.session_time)
      .field("lapTime", f.lap_time)
      .field("lastLapTime", f.last_lap_time)
      .field("lap", f.lap)
      .field("trackPct", f.track_pct)
      .field("worldX", f.world_x)
      .field("worldY", f.world_y)
      .field("worldZ", f.world_z)
      .field("speedKph", f.speed_kph)
      .field("rpm", f.rpm)
      .field("throttle", f.throttle)
      .field("brake", f.brake)
      .field("clutch", f.clutch)
      .field("steering", f.steering)
      .field("gear", f.gear)
      .field("fuelLiters", f.fuel_liters)
      .field("fuelPerLap", f.fuel_per_lap)
      .field("latG", f.lat_g)
      .field("lonG", f.lon_g)
      .field("incidents", f.incidents)
      .field("incidentLimit", f.incident_limit)
      .field("replayFrame", f.replay_frame)
      .field("pathLateral", f.path_lateral)
      .field("trackEdge", f.track_edge)
      .field("onPitRoad", f.on_pit_road)
      .field("inPits", f.in_pits)
      .field("yellowFlag", f.yellow_flag)
      .field("absActive", f.abs_active)
      .field("tcActive", f.tc_active)
      .field("pitLimiter", f.pit_limiter)
      .field("lapInvalid", f.lap_invalid)
      .field("drsActive", f.drs_active)
      .field("tyreTemp", arr(f.tyre_temp))
      .field("tyrePress", arr(f.tyre_press))
      .field("brakeTemp", arr(f.brake_temp))
      .field("rideHeight", arr(f.ride_height))
      .end_object();
}

// Holds the same fields as Frame but starts from zeros and empty optionals. A field the reader
// missed therefore stays 0 instead of showing the expected value: reading into a Frame would leave
// track_pct at 0.4567 even if nothing had been read.
struct FrameIn {
  double session_time = 0, lap_time = 0;
  std::optional<double> last_lap_time;
  std::int32_t lap = 0;
  float track_pct = 0, world_x = 0, world_y = 0;
  std::optional<float> world_z;
  float speed_kph = 0, rpm = 0, throttle = 0, brake = 0, clutch = 0, steering = 0;
  std::int8_t gear = 0;
  float fuel_liters = 0;
  std::optional<float> fuel_per_lap;
  float lat_g = 0, lon_g = 0;
  std::int32_t incidents = 0, incident_limit = 0;
  std::optional<std::int64_t> replay_frame;
  std::optional<float> path_lateral, track_edge;
  bool on_pit_road = false, in_pits = false, yellow_flag = false, abs_active = false,
       tc_active = false, pit_limiter = false, lap_invalid = false;
  std::optional<bool> drs_active;
  std::array<float, 4> tyre_temp{}, tyre_press{}, brake_temp{}, ride_height{};
};

// Like write_json, this is reached through the json library, here from decode_text. It only
// forwards to the table of keys and member pointers, and returns that table's error if the read
// fails.
std::expected<void, json::Error> read_json(const json::Value& v, FrameIn& f) {
  // Being static, the table is built on the first call only, and later reads pay just for the
  // lookup and conversion. Without it, each timed read would also rebuild the whole list.
  static const auto reader = json::StructReader<FrameIn>("TelemetryFrame")
                                 .required("sessionTime", &FrameIn::session_time)
                                 .required("lapTime", &FrameIn::lap_time)
                                 .required("lastLapTime", &FrameIn::last_lap_time)
                                 .required("lap", &FrameIn::lap)
                                 .required("trackPct", &FrameIn::track_pct)
                                 .required("worldX", &FrameIn::world_x)
                                 .required("worldY", &FrameIn::world_y)
                                 .required("worldZ", &FrameIn::world_z)
                                 .required("speedKph", &FrameIn::speed_kph)
                                 .required("rpm", &FrameIn::rpm)
                                 .required("throttle", &FrameIn::throttle)
                                 .required("brake", &FrameIn::brake)
                                 .required("clutch", &FrameIn::clutch)
                                 .required("steering", &FrameIn::steering)
                                 .required("gear", &FrameIn::gear)
                                 .required("fuelLiters", &FrameIn::fuel_liters)
                                 .required("fuelPerLap", &FrameIn::fuel_per_lap)
                                 .required("latG", &FrameIn::lat_g)
                                 .required("lonG", &FrameIn::lon_g)
                                 .required("incidents", &FrameIn::incidents)
                                 .required("incidentLimit", &FrameIn::incident_limit)
                                 .required("replayFrame", &FrameIn::replay_frame)
                                 .required("pathLateral", &FrameIn::path_lateral)
                                 .required("trackEdge", &FrameIn::track_edge)
                                 .required("onPitRoad", &FrameIn::on_pit_road)
                                 .required("inPits", &FrameIn::in_pits)
                                 .required("yellowFlag", &FrameIn::yellow_flag)
                                 .required("absActive", &FrameIn::abs_active)
                                 .required("tcActive", &FrameIn::tc_active)
                                 .required("pitLimiter", &FrameIn::pit_limiter)
                                 .required("lapInvalid", &FrameIn::lap_invalid)
                                 .required("drsActive", &FrameIn::drs_active)
                                 .required("tyreTemp", &FrameIn::tyre_temp)
                                 .required("tyrePress", &FrameIn::tyre_press)
                                 .required("brakeTemp", &FrameIn::brake_temp)
                                 .required("rideHeight", &FrameIn::ride_height);
  return reader.read(v, f);
}

// The returned optional is never empty: a value becomes a JSON value and a missing one becomes
// JSON null. That is why nlohmann_dump can dereference the result without a check. For example,
// 84.123 gives the number 84.123 and nullopt gives null.
template <class T>
std::optional<nlohmann::json> opt(const std::optional<T>& v) {
  if (v) return nlohmann::json(*v);
  return nlohmann::json(nullptr);
}

// What a C++ developer would write with nlohmann::json for the same record.
std::string nlohmann_dump(const Frame& f) {
  // ordered_json keeps keys in insertion order, while plain nlohmann::json sorts them, so this
  // record lists its keys in the same order as write_json.
  nlohmann::ordered_json j;
  j["sessionTime"] = f.session_time;
  j["lapTime"] = f.lap_time;
  // opt returns a plain nlohmann::json, which is converted to ordered_json on assignment; that
  // conversion is part of the timed work.
  j["lastLapTime"] = *opt(f.last_lap_time);
  j["lap"] = f.lap;
  j["trackPct"] = f.track_pct;
  j["worldX"] = f.world_x;
  j["worldY"] = f.world_y;
  j["worldZ"] = *opt(f.world_z);
  j["speedKph"] = f.speed_kph;
  j["rpm"] = f.rpm;
  // nlohmann stores floating-point numbers as double, so 0.98f is printed as 0.9800000190734863.
  // Its text is therefore longer than that of the writer under test, which has to produce 0.98.
  j["throttle"] = f.throttle;
  j["brake"] = f.brake;
  j["clutch"] = f.clutch;
  j["steering"] = f.steering;
  j["gear"] = f.gear;
  j["fuelLiters"] = f.fuel_liters;
  j["fuelPerLap"] = *opt(f.fuel_per_lap);
  j["latG"] = f.lat_g;
  j["lonG"] = f.lon_g;
  j["incidents"] = f.incidents;
  j["incidentLimit"] = f.incident_limit;
  j["replayFrame"] = *opt(f.replay_frame);
  j["pathLateral"] = *opt(f.path_lateral);
  j["trackEdge"] = *opt(f.track_edge);
  j["onPitRoad"] = f.on_pit_road;
  j["inPits"] = f.in_pits;
  j["yellowFlag"] = f.yellow_flag;
  j["absActive"] = f.abs_active;
  j["tcActive"] = f.tc_active;
  j["pitLimiter"] = f.pit_limiter;
  j["lapInvalid"] = f.lap_invalid;
  j["drsActive"] = *opt(f.drs_active);
  j["tyreTemp"] = f.tyre_temp;
  j["tyrePress"] = f.tyre_press;
  j["brakeTemp"] = f.brake_temp;
  j["rideHeight"] = f.ride_height;
  return j.dump();
}

// Parses the text into a full document tree first, then copies the members out by key. Malformed
// text, a missing key or a wrong type throws, unlike read_json, which reports through its return
// value.
void nlohmann_read(const std::string& text, FrameIn& f) {
  // This is the plain json type, whose objects are sorted maps, so each at() is a tree search and
  // not the linear scan that ordered_json would do.
  const auto j = nlohmann::json::parse(text);
  f.session_time = j.at("sessionTime").get<double>();
  f.lap_time = j.at("lapTime").get<double>();
  f.lap = j.at("lap").get<std::int32_t>();
  f.track_pct = j.at("trackPct").get<float>();
  f.world_x = j.at("worldX").get<float>();
  f.world_y = j.at("worldY").get<float>();
  f.speed_kph = j.at("speedKph").get<float>();
  f.rpm = j.at("rpm").get<float>();
  f.throttle = j.at("throttle").get<float>();
  f.brake = j.at("brake").get<float>();
  f.clutch = j.at("clutch").get<float>();
  f.steering = j.at("steering").get<float>();
  f.gear = j.at("gear").get<std::int8_t>();
  f.fuel_liters = j.at("fuelLiters").get<float>();
  f.lat_g = j.at("latG").get<float>();
  f.lon_g = j.at("lonG").get<float>();
  f.incidents = j.at("incidents").get<std::int32_t>();
  f.incident_limit = j.at("incidentLimit").get<std::int32_t>();
  f.on_pit_road = j.at("onPitRoad").get<bool>();
  f.in_pits = j.at("inPits").get<bool>();
  f.yellow_flag = j.at("yellowFlag").get<bool>();
  f.abs_active = j.at("absActive").get<bool>();
  f.tc_active = j.at("tcActive").get<bool>();
  f.pit_limiter = j.at("pitLimiter").get<bool>();
  f.lap_invalid = j.at("lapInvalid").get<bool>();
  // The optional keys are looked up and tested for null, but their values are not stored, so the
  // optional members of f stay empty. DoNotOptimize keeps the otherwise unused test from being
  // removed.
  for (const char* k : {"lastLapTime", "worldZ", "fuelPerLap", "replayFrame", "pathLateral",
                        "trackEdge", "drsActive"}) {
    benchmark::DoNotOptimize(j.at(k).is_null());
  }
  f.tyre_temp = j.at("tyreTemp").get<std::array<float, 4>>();
  f.tyre_press = j.at("tyrePress").get<std::array<float, 4>>();
  f.brake_temp = j.at("brakeTemp").get<std::array<float, 4>>();
  f.ride_height = j.at("rideHeight").get<std::array<float, 4>>();
}

// Gives the mean over n calls, loop overhead included: 20,000 calls in 40 ms come to 2,000 ns
// each. n must be above zero because it is the divisor. The callable has to pass its result to
// DoNotOptimize itself, or the compiler may remove the work.
template <class F>
double ns_per_call(std::int64_t n, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

// A fixed count gives both libraries the same number of calls, however many iterations the
// benchmark library picks for the main loop.
constexpr std::int64_t kReferenceCalls = 20000;

// Runs in three stages: one record is written and checked, the library times the main loop, and
// then both writers are timed again with ns_per_call to get the counters.
void BM_WriteFrame(benchmark::State& state) {
  const Frame frame;
  std::string out;
  // clear() keeps the capacity, so as long as a record fits in 2,048 bytes the string does not
  // have to grow during the timed writes.
  out.reserve(2048);
  {
    out.clear();
    json::Writer w(out);
    w.value(frame);
    // Exactness check: the floats must read back as the same single-precision values.
    auto back = json::decode_text<FrameIn>(out);
    // Reading back is not enough by itself: 0.9800000190734863 would also return the same float.
    // The text search catches that longer form, and the comma in the pattern matters because
    // "0.98" alone would also match its beginning. Testing back first keeps a failed decode from
    // being dereferenced.
    if (!back || back->track_pct != frame.track_pct || back->world_x != frame.world_x ||
        out.find("\"throttle\":0.98,") == std::string::npos) {
      state.SkipWithError("writer output is not exact");
      return;
    }
  }
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.value(frame);
    benchmark::DoNotOptimize(out.data());
  }
  // Measured again because the main loop's time is not available inside this function. Going
  // through ns_per_call puts both writers under the same clock and loop.
  const double ours = ns_per_call(kReferenceCalls, [&] {
    out.clear();
    json::Writer w(out);
    w.value(frame);
    benchmark::DoNotOptimize(out.data());
  });
  // Each call builds a new document and a new string, whereas the writer above reuses one buffer;
  // that difference is part of the comparison.
  const double theirs = ns_per_call(kReferenceCalls, [&] {
    auto s = nlohmann_dump(frame);
    benchmark::DoNotOptimize(s.data());
  });
  state.counters["ns_per_record"] = ours;
  state.counters["nlohmann_ns_per_record"] = theirs;
  // Above 1 means support::json is faster: 6,000 ns against 1,500 ns gives 4.
  state.counters["speedup_vs_nlohmann"] = theirs / ours;
  // out still holds the last record, so its size is the bytes per record. Only main loop
  // iterations count here, not the reference calls: 1,000 iterations of a 900-byte record would
  // report 900,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteFrame);

// Follows the plan of BM_WriteFrame: a loop timed by the library, then the same fixed number of
// calls for each reader.
void BM_ReadFrame(benchmark::State& state) {
  // The text is made once, outside the timing, and both readers parse these same bytes. It comes
  // from write_json, so nlohmann also reads the short float forms.
  const std::string text = json::to_json(Frame{});
  for (auto _ : state) {
    auto r = json::decode_text<FrameIn>(text);
    benchmark::DoNotOptimize(r);
  }
  const double ours = ns_per_call(kReferenceCalls, [&] {
    auto r = json::decode_text<FrameIn>(text);
    benchmark::DoNotOptimize(r);
  });
  const double theirs = ns_per_call(kReferenceCalls, [&] {
    // A new FrameIn for each call keeps values from an earlier read out of this one, and its
    // initialisation is timed along with the read.
    FrameIn f;
    nlohmann_read(text, f);
    benchmark::DoNotOptimize(f);
  });
  state.counters["ns_per_record"] = ours;
  state.counters["nlohmann_ns_per_record"] = theirs;
  state.counters["speedup_vs_nlohmann"] = theirs / ours;
}
BENCHMARK(BM_ReadFrame);

}  // namespace
