// Each of the six games' sides in the kit publishes the player's car accelerating, braking and
// turning right by known amounts, in the game's own axes and pedal meanings, through its real
// shared memory or UDP. The adapter's live frame, its extended g forces and the sample the
// recorder stores from that frame must all read right and forward as positive, and the clutch as
// 0 released, 255 pressed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <sim_bridge/adapters/ac_evo/acevo_adapter.hpp>
#include <sim_bridge/adapters/assetto_corsa/ac_adapter.hpp>
#include <sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <sim_bridge/adapters/lmu/lmu_adapter.hpp>
#include <sim_bridge/adapters/rfactor2/rf2_adapter.hpp>
#include <string>
#include <test_kit/ac_evo/acevo_game.hpp>
#include <test_kit/assetto_corsa/ac_game.hpp>
#include <test_kit/car_motion.hpp>
#include <test_kit/forza_horizon_6/fh6_game.hpp>
#include <test_kit/iracing/iracing_game.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/rfactor2/rf2_game.hpp>
#include <test_kit/runtime.hpp>
#include <test_kit/shared_memory_publisher.hpp>
#include <test_kit/temp_dir.hpp>
#include <test_kit/wait.hpp>

#include "pacefold/recorder/conversions.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using rec_test::FixedLister;
using test_kit::CarMotion;
namespace sb = sim_bridge;

// One game's side and the adapter reading it.
class GameSide {
 public:
  // The test owns each side through a pointer to this base, so the destructor must be virtual for
  // the derived game and adapter to be released.
  virtual ~GameSide() = default;
  virtual std::string name() const = 0;
  // Starts the game and connects the adapter; the error text when either fails.
  virtual std::string start(test_kit::Runtime& rt) = 0;
  // The car does this from the next frame on; one frame more on each call.
  virtual void publish(const CarMotion& m) = 0;
  // Valid only after start has returned an empty string; until then the sides hold no adapter to
  // refer to.
  virtual sb::SimAdapter& adapter() = 0;
};

// Waits for the connection to finish and turns the result into the convention of start: an empty
// string means connected, anything else is the reason it failed.
std::string connected(test_kit::Runtime& rt, sb::SimAdapter& adapter) {
  auto r = rt.await(adapter.connect());
  return r ? std::string() : r.error().message;
}

// Lists a single process, the test itself, under the game's image name. Its pid belongs to a
// process that is certainly running while the adapter looks.
std::shared_ptr<FixedLister> lister_of(std::string image) {
  return std::make_shared<FixedLister>(std::vector<platform::ProcessEntry>{
      {static_cast<std::uint32_t>(::getpid()), std::move(image)}});
}

// The game is created before the adapter connects, and both build their object names from one
// prefix. The prefix is unique to the run, so tests running at the same time do not read each
// other's memory.
class LmuSide final : public GameSide {
 public:
  std::string name() const override { return "Le Mans Ultimate"; }
  std::string start(test_kit::Runtime& rt) override {
    const std::string prefix = test_kit::unique_name("pfMotionLmu") + "_";
    test_kit::lmu::LmuScript s;
    s.names = test_kit::lmu::LmuObjectNames::with_prefix(prefix);
    s.cars = 2;
    auto game = test_kit::lmu::LmuGame::create(s);
    if (!game) return game.error().text;
    game_ = std::move(*game);
    sb::LmuAdapterOptions o;
    o.names = sb::lmu::LmuObjectNames::with_prefix(prefix);
    o.process_lister = lister_of("LMU.exe");
    adapter_ = sb::make_lmu_adapter(std::move(o));
    return connected(rt, *adapter_);
  }
  void publish(const CarMotion& m) override {
    // The motion is set first and the step follows, so the frame that the step publishes already
    // carries it.
    game_->control([&](test_kit::lmu::LmuSession& s) { s.set_motion(m); });
    game_->step();
  }
  sb::SimAdapter& adapter() override { return *adapter_; }

 private:
  std::unique_ptr<test_kit::lmu::LmuGame> game_;
  // Members are destroyed in reverse order, so the adapter goes away before the game whose memory
  // it reads. Keep it declared after the game.
  std::unique_ptr<sb::SimAdapter> adapter_;
};

