/*
 * Plain value records for one driver with the car, licence and simulator-specific data, and the
 * declarations that write them as JSON. Driver holds its parts by value, so a copy shares nothing
 * with its source. Optional members keep an absent value apart from empty text or zero.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

struct CarInfo {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> carClass;  // JSON key "class"
  std::optional<std::string> classColor;
  std::optional<std::string> number;  // text: "007" is not 7
  std::optional<std::string> numberColor;
  std::optional<std::string> teamColor;
  bool isPaceCar = false;

  bool operator==(const CarInfo&) const = default;
};

struct LicenseInfo {
  std::string level;
  std::optional<std::string> color;
  // Equality compares this exactly, so a NaN rating makes a record unequal even to its own copy.
  std::optional<float> safetyRating;
  std::optional<std::int32_t> skillRating;
  std::optional<std::int32_t> incidents;
  std::optional<std::int32_t> incidentsMax;

  bool operator==(const LicenseInfo&) const = default;
};

struct IRacingDriverMeta {
  bool operator==(const IRacingDriverMeta&) const = default;
};

struct ACDriverMeta {
  bool operator==(const ACDriverMeta&) const = default;
};

struct LMUDriverMeta {
  std::optional<std::string> vehicleModel;
  std::optional<std::string> vehicleName;
  std::optional<std::string> vehFilename;

  bool operator==(const LMUDriverMeta&) const = default;
};

struct RF2DriverMeta {
  std::optional<std::string> vehicleName;

  bool operator==(const RF2DriverMeta&) const = default;
};

// Per-simulator driver data; in JSON one object tagged by "sim".
struct DriverMeta {
  // A default-constructed payload holds the first alternative, so reordering the list changes that
  // default. Equality compares the alternative first: IRacingDriverMeta and ACDriverMeta differ
  // although both are empty.
  std::variant<IRacingDriverMeta, ACDriverMeta, LMUDriverMeta, RF2DriverMeta> payload;

  bool operator==(const DriverMeta&) const = default;
};

struct Driver {
  std::string id;
  std::string name;
  // Defaults to 0, so an unset index looks the same as car index 0.
  std::int32_t carIdx = 0;
  std::optional<std::string> team;
  CarInfo car;
  std::optional<LicenseInfo> license;
  bool isPlayer = false;
  bool isSpectator = false;
  bool isAi = false;
  std::optional<std::string> clubName;
  // Leave absent when unknown, since a default DriverMeta already selects IRacingDriverMeta.
  std::optional<DriverMeta> meta;

  bool operator==(const Driver&) const = default;
};

void write_json(support::json::Writer& out, const CarInfo& car);
void write_json(support::json::Writer& out, const LicenseInfo& license);
void write_json(support::json::Writer& out, const DriverMeta& meta);
void write_json(support::json::Writer& out, const Driver& driver);

}  // namespace sim_bridge
