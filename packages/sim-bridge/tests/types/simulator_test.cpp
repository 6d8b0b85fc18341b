/*
 * Checks the names of the simulators and their JSON form against one hand-written table. `kTable`
 * drives the name and round-trip tests, while `kExpectedList` supplies the tail of the
 * unknown-name messages. JSON input goes through `read_text`, which parses and then decodes, so
 * tests see either a simulator or the error of the step that failed. Adding a simulator means
 * updating the table and the list together, in code order.
 */
#include "sim_bridge/types/simulator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sim_bridge {
namespace {

// The pointers refer to string literals, which live for the whole program and let the table be
// `constexpr`.
struct Names {
  Simulator sim;
  const char* wire;
  const char* identifier;
  const char* display;
};

// A row's position must equal its enum code, from `IRacing` at 0 to `Unknown` at 11, because
// `TableInCodeOrder` indexes this table by code.
constexpr Names kTable[] = {
    {Simulator::IRacing, "iRacing", "IRacing", "iRacing"},
    {Simulator::LeMansUltimate, "leMansUltimate", "LeMansUltimate", "Le Mans Ultimate"},
    {Simulator::AssettoCorsa, "assettoCorsa", "AssettoCorsa", "Assetto Corsa"},
    {Simulator::AssettoCorsaEvo, "assettoCorsaEvo", "AssettoCorsaEvo", "Assetto Corsa EVO"},
    {Simulator::Acc, "acc", "Acc", "Assetto Corsa Competizione"},
    {Simulator::RFactor2, "rFactor2", "RFactor2", "rFactor 2"},
    {Simulator::Automobilista2, "automobilista2", "Automobilista2", "Automobilista 2"},
    {Simulator::DirtRally2, "dirtRally2", "DirtRally2", "Dirt Rally 2.0"},
    {Simulator::RaceRoom, "raceRoom", "RaceRoom", "RaceRoom Racing Experience"},
    {Simulator::BeamNG, "beamNG", "BeamNG", "BeamNG.drive"},
    {Simulator::ForzaHorizon6, "forzaHorizon6", "ForzaHorizon6", "Forza Horizon 6"},
    {Simulator::Unknown, "unknown", "Unknown", "Unknown"},
};

// Starts with the comma because it is appended right after the quoted bad name. The names follow
// the order of `kTable`.
const std::string kExpectedList =
    ", expected one of `iRacing`, `leMansUltimate`, `assettoCorsa`, `assettoCorsaEvo`, `acc`, "
    "`rFactor2`, `automobilista2`, `dirtRally2`, `raceRoom`, `beamNG`, `forzaHorizon6`, "
    "`unknown`";

// Parsing and decoding report the same error type, so a syntax error is passed on unchanged and
// decoding runs only on a parsed value.
std::expected<Simulator, support::json::Error> read_text(std::string_view text) {
  auto value = support::json::parse(text);
  if (!value) return std::unexpected(value.error());
  return support::json::decode<Simulator>(*value);
}

TEST(SimulatorNames, TableInCodeOrder) {
  // Must stop the test on a mismatch: the loop runs to the size of `kAllSimulators`, and a shorter
  // `kTable` would be read past its end.
  ASSERT_EQ(std::size(kTable), kAllSimulators.size());
  for (std::size_t code = 0; code < kAllSimulators.size(); ++code) {
    const Names& n = kTable[code];
    EXPECT_EQ(static_cast<std::size_t>(n.sim), code);
    EXPECT_EQ(kAllSimulators[code], n.sim);
    EXPECT_EQ(wire_name(n.sim), n.wire);
    EXPECT_EQ(identifier_name(n.sim), n.identifier);
    EXPECT_EQ(display_name(n.sim), n.display);
  }
}

TEST(SimulatorJson, EveryWireNameRoundTrips) {
  for (const Names& n : kTable) {
    const std::string written = support::json::to_json(n.sim);
    EXPECT_EQ(written, std::string("\"") + n.wire + "\"");
    auto read = read_text(written);
    // The assertion ends the test before `*read` is used on a failed result. The streamed
    // `error()` is evaluated only on failure, when an error really exists.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, n.sim);
    // The one-member object with a null value names the same simulator.
    auto from_object = read_text(std::string("{\"") + n.wire + "\":null}");
    ASSERT_TRUE(from_object) << from_object.error().text();
    EXPECT_EQ(*from_object, n.sim);
  }
}

// Matching neither folds case nor trims: "ACC" and "acc " both fail although "acc" is valid. An
// empty name is quoted as an empty pair of backticks. `at` stays unset for these errors.
TEST(SimulatorJson, UnknownNamesQuoteWhatWasReceived) {
  for (const char* name :
       {"iracing", "IRacing", "ACC", "acc ", "", "Le Mans Ultimate", "i_racing", "lmu"}) {
    auto read = read_text(std::string("\"") + name + "\"");
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message, std::string("unknown variant `") + name + "`" + kExpectedList);
    EXPECT_FALSE(read.error().at.has_value());
  }
  // Calling the error builder directly must give the same wording as the decoding path above.
  EXPECT_EQ(simulator_unknown_variant_error("x").message, "unknown variant `x`" + kExpectedList);
}