// Follows the same order as the LMU side, but the two halves meet through a name suffix, and no
// process lister is given.
class Rf2Side final : public GameSide {
 public:
  std::string name() const override { return "rFactor 2"; }
  std::string start(test_kit::Runtime& rt) override {
    test_kit::rf2::Rf2Script s;
    s.names = test_kit::rf2::Rf2Names::with_suffix(test_kit::unique_name("pfMotionRf2"));
    auto game = test_kit::rf2::Rf2Game::create(s);
    if (!game) return game.error().text;
    game_ = std::move(*game);
    sb::RFactor2AdapterOptions o;
    // Taken from the script the game was created with, so that both sides use the same suffix.
    o.client.suffix = s.names.suffix;
    o.client.retry_interval = 5ms;
    adapter_ = sb::make_rfactor2_adapter(o);
    return connected(rt, *adapter_);
  }
  void publish(const CarMotion& m) override {
    game_->control([&](test_kit::rf2::Rf2Session& s) { s.set_motion(m); });
    game_->step();
  }
  sb::SimAdapter& adapter() override { return *adapter_; }

 private:
  std::unique_ptr<test_kit::rf2::Rf2Game> game_;
  std::unique_ptr<sb::SimAdapter> adapter_;
};

// Besides the shared pages, this adapter is given folders for the install and the setups. Both
// point at a temporary folder, which keeps the result independent of what is installed on the
// machine.
class AcSide final : public GameSide {
 public:
  std::string name() const override { return "Assetto Corsa"; }
  std::string start(test_kit::Runtime& rt) override {
    const std::string prefix = test_kit::unique_name("pfMotionAc") + "_";
    test_kit::ac::AcScript s;
    s.names = test_kit::ac::AcNames::with_prefix(prefix);
    auto game = test_kit::ac::AcGame::create(s);
    if (!game) return game.error().text;
    game_ = std::move(*game);
    sb::AcAdapterOptions o;
    o.names = sb::ac::AcPageNames::with_prefix(prefix);
    // Short retries keep the wait small when a first attempt finds the pages not ready.
    o.timing.open_retry = 2ms;
    o.timing.status_retry = 2ms;
    sb::ac::AcDiscovery d;
    d.steam_root = folder_.path();  // no install: names are not resolved, values still are
    d.use_registry = false;
    o.discovery = d;
    o.setups_profile = folder_.path();
    adapter_ = sb::make_ac_adapter(o);
    return connected(rt, *adapter_);
  }
  void publish(const CarMotion& m) override {
    game_->control([&](test_kit::ac::AcSession& s) { s.set_motion(m); });
    game_->step();
  }
  sb::SimAdapter& adapter() override { return *adapter_; }

 private:
  // Declared first and so destroyed last: the folder is still there while the adapter that was
  // given its path shuts down.
  test_kit::TempDir folder_{"pf-motion-ac"};
  std::unique_ptr<test_kit::ac::AcGame> game_;
  std::unique_ptr<sb::SimAdapter> adapter_;
};

// Needs both matching page names and a listed process with the game's image name, as the LMU side
// does.
class AcEvoSide final : public GameSide {
 public:
  std::string name() const override { return "AC EVO"; }
  std::string start(test_kit::Runtime& rt) override {
    const std::string prefix = test_kit::unique_name("pfMotionEvo") + "_";
    test_kit::acevo::AcEvoScript s;
    s.names = test_kit::acevo::AcEvoNames::with_prefix(prefix);
    auto game = test_kit::acevo::AcEvoGame::create(s);
    if (!game) return game.error().text;
    game_ = std::move(*game);
    sb::AcEvoAdapterOptions o;
    o.names = sb::AcEvoPageNames::with_prefix(prefix);
    o.pass_interval = 2ms;
    o.process_lister = lister_of("AssettoCorsaEVO.exe");
    adapter_ = sb::make_ac_evo_adapter(o);
    return connected(rt, *adapter_);
  }
  void publish(const CarMotion& m) override {
    game_->control([&](test_kit::acevo::AcEvoSession& s) { s.set_motion(m); });
    game_->step();
  }
  sb::SimAdapter& adapter() override { return *adapter_; }

