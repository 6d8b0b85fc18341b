/*
 * Maps lap records to and from JSON, and tells from a metadata text whether it carries an
 * incomplete mark. Reading goes through one shared table that ties each key to a member and says
 * whether it is required; writing lists the same keys by hand. A renamed or added member therefore
 * has to be changed in both lists, or written laps will no longer read back in full.
 */
#include "activity_store/store/lap_time.hpp"

namespace activity_store {

namespace json = support::json;

namespace {

// The table is built on the first call and reused; initialising a function-local static is
// thread-safe in C++.
const json::StructReader<LapTime>& lap_reader() {
  static const auto reader = [] {
    json::StructReader<LapTime> r("LapTime");
    r.required("id", &LapTime::id)
        .required("sessionId", &LapTime::sessionId)
        .required("lapNumber", &LapTime::lapNumber)
        .optional("lapTime", &LapTime::lapTime)
        .optional("sector1", &LapTime::sector1)
        .optional("sector2", &LapTime::sector2)
        .optional("sector3", &LapTime::sector3)
        .required("isValid", &LapTime::isValid)
        .optional("position", &LapTime::position)
        .optional("classPosition", &LapTime::classPosition)
        .optional("fuelAtStart", &LapTime::fuelAtStart)
        .optional("tireCompound", &LapTime::tireCompound)
        .required("pitted", &LapTime::pitted)
        .required("isOutLap", &LapTime::isOutLap)
        .required("incidentCount", &LapTime::incidentCount)
        .optional("flags", &LapTime::flags)
        .optional("replayFrameStart", &LapTime::replayFrameStart)
        .optional("replayFrameEnd", &LapTime::replayFrameEnd)
        .optional("completedAt", &LapTime::completedAt)
        .optional("metadata", &LapTime::metadata);
    return r;
  }();
  return reader;
}

}  // namespace

// Absent metadata, text that does not parse and JSON other than an object all count as not
// incomplete.
bool is_incomplete_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return false;
  auto parsed = json::parse(*metadata);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* flag = parsed->find("incomplete");
  // Comparing with an engaged optional makes an empty as_bool result unequal, so the flag must
  // actually hold true.
  return flag != nullptr && flag->as_bool() == std::optional<bool>(true);
}

void write_json(json::Writer& w, const LapTime& lap) {
  w.begin_object()
      .field("id", lap.id)
      .field("sessionId", lap.sessionId)
      .field("lapNumber", lap.lapNumber)
      .field("lapTime", lap.lapTime)
      .field("sector1", lap.sector1)
      .field("sector2", lap.sector2)
      .field("sector3", lap.sector3)
      .field("isValid", lap.isValid)
      .field("position", lap.position)
      .field("classPosition", lap.classPosition)
      .field("fuelAtStart", lap.fuelAtStart)
      .field("tireCompound", lap.tireCompound)
      .field("pitted", lap.pitted)
      .field("isOutLap", lap.isOutLap)
      .field("incidentCount", lap.incidentCount)
      .field("flags", lap.flags)
      .field("replayFrameStart", lap.replayFrameStart)
      .field("replayFrameEnd", lap.replayFrameEnd)
      .field("completedAt", lap.completedAt)
      .field("metadata", lap.metadata)
      .end_object();
}

std::expected<void, json::Error> read_json(const json::Value& v, LapTime& out) {
  // Resetting first keeps values from an earlier lap out of the result, but also means a failed
  // read does not preserve the old content.
  out = LapTime{};
  return lap_reader().read(v, out);
}

}  // namespace activity_store
