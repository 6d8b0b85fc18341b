/*
 * Turns driver records into JSON through a set of write_json overloads, one for each record type.
 * The writer for Driver hands car, license and meta whole to field(), while the one for DriverMeta
 * visits a variant and writes a tag followed by that payload's own keys. Each overload opens and
 * closes its own object, so callers must not add braces around it.
 */
#include "sim_bridge/types/driver.hpp"

#include <support/json.hpp>

namespace sim_bridge {

void write_json(support::json::Writer& out, const CarInfo& c) {
  out.begin_object()
      .field("id", c.id)
      .field("name", c.name)
      .field("class", c.carClass)
      .field("classColor", c.classColor)
      .field("number", c.number)
      .field("numberColor", c.numberColor)
      .field("teamColor", c.teamColor)
      .field("isPaceCar", c.isPaceCar)
      .end_object();
}

void write_json(support::json::Writer& out, const LicenseInfo& l) {
  out.begin_object()
      .field("level", l.level)
      .field("color", l.color)
      .field("safetyRating", l.safetyRating)
      .field("skillRating", l.skillRating)
      .field("incidents", l.incidents)
      .field("incidentsMax", l.incidentsMax)
      .end_object();
}

namespace {

// Internally tagged: the tag first, then the payload's keys at the same level.
struct MetaWriter {
  // Borrowed, so the visitor must not outlive the writer. Being a reference, it can still be
  // written through from the const call operators.
  support::json::Writer& out;
  // Only the tag is written, giving {"sim":"iRacing"}.
  void operator()(const IRacingDriverMeta&) const { out.field("sim", "iRacing"); }
  void operator()(const ACDriverMeta&) const { out.field("sim", "assettoCorsa"); }
  void operator()(const LMUDriverMeta& m) const {
    out.field("sim", "leMansUltimate")
        .field("vehicleModel", m.vehicleModel)
        .field("vehicleName", m.vehicleName)
        .field("vehFilename", m.vehFilename);
  }
  void operator()(const RF2DriverMeta& m) const {
    out.field("sim", "rFactor2").field("vehicleName", m.vehicleName);
  }
};

}  // namespace

void write_json(support::json::Writer& out, const DriverMeta& meta) {
  out.begin_object();
  // Runs between begin and end because the visitor writes bare keys. A new payload type needs its
  // own overload in MetaWriter to compile.
  std::visit(MetaWriter{out}, meta.payload);
  out.end_object();
}

void write_json(support::json::Writer& out, const Driver& d) {
  out.begin_object()
      .field("id", d.id)
      .field("name", d.name)
      .field("carIdx", d.carIdx)
      .field("team", d.team)
      .field("car", d.car)
      .field("license", d.license)
      .field("isPlayer", d.isPlayer)
      .field("isSpectator", d.isSpectator)
      .field("isAi", d.isAi)
      .field("clubName", d.clubName)
      .field("meta", d.meta)
      .end_object();
}

}  // namespace sim_bridge