 private:
  std::unique_ptr<test_kit::acevo::AcEvoGame> game_;
  std::unique_ptr<sb::SimAdapter> adapter_;
};

// Differs from the other sides in ownership: the factory returns a shared, lock-guarded adapter,
// and this side works through a write guard on it.
class IRacingSide final : public GameSide {
 public:
  std::string name() const override { return "iRacing"; }
  std::string start(test_kit::Runtime& rt) override {
    test_kit::iracing::IRacingScript s;
    s.names =
        test_kit::iracing::IRacingNames::with_prefix(test_kit::unique_name("pfMotionIr") + "_");
    auto game = test_kit::iracing::IRacingGame::create(s);
    if (!game) return game.error().text;
    game_ = std::move(*game);
    sb::IRacingAdapterOptions o;
    o.reader.mapping_name = s.names.mapping;
    o.reader.event_name = s.names.event;
    o.reader.retry_interval = 5ms;
    o.reader.event_wait = 20ms;
    o.update_pause = 1ms;
    shared_.emplace(sb::make_iracing_adapter(o));
    // Nothing else has the new adapter yet, so the lock is free and the attempt succeeds at once.
    // The guard is then kept for as long as the side lives.
    adapter_ = shared_->try_write().value();
    return connected(rt, *adapter_);
  }
  void publish(const CarMotion& m) override {
    game_->control([&](test_kit::iracing::IRacingSession& s) { s.set_motion(m); });
    game_->step();
  }
  sb::SimAdapter& adapter() override { return *adapter_; }

 private:
  std::unique_ptr<test_kit::iracing::IRacingGame> game_;
  std::optional<sb::SharedIRacing> shared_;
  // Must stay below the shared adapter: the guard is released first, while the lock it holds still
  // exists.
  sb::WriteGuard<sb::IRacingControls> adapter_;
};

// The order is reversed here: the adapter must own a port before the game can be told where to
// send.
class Fh6Side final : public GameSide {
 public:
  std::string name() const override { return "Forza Horizon 6"; }
  std::string start(test_kit::Runtime& rt) override {
    // The adapter binds first, on a port the system picks; the game then sends to it.
    for (std::uint16_t port = 40000 + static_cast<std::uint16_t>(::getpid() % 20000);; ++port) {
      adapter_ = sb::make_fh6_adapter(port);
      // A failed connect is taken as a port in use: the loop moves on, and the next adapter
      // replaces this one.
      if (connected(rt, *adapter_).empty()) {
        auto game = test_kit::fh6::Fh6Game::start(test_kit::fh6::Fh6Script{}, port);
        if (!game) return game.error().text;
        game_ = std::move(*game);
        return {};
      }
      // Checked after the attempt, so 65000 itself is tried. Stopping there also keeps the 16-bit
      // counter from wrapping round to 0 and looping for ever.
      if (port == 65000) return "no free UDP port";
    }
  }
  void publish(const CarMotion& m) override {
    // There is no step call as on the other sides, so the caller cannot count on the new motion
    // being in the very next frame it reads.
    game_->control([&](test_kit::fh6::Fh6Drive& d) { d.set_motion(m); });
  }
  sb::SimAdapter& adapter() override { return *adapter_; }

 private:
  std::unique_ptr<sb::SimAdapter> adapter_;
  // Declared after the adapter, so the sender is destroyed before its receiver.
  std::unique_ptr<test_kit::fh6::Fh6Game> game_;
};

// One motion to publish, with the words that name it in a failure. Fields a moment does not set
// keep the defaults of CarMotion.
struct Moment {
  const char* what;
  CarMotion motion;
};

// Pedals and steering differ between the moments, so that a frame shows which one it is.
const std::vector<Moment> kMoments = {
    {"accelerating", {.throttle = 1.0, .forward_g = 0.5}},
    {"braking with the clutch pressed",
     {.throttle = 0.0, .brake = 0.8, .clutch = 1.0, .forward_g = -1.2}},
    {"turning right", {.throttle = 0.4, .steering = 0.3, .right_g = 1.5}},
};

// Recognises a frame by throttle, brake and steering alone. Clutch and g forces are left out on
// purpose: they are what is being tested, and a wrong value there should fail its own check
// instead of looking like a frame that never came.
bool shows(const sb::TelemetryFrame& f, const CarMotion& m) {
  return std::fabs(f.throttle - m.throttle) < 0.01 && std::fabs(f.brake - m.brake) < 0.01 &&
         std::fabs(f.steering - m.steering) < 0.01;
}