TEST(SimulatorJson, OtherShapesAreRejected) {
  struct Case {
    const char* text;
    const char* expected_part;
  };
  // An object needs exactly one member, so both zero and two members fail. With `{"acc":1}` the
  // name is accepted and the non-null value is what gets rejected.
  const Case cases[] = {
      {"4", ", expected string or map"},
      {"null", ", expected string or map"},
      {"true", ", expected string or map"},
      {"[\"acc\"]", ", expected string or map"},
      {"{}", ", expected map with a single key"},
      {"{\"acc\":null,\"iRacing\":null}", ", expected map with a single key"},
      {"{\"acc\":1}", ", expected unit"},
  };
  for (const Case& c : cases) {
    auto read = read_text(c.text);
    ASSERT_FALSE(read) << c.text;
    const std::string& message = read.error().message;
    EXPECT_TRUE(message.ends_with(c.expected_part)) << c.text << " -> " << message;
  }
  // The loop compares only the end of each message; these lines pin the whole text, including how
  // the received value is described.
  EXPECT_EQ(read_text("4").error().message, "invalid type: integer `4`, expected string or map");
  EXPECT_EQ(read_text("{}").error().message, "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_text("{\"acc\":1}").error().message, "invalid type: integer `1`, expected unit");
  // An unknown key in the one-member object is an unknown name, whatever its value.
  EXPECT_EQ(read_text("{\"ACC\":1}").error().message, "unknown variant `ACC`" + kExpectedList);
}

// The lookup returns a pointer into `kAllSimulators`, so the test compares addresses: "acc" must
// give element 4. No match gives a null pointer, which callers have to check before dereferencing.
TEST(SimulatorNames, LookupIsExact) {
  EXPECT_EQ(simulator_from_wire_name("acc"), &kAllSimulators[4]);
  EXPECT_EQ(simulator_from_wire_name("Acc"), nullptr);
  EXPECT_EQ(simulator_from_wire_name(""), nullptr);
}

}  // namespace
}  // namespace sim_bridge

namespace sim_bridge {
namespace {

// A code read from a corrupt byte must never index past the name tables.
TEST(SimulatorNames, OutOfRangeCodesNameTheUnknownSimulator) {
  // 200 lies far beyond the last valid code, 11, so all four calls have to take their fallback.
  const auto corrupt = static_cast<Simulator>(200);
  EXPECT_EQ(wire_name(corrupt), "unknown");
  EXPECT_EQ(display_name(corrupt), "Unknown");
  EXPECT_EQ(identifier_name(corrupt), "Unknown");
  EXPECT_EQ(support::json::to_json(corrupt), "\"unknown\"");
}

}  // namespace
}  // namespace sim_bridge
