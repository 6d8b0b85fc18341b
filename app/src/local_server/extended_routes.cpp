// GET /api/sessions/{id}/extended and /api/sessions/{id}/extended/summary: the slow channel of
// "extended.bin" in display units, sample by sample or summarised per lap. Typed replies, so
// keys come in record order.
#include <activity_store/telemetry_file/extended_file.hpp>
#include <array>
#include <bitset>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <support/json.hpp>
#include <vector>

#include "request_target.hpp"
#include "routes.hpp"

namespace pacefold::local_api {

namespace {

using activity_store::ExtendedSample;
using support::json::Key;
using support::json::Writer;

// 255 stands for no value and is written as null. Other values count in halves, so 112 gives 56.0.
std::optional<float> brake_bias(std::uint8_t stored) {
  if (stored == 255) return std::nullopt;
  return static_cast<float>(stored) * 0.5f;
}

void write_view(Writer& w, const ExtendedSample& s) {
  std::array<std::uint16_t, 4> brakes{};
  // Stored in units of four: 100 is reported as 400. Widening to 16 bits keeps products above 255.
  for (std::size_t i = 0; i < 4; ++i) brakes[i] = static_cast<std::uint16_t>(s.brakeTemps[i] * 4);
  w.begin_object();
  w.field("sessionTime", s.sessionTime);
  w.field("lap", s.lap);
  w.field("tireTemps", s.tireTemps);
  w.field("tireTempsInner", s.tireTempsInner);
  w.field("tireTempsMiddle", s.tireTempsMiddle);
  w.field("tireTempsOuter", s.tireTempsOuter);
  w.field("tirePressures", s.tirePressures);
  w.field("tireWear", s.tireWear);
  w.field("brakeTemps", brakes);
  w.field("suspensionTravel", s.suspensionTravel);
  w.field("rideHeightFront", s.rideHeightFront);
  w.field("rideHeightRear", s.rideHeightRear);
  w.field("fuelDl", s.fuelDl);
  w.field("fuelUsedCl", s.fuelUsedCl);
  // Tenths of a lap: 125 is written as 12.5.
  w.field("fuelLapsRemaining", static_cast<float>(s.fuelLapsRemaining) / 10.0f);
  w.field("waterTemp", s.waterTemp);
  w.field("oilTemp", s.oilTemp);
  // Multiplied by ten into a 16-bit integer, so 45 is written as 450.
  w.field("oilPressureKpa", static_cast<std::uint16_t>(s.oilPressure * 10));
  w.field("brakeBias", brake_bias(s.brakeBias));
  w.field("absLevel", s.absLevel);
  w.field("tcLevel", s.tcLevel);
  w.field("energyMode", s.energyMode);
  w.field("incidents", s.incidents);
  w.field("incidentLimit", s.incidentLimit);
  w.field("trackTemp", s.trackTemp);
  // Stored with an offset of 20, which lets an unsigned value express frost: 15 is written as -5
  // and 45 as 25.
  w.field("airTemp", static_cast<float>(s.airTemp) - 20.0f);
  w.field("humidity", s.humidity);
  w.field("windSpeed", s.windSpeed);
  // Stored in steps of two, so 90 is written as 180.
  w.field("windDir", static_cast<float>(s.windDir) * 2.0f);
  w.field("damageFlags", s.damageFlags);
  w.field("position", s.position);
  w.field("carsInSession", s.carsInSession);
  w.end_object();
}

// An empty optional means all laps. Keys other than "lap" are ignored, and a second "lap" is an
// error even when both values agree. The duplicate test comes before parsing, so it also wins over
// a malformed second value.
std::expected<std::optional<std::uint16_t>, std::string> parse_extended_query(
    std::string_view raw) {
  std::optional<std::uint16_t> lap;
  for (const auto& [key, value] : parse_form(raw)) {
    if (key != "lap") continue;
    if (lap) return std::unexpected(duplicate_field(key));
    auto v = parse_u16(value);
    if (!v) return std::unexpected(v.error());
    lap = *v;
  }
  return lap;
}

// Mean (a 32-bit sum from negative zero, in series order), smallest and largest; NaN is passed
// over; an empty series gives zeros. Kept as the values come, so a lap's series are never held.
struct Series {
  // Negative zero is the neutral start for float addition: adding -0.0 to it stays -0.0, where a
  // start of +0.0 would lose the sign.
  float sum = -0.0f;
  // NaN marks a bound that is not set yet, so the first number replaces it whatever its sign.
  // Values 80, 90 and 85 end with lo 80, hi 90, sum 255 and n 3, an average of 85.
  float lo = std::nanf("");
  float hi = std::nanf("");
  std::uint64_t n = 0;

