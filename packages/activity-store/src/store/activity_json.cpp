/*
 * Converts activity records and activity filters to and from JSON. Each type has one table of keys
 * and members, and both of its read_json overloads, from a parsed tree or straight from text, use
 * that table and so accept the same fields. The writers list the keys again by hand, so a field
 * added or renamed must be changed in the table and in the writer together.
 */
#include "activity_store/store/activity.hpp"

namespace activity_store {

namespace json = support::json;

namespace {

// The table is built on the first call and shared afterwards; the language makes that first build
// safe across threads. Only trackPosition and replayFrame may be absent, and any other missing key
// fails the read.
const json::StructReader<RaceActivityRecord>& activity_reader() {
  static const auto reader = [] {
    json::StructReader<RaceActivityRecord> r("RaceActivityRecord");
    r.required("id", &RaceActivityRecord::id)
        .required("sessionId", &RaceActivityRecord::sessionId)
        .required("category", &RaceActivityRecord::category)
        .required("activityType", &RaceActivityRecord::activityType)
        .required("timestamp", &RaceActivityRecord::timestamp)
        .required("sessionTime", &RaceActivityRecord::sessionTime)
        .required("lap", &RaceActivityRecord::lap)
        .optional("trackPosition", &RaceActivityRecord::trackPosition)
        .optional("replayFrame", &RaceActivityRecord::replayFrame)
        .required("description", &RaceActivityRecord::description)
        .required("importance", &RaceActivityRecord::importance)
        .required("involvesPlayer", &RaceActivityRecord::involvesPlayer)
        .required("source", &RaceActivityRecord::source)
        .required("data", &RaceActivityRecord::data);
    return r;
  }();
  return reader;
}

// Every key is optional, so an empty object is a valid filter and leaves each member at its
// default.
const json::StructReader<ActivityFilter>& filter_reader() {
  static const auto reader = [] {
    json::StructReader<ActivityFilter> r("ActivityFilter");
    r.optional("sessionId", &ActivityFilter::sessionId)
        .optional("sim", &ActivityFilter::sim)
        .optional("categories", &ActivityFilter::categories)
        .optional("types", &ActivityFilter::types)
        .optional("minImportance", &ActivityFilter::minImportance)
        .optional("playerOnly", &ActivityFilter::playerOnly)
        .optional("source", &ActivityFilter::source)
        .optional("lapStart", &ActivityFilter::lapStart)
        .optional("lapEnd", &ActivityFilter::lapEnd)
        .optional("timeStart", &ActivityFilter::timeStart)
        .optional("timeEnd", &ActivityFilter::timeEnd)
        .optional("limit", &ActivityFilter::limit)
        .optional("offset", &ActivityFilter::offset);
    return r;
  }();
  return reader;
}

}  // namespace

// Every key that activity_reader requires must be written here, or a record written by this
// function could not be read back.
void write_json(json::Writer& w, const RaceActivityRecord& a) {
  w.begin_object()
      .field("id", a.id)
      .field("sessionId", a.sessionId)
      .field("category", a.category)
      .field("activityType", a.activityType)
      .field("timestamp", a.timestamp)
      .field("sessionTime", a.sessionTime)
      .field("lap", a.lap)
      .field("trackPosition", a.trackPosition)
      .field("replayFrame", a.replayFrame)
      .field("description", a.description)
      .field("importance", a.importance)
      .field("involvesPlayer", a.involvesPlayer)
      .field("source", a.source)
      .field("data", a.data)
      .end_object();
}

// Unset members are handed to the writer as well; no condition here leaves a key out.
void write_json(json::Writer& w, const ActivityFilter& f) {
  w.begin_object()
      .field("sessionId", f.sessionId)
      .field("sim", f.sim)
      .field("categories", f.categories)
      .field("types", f.types)
      .field("minImportance", f.minImportance)
      .field("playerOnly", f.playerOnly)
      .field("source", f.source)
      .field("lapStart", f.lapStart)
      .field("lapEnd", f.lapEnd)
      .field("timeStart", f.timeStart)
      .field("timeEnd", f.timeEnd)
      .field("limit", f.limit)
      .field("offset", f.offset)
      .end_object();
}

// The record is reset first so that a reused one keeps nothing old. Without it, a replayFrame of
// 500 from an earlier read could survive an input that has no such key. After an error the
// previous contents are gone too.
std::expected<void, json::Error> read_json(const json::Value& v, RaceActivityRecord& out) {
  out = RaceActivityRecord{};
  return activity_reader().read(v, out);
}

// The reset matters most here, as any key may be absent: reading an empty object into a filter
// whose limit was 50 must not keep the 50.
std::expected<void, json::Error> read_json(const json::Value& v, ActivityFilter& out) {
  out = ActivityFilter{};
  return filter_reader().read(v, out);
}

// The same reset and table as the tree form, but the fields are pulled from the text as it is
// parsed.
std::expected<void, json::Error> read_json(json::Reader& r, RaceActivityRecord& out) {
  out = RaceActivityRecord{};
  return activity_reader().read(r, out);
}

std::expected<void, json::Error> read_json(json::Reader& r, ActivityFilter& out) {
  out = ActivityFilter{};
  return filter_reader().read(r, out);
}

}  // namespace activity_store
