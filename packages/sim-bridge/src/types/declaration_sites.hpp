/*
 * Holds the source positions of the bridge types as compile-time strings, plain data that nothing
 * here reads or checks. Entries are grouped by header and run in rising line order within each
 * group. An edit that shifts a declaration in one of those headers needs the same shift here.
 */
#pragma once

// Where each described type is declared: "<header>:<line>:<column>". Kept in step with the
// headers by the declaration-site test.

#include <string_view>

namespace sim_bridge::sites {

inline constexpr std::string_view kSimulator =
    "packages/sim-bridge/include/sim_bridge/types/simulator.hpp:13:12";
inline constexpr std::string_view kSimConnection =
    "packages/sim-bridge/include/sim_bridge/types/connection.hpp:14:8";
inline constexpr std::string_view kBridgeErrorKind =
    "packages/sim-bridge/include/sim_bridge/types/error.hpp:10:12";
inline constexpr std::string_view kBridgeError =
    "packages/sim-bridge/include/sim_bridge/types/error.hpp:28:8";
inline constexpr std::string_view kNearbyCarInfo =
    "packages/sim-bridge/include/sim_bridge/types/telemetry.hpp:12:8";
inline constexpr std::string_view kTelemetryFrame =
    "packages/sim-bridge/include/sim_bridge/types/telemetry.hpp:21:8";
// A field line added to this struct leaves its own entry alone but moves the five after it, the
// first of them from 25 to 26.
inline constexpr std::string_view kTireCorner =
    "packages/sim-bridge/include/sim_bridge/types/extended.hpp:13:8";
inline constexpr std::string_view kTireData =
    "packages/sim-bridge/include/sim_bridge/types/extended.hpp:25:8";
inline constexpr std::string_view kEnergyTelemetry =
    "packages/sim-bridge/include/sim_bridge/types/extended.hpp:35:8";
inline constexpr std::string_view kStrategyTelemetry =
    "packages/sim-bridge/include/sim_bridge/types/extended.hpp:45:8";
inline constexpr std::string_view kTimingGapTelemetry =
    "packages/sim-bridge/include/sim_bridge/types/extended.hpp:53:8";
inline constexpr std::string_view kExtendedTelemetry =
    "packages/sim-bridge/include/sim_bridge/types/extended.hpp:63:8";
inline constexpr std::string_view kSessionType =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:12:12";
inline constexpr std::string_view kSessionState =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:24:12";
// The last of three enums ahead of the structs in this header. A new enumerator line here moves
// the four entries that follow: 58, 74, 92 and 103 become 59, 75, 93 and 104.
inline constexpr std::string_view kFlagState =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:34:12";
inline constexpr std::string_view kTrackInfo =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:58:8";
inline constexpr std::string_view kWeatherInfo =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:74:8";
inline constexpr std::string_view kSessionProperties =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:92:8";
inline constexpr std::string_view kSessionInfo =
    "packages/sim-bridge/include/sim_bridge/types/session.hpp:103:8";
inline constexpr std::string_view kCarInfo =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:12:8";
inline constexpr std::string_view kLicenseInfo =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:25:8";
inline constexpr std::string_view kIRacingDriverMeta =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:36:8";
inline constexpr std::string_view kACDriverMeta =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:40:8";
inline constexpr std::string_view kLMUDriverMeta =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:44:8";
inline constexpr std::string_view kRF2DriverMeta =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:52:8";
// Comes after the four per-simulator entries, so a line added to any of those structs moves this
// one and kDriver: 59 to 60 and 65 to 66.
inline constexpr std::string_view kDriverMeta =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:59:8";
inline constexpr std::string_view kDriver =
    "packages/sim-bridge/include/sim_bridge/types/driver.hpp:65:8";
inline constexpr std::string_view kDriverStanding =
    "packages/sim-bridge/include/sim_bridge/types/standings.hpp:14:8";
inline constexpr std::string_view kStandings =
    "packages/sim-bridge/include/sim_bridge/types/standings.hpp:41:8";
inline constexpr std::string_view kIRacingExtras =
    "packages/sim-bridge/include/sim_bridge/types/extras.hpp:14:8";
inline constexpr std::string_view kACExtras =
    "packages/sim-bridge/include/sim_bridge/types/extras.hpp:39:8";
inline constexpr std::string_view kACCExtras =
    "packages/sim-bridge/include/sim_bridge/types/extras.hpp:65:8";
inline constexpr std::string_view kRF2Extras =
    "packages/sim-bridge/include/sim_bridge/types/extras.hpp:87:8";
inline constexpr std::string_view kGenericExtras =
    "packages/sim-bridge/include/sim_bridge/types/extras.hpp:108:8";
// Last of its header's entries, so a line added to any of the five structs before it moves it from
// 115 to 116.
inline constexpr std::string_view kSimExtras =
    "packages/sim-bridge/include/sim_bridge/types/extras.hpp:115:8";
inline constexpr std::string_view kReplayPositionInfo =
    "packages/sim-bridge/include/sim_bridge/types/replay.hpp:11:8";
inline constexpr std::string_view kCameraInfo =
    "packages/sim-bridge/include/sim_bridge/types/replay.hpp:21:8";
inline constexpr std::string_view kCameraGroupInfo =
    "packages/sim-bridge/include/sim_bridge/types/replay.hpp:28:8";
inline constexpr std::string_view kCameraStateInfo =
    "packages/sim-bridge/include/sim_bridge/types/replay.hpp:36:8";
// The only entry whose header lies under provider/ rather than types/.
inline constexpr std::string_view kCapabilities =
    "packages/sim-bridge/include/sim_bridge/provider/capabilities.hpp:13:8";

}  // namespace sim_bridge::sites