  void add(float v) {
    sum += v;
    ++n;
    if (std::isnan(v)) return;
    if (std::isnan(lo) || v < lo) lo = v;
    if (std::isnan(hi) || v > hi) hi = v;
  }
  bool empty() const { return n == 0; }
};

using Wheels = std::array<Series, 4>;

// What a lap's summary needs: its series, and its first and last sample.
struct LapSummary {
  Wheels temps, inner, middle, outer, pressures, brakes, travel;
  Series front, rear, water, oil;
  ExtendedSample first, last;
  std::uint64_t count = 0;

  // Folds one sample into the running figures. Samples must arrive in file order, since first and
  // last supply the start and end values of the summary.
  void add(const ExtendedSample& s) {
    if (count++ == 0) first = s;
    last = s;
    for (std::size_t i = 0; i < 4; ++i) {
      temps[i].add(static_cast<float>(s.tireTemps[i]));
      // Zero means no reading for the layers, pressures, suspension travel and ride heights, so it
      // is left out and cannot drag the mean or minimum down. Surface, brake, water and oil
      // temperatures have no such marker and count their zeros.
      if (s.tireTempsInner[i] != 0) inner[i].add(static_cast<float>(s.tireTempsInner[i]));
      if (s.tireTempsMiddle[i] != 0) middle[i].add(static_cast<float>(s.tireTempsMiddle[i]));
      if (s.tireTempsOuter[i] != 0) outer[i].add(static_cast<float>(s.tireTempsOuter[i]));
      // Tenths: a stored 250 enters the series as 25.0.
      if (s.tirePressures[i] != 0) pressures[i].add(static_cast<float>(s.tirePressures[i]) / 10.0f);
      brakes[i].add(static_cast<float>(s.brakeTemps[i]) * 4.0f);
      if (s.suspensionTravel[i] != 0) {
        travel[i].add(static_cast<float>(s.suspensionTravel[i]) / 10.0f);
      }
    }
    if (s.rideHeightFront != 0) front.add(static_cast<float>(s.rideHeightFront) / 10.0f);
    if (s.rideHeightRear != 0) rear.add(static_cast<float>(s.rideHeightRear) / 10.0f);
    water.add(static_cast<float>(s.waterTemp));
    oil.add(static_cast<float>(s.oilTemp));
  }
};

void write_stats(Writer& w, const Series& s) {
  w.begin_object();
  // Without this branch an empty series would divide by zero and write NaN bounds.
  if (s.empty()) {
    w.field("avg", 0.0f).field("min", 0.0f).field("max", 0.0f);
  } else {
    w.field("avg", s.sum / static_cast<float>(s.n)).field("min", s.lo).field("max", s.hi);
  }
  w.end_object();
}

void write_wheels(Writer& w, const Wheels& series) {
  w.begin_array();
  for (const auto& s : series) write_stats(w, s);
  w.end_array();
}

bool all_empty(const Wheels& series) {
  for (const auto& s : series) {
    if (!s.empty()) return false;
  }
  return true;
}

// Null needs all four wheels to be without readings. If one wheel has some, the array is written
// in full and the silent wheels show zeros.
void write_wheels_or_null(Writer& w, const Wheels& series) {
  if (all_empty(series)) {
    w.null_value();
  } else {
    write_wheels(w, series);
  }
}

void write_lap_summary(Writer& w, std::uint16_t lap, const LapSummary& l) {
  const ExtendedSample& first = l.first;
  const ExtendedSample& last = l.last;
  w.begin_object();
  w.field("lap", lap);
  w.field("sampleCount", l.count);
  w.key("tireTemps");
  write_wheels(w, l.temps);
  // The three layers stand or fall with the inner one: a simulator without layer data reports
  // zeros there.
  const bool layers = !all_empty(l.inner);
  for (auto [key, series] :
       {std::pair{Key("tireTempsInner"), &l.inner}, std::pair{Key("tireTempsMiddle"), &l.middle},
        std::pair{Key("tireTempsOuter"), &l.outer}}) {
    w.key(key);
    if (layers) {
      write_wheels(w, *series);
    } else {
      w.null_value();
    }
  }
  w.key("tirePressures");
  write_wheels_or_null(w, l.pressures);
  w.field("tireWearStart", first.tireWear);
  w.field("tireWearEnd", last.tireWear);
  w.key("brakeTemps");
  write_wheels(w, l.brakes);
  w.key("suspensionTravel");
  write_wheels_or_null(w, l.travel);
  for (auto [key, series] :
       {std::pair{Key("rideHeightFront"), &l.front}, std::pair{Key("rideHeightRear"), &l.rear}}) {
    w.key(key);
    if (series->empty()) {
      w.null_value();
    } else {
      write_stats(w, *series);
    }
  }
  // Start values come from the lap's first sample and end values from its last. fuelUsedCl is the
  // last sample's figure as stored, not a difference between the two.
  w.field("fuelStartDl", first.fuelDl);
  w.field("fuelEndDl", last.fuelDl);
  w.field("fuelUsedCl", last.fuelUsedCl);
  w.key("waterTemp");
  write_stats(w, l.water);
  w.key("oilTemp");
  write_stats(w, l.oil);
  // Settings and conditions that may change during a lap are reported as they stood at its last
  // sample.
  w.field("brakeBias", brake_bias(last.brakeBias));
  w.field("absLevel", last.absLevel);
  w.field("tcLevel", last.tcLevel);
  w.field("energyMode", last.energyMode);
  w.field("incidentsStart", first.incidents);
  w.field("incidentsEnd", last.incidents);
  w.field("airTemp", static_cast<float>(last.airTemp) - 20.0f);
  w.field("trackTemp", last.trackTemp);
  w.field("position", last.position);
  w.end_object();
}

// Leaves the object and its "samples" array open. The caller writes the samples and closes both,
// and count must equal the number of samples that follow.
void write_extended_opening(Writer& w, std::string_view id, std::uint64_t count) {
  w.begin_object();
  w.field("sessionId", id);
  w.field("sampleCount", count);
  w.key("samples").begin_array();
}

// A file whose payload inflates to at most this (about 13,000 samples, a reply of some 8 MB) is
// read and answered whole; a larger one is read and written a sample at a time.
constexpr std::uint64_t kWholeExtendedBytes = 1u << 20;
// The size is tested before a sample or lap is written, so a piece can run past this by one entry.
// It bounds memory per call and is not an exact length.
constexpr std::size_t kExtendedPieceBytes = 64 * 1024;

ApiResponse whole_extended_reply(const std::filesystem::path& root, std::string_view id,
                                 std::optional<std::uint16_t> lap) {
  auto samples = activity_store::read_extended_file(root, id);
  if (!samples) return file_error_response(root, samples.error());
  // References into *samples avoid copying the records, so samples has to live until the last
  // write_view. The filter runs first because the count precedes the samples in the reply.
  std::vector<std::reference_wrapper<const ExtendedSample>> kept;
  kept.reserve(samples->size());
  for (const auto& s : *samples) {
    if (!lap || s.lap == *lap) kept.emplace_back(s);
  }
  std::string out;
  // Room for about 640 bytes a sample: 13,000 samples reserve 8,320,064 bytes at once and spare
  // the repeated growth of a large string.
  out.reserve(64 + kept.size() * 640);
  Writer w(out);
  write_extended_opening(w, id, kept.size());
  for (const ExtendedSample& s : kept) write_view(w, s);
  w.end_array().end_object();
  return json_response(std::move(out));
}

// Writes the reply piece by piece from a file that has been checked and stands at its first
// sample. kept must already be the number of samples that pass the lap filter, since it goes out
// before any of them is read here.
ApiResponse streamed_extended_reply(activity_store::ExtendedFileStream file, std::string_view id,
                                    std::optional<std::uint16_t> lap, std::uint64_t kept) {
  struct Stream {
    activity_store::ExtendedFileStream file;
    std::string id;
    std::optional<std::uint16_t> lap;
    std::uint64_t kept;
    std::string buf;
    // Bound to buf in this same object, so a Stream must stay at one address. It is built in place
    // by make_shared and never moved.
    Writer w{buf};
    bool opened = false;
    std::shared_ptr<bool> cut = std::make_shared<bool>(false);
  };
  // The id is copied because the view belongs to the request, while the callback runs after this
  // function has returned.
  auto st = std::make_shared<Stream>(std::move(file), std::string(id), lap, kept);
  ApiResponse r = json_response({});
  // Both the normal end and a read failure make the callback return false. The shared flag tells
  // them apart: it is set when the reply breaks off before its closing brackets.
  r.stream_cut = st->cut;
  r.stream = [st](std::string& out) {
    // The writer is tied to buf, so the caller's string is swapped in for the duration of the call
    // and swapped back on each way out. What was in out stays in front of the new text.
    st->buf.swap(out);
    if (!st->opened) {
      write_extended_opening(st->w, st->id, st->kept);
      st->opened = true;
    }
    ExtendedSample s;
    while (st->buf.size() < kExtendedPieceBytes) {
      auto more = st->file.next(s);
      if (!more) {
        *st->cut = true;
        st->buf.swap(out);
        return false;
      }
      if (!*more) {
        st->w.end_array().end_object();
        st->buf.swap(out);
        return false;
      }
      // Samples of other laps add nothing to buf, so one call may read far through the file before
      // its piece is full.
      if (!st->lap || s.lap == *st->lap) write_view(st->w, s);
    }
    st->buf.swap(out);
    return true;
  };
  return r;
}

void write_summary_opening(Writer& w, std::string_view id, std::uint64_t laps) {
  w.begin_object();
  w.field("sessionId", id);
  w.field("lapCount", laps);
  w.key("laps").begin_array();
}

ApiResponse whole_summary_reply(const std::filesystem::path& root, std::string_view id) {
  auto samples = activity_store::read_extended_file(root, id);
  if (!samples) return file_error_response(root, samples.error());
  // The ordered map puts laps in ascending number, whatever their order in the file. Samples of a
  // lap that is left and resumed fall into the same summary. An empty file gives lapCount 0 and an
  // empty array.
  std::map<std::uint16_t, LapSummary> laps;
  for (const auto& s : *samples) laps[s.lap].add(s);
  std::string out;
  Writer w(out);
  write_summary_opening(w, id, laps.size());
  for (const auto& [lap, summary] : laps) write_lap_summary(w, lap, summary);
  w.end_array().end_object();
  return json_response(std::move(out));
}

using LapSet = std::bitset<65536>;

// Laps summarised per pass over the file: a file of a sample per lap holds at most this many
// summaries at once, and a real session (a few hundred laps) is summarised in one pass.
constexpr std::size_t kLapsPerPass = 2048;

ApiResponse streamed_summary_reply(activity_store::ExtendedFileStream file, std::string_view id,
                                   std::shared_ptr<const LapSet> laps) {
  struct Stream {
    activity_store::ExtendedFileStream file;
    std::string id;
    std::shared_ptr<const LapSet> laps;
    std::string buf;
    Writer w{buf};
    bool opened = false;
    std::size_t next_lap = 0;  // the first lap not yet summarised
    std::map<std::uint16_t, LapSummary> pass;
    std::shared_ptr<bool> cut = std::make_shared<bool>(false);

    // Summarises the next laps in one pass over the file.
    bool summarise() {
      pass.clear();
      std::size_t hi = next_lap;
      // Stops just past the 2,048th lap present. With laps 0 to 2999 the first pass ends at hi
      // 2048, and the second finds the other 952 and runs on to 65536, which marks the work as
      // done.
      for (std::size_t n = 0; hi < laps->size() && n < kLapsPerPass; ++hi) {
        if (laps->test(hi)) ++n;
      }
      // The file was read to its end by the counting pass or the previous one, so each pass starts
      // over from the first sample.
      if (auto again = file.restart(); !again) return false;
      ExtendedSample s;
      for (;;) {
        auto more = file.next(s);
        if (!more) return false;
        if (!*more) break;
        if (s.lap >= next_lap && s.lap < hi) pass[s.lap].add(s);
      }
      next_lap = hi;
      return true;
    }
  };
  auto st = std::make_shared<Stream>(std::move(file), std::string(id), std::move(laps));
  ApiResponse r = json_response({});
  r.stream_cut = st->cut;
  r.stream = [st](std::string& out) {
    st->buf.swap(out);
    if (!st->opened) {
      write_summary_opening(st->w, st->id, st->laps->count());
      st->opened = true;
    }
    while (st->buf.size() < kExtendedPieceBytes) {
      if (st->pass.empty()) {
        // pass is empty before the first pass and again after its laps are written, so next_lap is
        // what tells more work from the end.
        if (st->next_lap >= st->laps->size()) {
          st->w.end_array().end_object();
          st->buf.swap(out);
          return false;
        }
        if (!st->summarise()) {
          *st->cut = true;
          st->buf.swap(out);
          return false;
        }
        // Goes back to the size test and the empty check, because a pass can come up empty when
        // the laps ran out exactly at the previous limit. The next round then closes the reply.
        continue;
      }
      auto first = st->pass.begin();
      write_lap_summary(st->w, first->first, first->second);
      // Dropping each summary once written frees its memory and lets an empty map call for the
      // next pass.
      st->pass.erase(first);
    }
    st->buf.swap(out);
    return true;
  };
  return r;
}

}  // namespace

// Answers in order of cost: the query is checked before the store, then the file is opened and its
// declared size picks the whole or the streamed reply. Failures found before streaming starts can
// still be sent as an error status.
ApiResponse api_get_extended(const ApiState& state, std::string_view id,
                             std::string_view raw_query) {
  auto lap = parse_extended_query(raw_query);
  if (!lap) return bad_request(query_rejection(lap.error()));
  auto root = session_files_root(state, id);
  if (!root) return std::move(root.error());
  auto opened = activity_store::ExtendedFileStream::open(*root, id);
  if (!opened) return file_error_response(*root, opened.error());
  // No stream counts as size 0 and goes to the whole-file reply, which is why the dereference
  // further down is valid. An unknown size fails the test below and is streamed.
  const auto declared = *opened ? (*opened)->declared_size() : std::optional<std::uint64_t>(0);
  if (declared && *declared <= kWholeExtendedBytes) {
    // Closes this stream before the file is opened again by name and read whole.
    opened->reset();
    return whole_extended_reply(*root, id, *lap);
  }
  auto& file = **opened;
  // Checked in full before the reply starts, since a problem met later can no longer change the
  // status and can just cut the body short.
  if (auto checked = file.check(); !checked) return file_error_response(*root, checked.error());
  std::uint64_t kept = file.count();
  if (*lap) {
    // The count leads the reply: one pass to count the lap's samples, then one to write them.
    kept = 0;
    ExtendedSample s;
    for (;;) {
      auto more = file.next(s);
      if (!more) return file_error_response(*root, more.error());
      if (!*more) break;
      if (s.lap == **lap) ++kept;
    }
    // Counting has used up the stream, so it goes back to the start for the writing pass.
    if (auto again = file.restart(); !again) return file_error_response(*root, again.error());
  }
  return streamed_extended_reply(std::move(file), id, *lap, kept);
}

// Chooses between whole and streamed in the same way as api_get_extended, but takes no query and
// always covers all laps.
ApiResponse api_get_extended_summary(const ApiState& state, std::string_view id) {
  auto root = session_files_root(state, id);
  if (!root) return std::move(root.error());
  auto opened = activity_store::ExtendedFileStream::open(*root, id);
  if (!opened) return file_error_response(*root, opened.error());
  const auto declared = *opened ? (*opened)->declared_size() : std::optional<std::uint64_t>(0);
  if (declared && *declared <= kWholeExtendedBytes) {
    opened->reset();
    return whole_summary_reply(*root, id);
  }
  auto& file = **opened;
  if (auto checked = file.check(); !checked) return file_error_response(*root, checked.error());
  // The count leads the reply: one pass to find which laps there are.
  auto laps = std::make_shared<LapSet>();
  ExtendedSample s;
  for (;;) {
    auto more = file.next(s);
    if (!more) return file_error_response(*root, more.error());
    if (!*more) break;
    laps->set(s.lap);
  }
  // The stream is handed over at its end, which is fine here because summarise restarts it before
  // reading.
  return streamed_summary_reply(std::move(file), id, std::move(laps));
}

}  // namespace pacefold::local_api
