/*
 * Checks what export_bridge_types writes into a TypeRegistry and which command list it returns.
 * The fixture runs the export on a fresh registry before each of its tests, which then read the
 * sorted entries, the creation order or single bodies through small lookup helpers. Two tests at
 * the end do without the fixture and call the describe_ and reference_ builders directly, because
 * what one builder registers can't be seen once the whole export has run. Expected types are built
 * with primitive, list_of, nullable, map_of and reference_to and compared by value.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim_bridge/types/bridge_types.hpp"

namespace sim_bridge {
namespace {

// Keeps the order of the keys, so the result can be compared with a literal list and a mismatch
// prints readable names.
std::vector<std::string> names_of(const std::vector<TypeKey>& keys) {
  std::vector<std::string> names;
  for (const TypeKey& key : keys) names.emplace_back(key.name);
  return names;
}

// The name must already be registered: find gives a null pointer for an unknown name, and it is
// dereferenced here unchecked. If the entry is an enumeration, std::get throws
// std::bad_variant_access and the test fails. The result refers to the registry's own entry, so
// the registry has to outlive it.
const StructType& struct_of(const TypeRegistry& registry, std::string_view name) {
  return std::get<StructType>(registry.find(name)->body.node);
}

// Same preconditions as struct_of, with the roles swapped: a struct entry makes std::get throw.
const EnumType& enum_of(const TypeRegistry& registry, std::string_view name) {
  return std::get<EnumType>(registry.find(name)->body.node);
}

// Returns the first field with that name. Field names are optional, and a field without one
// compares unequal to any text, so it is skipped.
const FieldDescription& field_of(const StructType& s, std::string_view name) {
  for (const FieldDescription& f : s.fields) {
    if (f.name == name) return f;
  }
  // There is no field to refer to, so the lookup throws; googletest reports the exception as a
  // failure and shows the missing name. The copy is needed because std::out_of_range takes no
  // string_view.
  throw std::out_of_range(std::string(name));
}

TypeDescription p(Primitive kind) { return primitive(kind); }

class ExportedTypes : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the registry is empty here and
  // changes made by one test can't reach another.
  void SetUp() override { commands = export_bridge_types(registry); }
  TypeRegistry registry;
  std::vector<CommandDescription> commands;
};

TEST_F(ExportedTypes, ThirtyNineCompleteTypesInNameOrder) {
  // The order is by character code, not alphabetical without regard to case: "LMUDriverMeta" comes
  // before "LicenseInfo" because 'M' sorts before 'i', and "RF2Extras" before "ReplayPositionInfo"
  // for the same reason. A new type has to be inserted here by that rule.
  const std::vector<std::string> expected = {
      "ACCExtras",       "ACDriverMeta",       "ACExtras",
      "BridgeError",     "CameraGroupInfo",    "CameraInfo",
      "CameraStateInfo", "Capabilities",       "CarInfo",
      "Driver",          "DriverMeta",         "DriverStanding",
      "EnergyTelemetry", "ExtendedTelemetry",  "FlagState",
      "GenericExtras",   "IRacingDriverMeta",  "IRacingExtras",
      "LMUDriverMeta",   "LicenseInfo",        "NearbyCarInfo",
      "RF2DriverMeta",   "RF2Extras",          "ReplayPositionInfo",
      "SessionInfo",     "SessionProperties",  "SessionState",
      "SessionType",     "SimConnection",      "SimExtras",
      "Simulator",       "Standings",          "StrategyTelemetry",
      "TelemetryFrame",  "TimingGapTelemetry", "TireCorner",
      "TireData",        "TrackInfo",          "WeatherInfo"};
  std::vector<std::string> actual;
  for (const auto& [key, entry] : registry.entries()) {
    actual.emplace_back(key.name);
    // Has to be an ASSERT, since the lines below dereference the entry. A key without a value is a
    // type that was announced but whose description was not filled in.
    ASSERT_TRUE(entry.has_value()) << key.name << " is still a placeholder";
    EXPECT_EQ(entry->name, key.name);
    EXPECT_EQ(entry->key, key);
    EXPECT_FALSE(entry->deprecation);
    // The body must be a struct or enumeration that carries the same key as the entry it is stored
    // under. Any other kind of node, such as a list or a nullable, yields false.
    const bool named_body = std::visit(
        [&](const auto& node) {
          using Node = std::decay_t<decltype(node)>;
          // The check has to happen at compile time, because the lambda is instantiated for every
          // node kind and node.key must compile only for these two.
          if constexpr (std::is_same_v<Node, StructType> || std::is_same_v<Node, EnumType>) {
            return node.key == key;
          }
          return false;
        },
        entry->body.node);
    EXPECT_TRUE(named_body) << key.name;
  }
  EXPECT_EQ(actual, expected);
  // Nothing that was opened for writing in place may still be open when the export returns.
  EXPECT_TRUE(registry.in_place_stack().empty());
}

// A type takes its place before the types its fields mention: SimConnection precedes Simulator,
// and Standings precedes Driver and CarInfo. Across commands the order follows the command list,
// so BridgeError is third, right after the types of the first command's success value. Later
// mentions don't move a type; get_player adds nothing because Driver came in with Standings.
TEST_F(ExportedTypes, FirstRegistrationOrder) {
  EXPECT_EQ(names_of(registry.creation_order()),
            (std::vector<std::string>{
                "SimConnection",   "Simulator",         "BridgeError",        "TelemetryFrame",
                "NearbyCarInfo",   "ExtendedTelemetry", "TireData",           "TireCorner",
                "EnergyTelemetry", "StrategyTelemetry", "TimingGapTelemetry", "SessionInfo",
                "SessionType",     "SessionState",      "TrackInfo",          "WeatherInfo",
                "FlagState",       "SessionProperties", "Standings",          "Driver",
                "CarInfo",         "LicenseInfo",       "DriverMeta",         "IRacingDriverMeta",
                "ACDriverMeta",    "LMUDriverMeta",     "RF2DriverMeta",      "DriverStanding",
                "SimExtras",       "IRacingExtras",     "ACExtras",           "ACCExtras",
                "RF2Extras",       "GenericExtras",     "Capabilities",       "ReplayPositionInfo",
                "CameraGroupInfo", "CameraInfo",        "CameraStateInfo"}));
}

TEST_F(ExportedTypes, TwentyTwoCommands) {
  // Holds just what differs between commands. What they have in common, such as the error type and
  // being async, is checked in the loop.
  struct Expected {
    const char* name;
    std::vector<std::string> args;
    TypeDescription success;
  };
  // Stands for success without a value, as with disconnect_all or replay_play.
  const TypeDescription none = unit_tuple();
  const std::vector<Expected> expected = {
      {"get_available_sims", {}, list_of(reference_to(type_keys::kSimConnection))},
      {"connect_sim", {"simulator"}, reference_to(type_keys::kSimConnection)},
      {"auto_connect", {}, reference_to(type_keys::kSimConnection)},
      {"disconnect_all", {}, none},
      {"configure_sim", {"simulator", "key", "value"}, reference_to(type_keys::kSimConnection)},
      {"get_telemetry", {}, reference_to(type_keys::kTelemetryFrame)},
      {"get_extended_telemetry", {}, reference_to(type_keys::kExtendedTelemetry)},
      {"get_session", {}, reference_to(type_keys::kSessionInfo)},
      {"get_standings", {}, reference_to(type_keys::kStandings)},
      {"get_driver", {"car_idx"}, reference_to(type_keys::kDriver)},
      {"get_player", {}, reference_to(type_keys::kDriver)},
      {"get_extras", {}, reference_to(type_keys::kSimExtras)},
      {"get_capabilities", {}, reference_to(type_keys::kCapabilities)},
      {"get_replay_position", {}, reference_to(type_keys::kReplayPositionInfo)},
      {"replay_play", {}, none},
      {"replay_pause", {}, none},
      {"replay_set_speed", {"speed"}, none},
      {"replay_seek_frame", {"frame"}, none},
      {"get_camera_groups", {}, list_of(reference_to(type_keys::kCameraGroupInfo))},
      {"get_current_camera", {}, reference_to(type_keys::kCameraStateInfo)},
      {"set_camera_group", {"group_id"}, none},
      {"set_camera_target", {"car_idx"}, none},
  };
  // The loop indexes both lists with the same i, so a difference in length must stop the test
  // first.
  ASSERT_EQ(commands.size(), expected.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const CommandDescription& c = commands[i];
    // Adds the command's name to failures inside this iteration, which otherwise would show just
    // the differing values.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name, expected[i].name);
    std::vector<std::string> args;
    for (const CommandArgument& a : c.arguments) args.emplace_back(a.name);
    EXPECT_EQ(args, expected[i].args);
    ASSERT_TRUE(c.result.has_value());
    EXPECT_EQ(c.result->success, expected[i].success);
    EXPECT_EQ(c.result->error, reference_to(type_keys::kBridgeError));
    EXPECT_TRUE(c.is_async);
    EXPECT_FALSE(c.deprecation);
    EXPECT_TRUE(c.doc.starts_with(' ')) << c.doc;
  }
  // These indexes count from zero in the expected list above: 4 is configure_sim, 9 is get_driver,
  // 16 is replay_set_speed and 21 is set_camera_target. Inserting a command earlier shifts them.
  EXPECT_EQ(commands[0].doc, " Get list of available simulators and their connection status");
  EXPECT_EQ(commands[4].arguments[0].type, reference_to(type_keys::kSimulator));
  EXPECT_EQ(commands[4].arguments[1].type, p(Primitive::String));
  EXPECT_EQ(commands[9].arguments[0].type, p(Primitive::I32));
  EXPECT_EQ(commands[16].arguments[0].type, p(Primitive::F32));
  EXPECT_EQ(commands[21].doc, " Set camera target (which car to follow)");
}

// The fixture has already exported once. The copy is taken before the second run on the same
// registry, so both the commands and the registry can be compared with their first state.
TEST_F(ExportedTypes, SecondExportChangesNothing) {
  const TypeRegistry before = registry;
  const std::vector<CommandDescription> again = export_bridge_types(registry);
  EXPECT_EQ(again, commands);
  EXPECT_EQ(registry, before);
}

TEST_F(ExportedTypes, ExtendedTelemetryWritesTheFrameOutInPlace) {
  const StructType& extended = struct_of(registry, "ExtendedTelemetry");
  // The 19 fields are the flattened frame plus 18 of its own.
  ASSERT_EQ(extended.fields.size(), 19u);
  const FieldDescription& base = extended.fields[0];
  EXPECT_EQ(base.name, "base");
  EXPECT_TRUE(base.flatten);
  // std::get throws if the field holds a mere reference to TelemetryFrame, so this line requires
  // the full body at this spot. The next checks tie that body to the separately registered type.
  const StructType& frame = std::get<StructType>(base.type->node);
  EXPECT_EQ(frame.key, type_keys::kTelemetryFrame);
  EXPECT_EQ(frame, struct_of(registry, "TelemetryFrame"));
  ASSERT_EQ(frame.fields.size(), 46u);
  // Starts at 1 because field 0 is the flattened base checked above.
  for (std::size_t i = 1; i < extended.fields.size(); ++i) {
    EXPECT_FALSE(extended.fields[i].flatten);
    EXPECT_FALSE(extended.fields[i].optional);
  }
  // The second argument of list_of is a fixed length. It has to match the arrays in the JSON: four
  // brake temperatures, three g-forces, five damage values.
  EXPECT_EQ(*field_of(extended, "brakeTemps").type, list_of(p(Primitive::F32), 4));
  EXPECT_EQ(*field_of(extended, "suspensionTravel").type, list_of(p(Primitive::F32), 4));
  EXPECT_EQ(*field_of(extended, "gForces").type, list_of(p(Primitive::F32), 3));
  EXPECT_EQ(*field_of(extended, "damage").type, list_of(p(Primitive::F32), 5));
  EXPECT_EQ(*field_of(extended, "tires").type, reference_to(type_keys::kTireData));
  EXPECT_EQ(*field_of(extended, "setupName").type, nullable(p(Primitive::String)));
}

// Two properties are kept apart here: a nullable type allows null as the value, while an optional
// field allows the key to be missing. The frame has 13 nullable fields and no optional ones.
TEST_F(ExportedTypes, FieldKindsThatAreEasyToGetWrong) {
  const StructType& frame = struct_of(registry, "TelemetryFrame");
  EXPECT_EQ(*field_of(frame, "timestampMs").type, p(Primitive::U64));
  EXPECT_EQ(*field_of(frame, "gear").type, p(Primitive::I8));
  EXPECT_EQ(*field_of(frame, "replayFrame").type, nullable(p(Primitive::I64)));
  EXPECT_EQ(*field_of(frame, "p2pActive").type, nullable(p(Primitive::Bool)));
  EXPECT_EQ(*field_of(frame, "nearbyCars").type, list_of(reference_to(type_keys::kNearbyCarInfo)));
  int nullable_count = 0;
  for (const FieldDescription& f : frame.fields) {
    EXPECT_FALSE(f.optional);
    // The bool adds 1 for a nullable field and 0 otherwise.
    nullable_count += std::holds_alternative<NullableType>(f.type->node);
  }
  EXPECT_EQ(nullable_count, 13);

  const StructType& iracing = struct_of(registry, "IRacingExtras");
  EXPECT_EQ(*field_of(iracing, "tireChangeRequested").type, list_of(p(Primitive::Bool), 4));
  EXPECT_EQ(*field_of(iracing, "pitServiceFlags").type, p(Primitive::U32));
  EXPECT_EQ(*field_of(iracing, "subsessionId").type, nullable(p(Primitive::I64)));
  EXPECT_EQ(*field_of(struct_of(registry, "GenericExtras"), "data").type,
            map_of(p(Primitive::String), p(Primitive::String)));
  EXPECT_EQ(*field_of(struct_of(registry, "ACCExtras"), "rainIntensity10m").type,
            p(Primitive::F32));
  // The same field name has different types in the two structs: ACExtras writes a number such as
  // 1, ACCExtras writes true or false.
  EXPECT_EQ(*field_of(struct_of(registry, "ACExtras"), "isValidLap").type, p(Primitive::I32));
  EXPECT_EQ(*field_of(struct_of(registry, "ACCExtras"), "isValidLap").type, p(Primitive::Bool));

  const StructType& driver = struct_of(registry, "Driver");
  EXPECT_EQ(*field_of(driver, "car").type, reference_to(type_keys::kCarInfo));
  EXPECT_EQ(*field_of(driver, "license").type, nullable(reference_to(type_keys::kLicenseInfo)));
  EXPECT_EQ(*field_of(driver, "meta").type, nullable(reference_to(type_keys::kDriverMeta)));
  // A struct without fields still gets its own entry, since DriverMeta has a variant for it.
  EXPECT_TRUE(struct_of(registry, "IRacingDriverMeta").fields.empty());
  EXPECT_TRUE(struct_of(registry, "ACDriverMeta").fields.empty());

  const StructType& capabilities = struct_of(registry, "Capabilities");
  ASSERT_EQ(capabilities.fields.size(), 25u);
  EXPECT_EQ(*capabilities.fields[0].type, reference_to(type_keys::kSimulator));
  EXPECT_EQ(*field_of(capabilities, "telemetryRate").type, p(Primitive::U32));
  // No length is given, so this list may have any size, unlike the fixed lists above.
  EXPECT_EQ(*field_of(capabilities, "telemetryFileExtensions").type, list_of(p(Primitive::String)));
}

TEST_F(ExportedTypes, OptionalFieldsAreExactlyTheFourThatMayBeMissing) {
  std::vector<std::string> optional;
  for (const auto& [key, entry] : registry.entries()) {
    // Enumerations give a null pointer here and are skipped, as they have no field list of their
    // own.
    const auto* s = std::get_if<StructType>(&entry->body.node);
    if (s == nullptr) continue;
    for (const FieldDescription& f : s->fields) {
      if (f.optional) optional.push_back(std::string(key.name) + "." + std::string(*f.name));
    }
  }
  // The names come out sorted by type because the loop follows the registry's key order.
  EXPECT_EQ(optional,
            (std::vector<std::string>{"ACExtras.isReplay", "RF2Extras.isReplay",
                                      "SessionInfo.capturedAt", "SimConnection.warnings"}));
  // capturedAt is both optional and nullable, so a reader has to accept a missing key as well as
  // null.
  EXPECT_EQ(*field_of(struct_of(registry, "SessionInfo"), "capturedAt").type,
            nullable(p(Primitive::String)));
}

TEST_F(ExportedTypes, EnumerationBodies) {
  const EnumType& simulator = enum_of(registry, "Simulator");
  EXPECT_EQ(simulator.representation, EnumRepresentation::External);
  // Guards the fixed indexes below.
  ASSERT_EQ(simulator.variants.size(), 12u);
  EXPECT_EQ(simulator.variants[4].name, "acc");
  EXPECT_EQ(simulator.variants[5].name, "rFactor2");
  for (const auto& v : simulator.variants) EXPECT_FALSE(v.payload) << v.name;

  const EnumType& error = enum_of(registry, "BridgeError");
  // Adjacent means that the variant's name and its payload sit side by side under two keys, as in
  // {"type":"timeout","message":"..."}.
  EXPECT_EQ(error.representation, EnumRepresentation::Adjacent);
  EXPECT_EQ(error.tag, "type");
  EXPECT_EQ(error.content, "message");
  ASSERT_EQ(error.variants.size(), 9u);
  EXPECT_EQ(error.variants[4].name, "timeout");
  EXPECT_EQ(error.variants[7].name, "internal");
  for (const auto& v : error.variants) {
    // Both ASSERTs must come before front(), which needs a payload with at least one element.
    ASSERT_TRUE(v.payload);
    ASSERT_EQ(v.payload->size(), 1u);
    EXPECT_FALSE(v.payload->front().name);
    EXPECT_EQ(*v.payload->front().type, p(Primitive::String));
  }

  const auto variant_names = [](const EnumType& e) {
    std::vector<std::string> names;
    for (const auto& v : e.variants) names.emplace_back(v.name);
    return names;
  };
  const EnumType& extras = enum_of(registry, "SimExtras");
  // Internal means that the tag joins the payload's own fields, as in {"sim":"generic","data":{}}.
  EXPECT_EQ(extras.representation, EnumRepresentation::Internal);
  EXPECT_EQ(extras.tag, "sim");
  EXPECT_EQ(variant_names(extras),
            (std::vector<std::string>{"iRacing", "assettoCorsa", "acc", "rFactor2", "generic"}));
  // Index 3 is rFactor2 in the list above. The payload refers to the struct by key instead of
  // writing its body out.
  EXPECT_EQ(extras.variants[3].payload->front().type->node,
            reference_to(type_keys::kRF2Extras).node);
  const EnumType& meta = enum_of(registry, "DriverMeta");
  EXPECT_EQ(meta.tag, "sim");
  EXPECT_EQ(variant_names(meta),
            (std::vector<std::string>{"iRacing", "assettoCorsa", "leMansUltimate", "rFactor2"}));
  EXPECT_EQ(variant_names(enum_of(registry, "SessionType")).back(), "warmup");
  EXPECT_EQ(variant_names(enum_of(registry, "SessionState")).size(), 7u);
  EXPECT_EQ(variant_names(enum_of(registry, "FlagState")).size(), 16u);
}

TEST_F(ExportedTypes, DocTextsKeepTheirLeadingBlank) {
  EXPECT_EQ(
      registry.find("TelemetryFrame")->doc,
      " High-frequency telemetry frame (~60Hz)\n Core driving data normalized across all sims");
  // Thirty characters cover the first line, 28 with its leading blank, and the two line breaks
  // after it.
  EXPECT_EQ(registry.find("Simulator")->doc.substr(0, 30), " Supported racing simulators\n\n");
  // A type without documentation has an empty text, not a missing one.
  EXPECT_EQ(registry.find("SessionProperties")->doc, "");
  EXPECT_EQ(registry.find("IRacingDriverMeta")->doc, "");
  EXPECT_EQ(registry.find("EnergyTelemetry")->doc, "");
  EXPECT_EQ(enum_of(registry, "BridgeError").variants[2].doc,
            " Requested feature not available for this simulator\n (e.g., replay control for ACC)");
  for (const auto& [key, entry] : registry.entries()) {
    // front and back need a non-empty string, and undocumented types have none.
    if (!entry->doc.empty()) {
      EXPECT_EQ(entry->doc.front(), ' ') << key.name;
      EXPECT_NE(entry->doc.back(), '\n') << key.name;
    }
  }
}

// A describe_ builder returns a body and registers the types that body refers to, but not the type
// itself. That is why two calls for the frame leave just NearbyCarInfo behind.
TEST(BridgeTypeBuilders, RegisterOnceAndYieldEqualBodies) {
  TypeRegistry registry;
  const TypeDescription first = describe_telemetry_frame(registry);
  const TypeDescription second = describe_telemetry_frame(registry);
  EXPECT_EQ(first, second);
  EXPECT_EQ(names_of(registry.creation_order()), (std::vector<std::string>{"NearbyCarInfo"}));

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reference_tire_corner(registry), reference_to(type_keys::kTireCorner));
  }
  EXPECT_EQ(registry.entries().size(), 2u);

  describe_driver(registry);
  EXPECT_EQ(names_of(registry.creation_order()),
            (std::vector<std::string>{"NearbyCarInfo", "TireCorner", "CarInfo", "LicenseInfo",
                                      "DriverMeta", "IRacingDriverMeta", "ACDriverMeta",
                                      "LMUDriverMeta", "RF2DriverMeta"}));
  EXPECT_EQ(registry.find("Driver"), nullptr);  // the body's caller registers Driver itself
  describe_session_info(registry);
  describe_sim_extras(registry);
  EXPECT_EQ(registry.find("SessionInfo"), nullptr);
  EXPECT_EQ(registry.find("SimExtras"), nullptr);
  // Two entries from the start of the test, seven from the driver, six from the session
  // (SessionType, SessionState, TrackInfo, WeatherInfo, FlagState, SessionProperties) and five
  // extras structs, 20 in all.
  EXPECT_EQ(registry.entries().size(), 2u + 7u + 6u + 5u);

  const TypeDescription element = p(Primitive::F32);
  EXPECT_EQ(describe_fixed_list4(element), list_of(p(Primitive::F32), 4));
}

// A reference_ builder registers the type itself and what it needs. Simulator is used by both
// SimConnection and Capabilities yet appears once.
TEST(BridgeTypeBuilders, ReferencesRegisterTheirDependenciesOnce) {
  TypeRegistry registry;
  reference_sim_connection(registry);
  reference_sim_connection(registry);
  reference_capabilities(registry);
  EXPECT_EQ(names_of(registry.creation_order()),
            (std::vector<std::string>{"SimConnection", "Simulator", "Capabilities"}));
  // Shows that Simulator has its full body, not just a reserved place.
  EXPECT_EQ(std::get<EnumType>(registry.find("Simulator")->body.node).variants.size(), 12u);
}

}  // namespace
}  // namespace sim_bridge