// Checks one moment at three stages: live frame, extended record, stored sample. A failed ASSERT
// leaves only this function, so the caller still goes on to the next moment.
void expect_the_moment(test_kit::Runtime& rt, GameSide& game, const Moment& moment) {
  SCOPED_TRACE(moment.what);
  const CarMotion& m = moment.motion;
  sb::TelemetryFrame frame;
  // Each try publishes again and then reads. A failed read, or a frame still showing the previous
  // moment, counts as not yet: after accelerating, a throttle of 1.0 does not match the 0.0 of
  // braking.
  ASSERT_TRUE(test_kit::eventually([&] {
    game.publish(m);
    auto f = rt.await(game.adapter().get_telemetry());
    if (!f || !shows(*f, m)) return false;
    frame = *f;
    return true;
  })) << "the frame never showed the published pedals";

  // The live frame, in g.
  EXPECT_NEAR(frame.latG, m.right_g, 0.01);
  EXPECT_NEAR(frame.lonG, m.forward_g, 0.01);
  EXPECT_NEAR(frame.clutch, m.clutch, 0.01);

  // The extended record's g forces agree with the frame.
  sb::ExtendedTelemetry x;
  // The extended record comes from a separate call, so it is matched to the moment again through
  // its base frame before its forces are compared.
  ASSERT_TRUE(test_kit::eventually([&] {
    game.publish(m);
    auto e = rt.await(game.adapter().get_extended_telemetry());
    if (!e || !shows(e->base, m)) return false;
    x = *e;
    return true;
  }));
  // Index 0 holds the sideways force and index 1 the forward one.
  EXPECT_NEAR(x.gForces[0], m.right_g, 0.01);
  EXPECT_NEAR(x.gForces[1], m.forward_g, 0.01);

  // The stored sample, in tenths of g.
  const auto s = pacefold::build_telemetry_sample(frame, 1, 80.0);
  // 1.5 g to the right should be stored near 15. The tolerance of one tenth of g leaves room for
  // rounding to a whole number, so 14 to 16 pass.
  EXPECT_NEAR(s.latG, m.right_g * 10, 1.0);
  EXPECT_NEAR(s.lonG, m.forward_g * 10, 1.0);
  // The tolerance alone would let a force below 0.1 g pass with the wrong sign, so the direction
  // is checked separately.
  if (m.right_g > 0) {
    EXPECT_GT(s.latG, 0);
  }
  if (m.forward_g > 0) {
    EXPECT_GT(s.lonG, 0);
  }
  if (m.forward_g < 0) {
    EXPECT_LT(s.lonG, 0);
  }
  // Compared exactly, since the moments use the clutch only fully pressed or released: 1.0 must
  // become 255, not 1 or 100.
  EXPECT_EQ(s.clutch, m.clutch > 0.5 ? 255 : 0);
}

TEST(StoredMotion, RightAndForwardArePositiveAndTheClutchReadsPressedForEveryGame) {
  // Factories rather than ready sides, so that each game is built in its turn and is gone before
  // the next one starts.
  std::vector<std::function<std::unique_ptr<GameSide>()>> games = {
      [] { return std::make_unique<LmuSide>(); },     [] { return std::make_unique<Rf2Side>(); },
      [] { return std::make_unique<AcSide>(); },      [] { return std::make_unique<AcEvoSide>(); },
      [] { return std::make_unique<IRacingSide>(); }, [] { return std::make_unique<Fh6Side>(); },
  };
  for (const auto& make : games) {
    // Declared before the game so that it outlives the adapter, whose calls are run on it.
    test_kit::Runtime rt;
    auto game = make();
    SCOPED_TRACE(game->name());
    const std::string failed = game->start(rt);
    // A game that cannot start ends the whole test here, and the games after it in the list are
    // not run.
    ASSERT_EQ(failed, "");
    for (const auto& moment : kMoments) expect_the_moment(rt, *game, moment);
    (void)rt.await(game->adapter().disconnect());
  }
}

}  // namespace
