// The 22 command descriptions of the "sim-bridge" plug-in.

#include "describe_helpers.hpp"

namespace sim_bridge {

using namespace describe;

namespace {

// Collects commands while registering the types they mention. Both members are references, so the
// registry and the vector must outlive the builder.
struct CommandBuilder {
  TypeRegistry& registry;
  std::vector<CommandDescription>& out;

  // Arguments are built first, then the success type, then the error type, as the registration
  // order of the named types depends on it.
  template <class Success>
  void add(std::string_view name, std::string_view doc, std::vector<CommandArgument> arguments,
           Success&& success) {
    // The success type arrives as a callable, not as a finished description, because C++ does not
    // fix the order in which function arguments are evaluated. Calling it here guarantees that it
    // runs after the arguments are built and before the error type.
    TypeDescription ok = std::forward<Success>(success)(registry);
    TypeDescription error = reference_bridge_error(registry);
    out.push_back(CommandDescription{std::move(arguments), name, doc, std::nullopt,
                                     CommandResult{std::move(ok), std::move(error)}, true});
  }
};

std::vector<CommandArgument> no_args() { return {}; }

// Has the same signature as the reference functions, so it can be passed as the success type of
// commands that return no data.
TypeDescription nothing(TypeRegistry&) { return unit_tuple(); }

}  // namespace

// The order of the add calls is significant twice over: it is the order of the returned list and
// it drives type registration. For connect_sim, the simulator argument is reached first, then the
// connection, then the error.
std::vector<CommandDescription> export_bridge_types(TypeRegistry& registry) {
  std::vector<CommandDescription> commands;
  commands.reserve(22);
  CommandBuilder cmd{registry, commands};
  // Makes a fresh vector on each call, so configure_sim can append to its own copy without
  // affecting connect_sim.
  auto simulator_arg = [&] {
    std::vector<CommandArgument> args;
    args.push_back({"simulator", reference_simulator(registry)});
    return args;
  };
  auto one_arg = [](std::string_view name, TypeDescription type) {
    std::vector<CommandArgument> args;
    args.push_back({name, std::move(type)});
    return args;
  };

  // The lambda is needed because the result is a list; passing reference_sim_connection itself
  // would describe a single connection.
  cmd.add("get_available_sims", " Get list of available simulators and their connection status",
          no_args(), [](TypeRegistry& r) { return list_of(reference_sim_connection(r)); });
  cmd.add("connect_sim", " Connect to a specific simulator", simulator_arg(),
          reference_sim_connection);
  cmd.add("auto_connect", " Auto-detect and connect to the best available simulator", no_args(),
          reference_sim_connection);
  cmd.add("disconnect_all", " Disconnect from all simulators", no_args(), nothing);
  {
    // The arguments are ordered simulator, key, value. The block keeps this vector out of reach
    // after it has been moved from.
    std::vector<CommandArgument> args = simulator_arg();
    args.push_back({"key", string()});
    args.push_back({"value", string()});
    cmd.add("configure_sim", " Set a runtime configuration value on a specific simulator adapter",
            std::move(args), reference_sim_connection);
  }
  // Comes before the extended telemetry, so the frame is registered under its own name before its
  // fields are written out in place there.
  cmd.add("get_telemetry", " Get current telemetry frame", no_args(), reference_telemetry_frame);
  cmd.add("get_extended_telemetry", " Get extended telemetry with tire data, temps, etc.",
          no_args(), reference_extended_telemetry);
  cmd.add("get_session", " Get current session information", no_args(), reference_session_info);
  cmd.add("get_standings", " Get current standings", no_args(), reference_standings);
  cmd.add("get_driver", " Get a specific driver by car index", one_arg("car_idx", i32()),
          reference_driver);
  cmd.add("get_player", " Get the local player's driver info", no_args(), reference_driver);
  cmd.add("get_extras", " Get sim-specific extras", no_args(), reference_sim_extras);
  cmd.add("get_capabilities", " Get capabilities of the active adapter", no_args(),
          reference_capabilities);
  cmd.add("get_replay_position", " Get current replay position", no_args(),
          reference_replay_position);
  // Commands without a result still get the bridge error type, since add attaches it to every
  // command.
  cmd.add("replay_play", " Play/resume replay", no_args(), nothing);
  cmd.add("replay_pause", " Pause replay", no_args(), nothing);
  cmd.add("replay_set_speed", " Set replay playback speed", one_arg("speed", f32()), nothing);
  cmd.add("replay_seek_frame", " Seek to a specific frame", one_arg("frame", i32()), nothing);
  cmd.add("get_camera_groups", " Get available camera groups", no_args(),
          [](TypeRegistry& r) { return list_of(reference_camera_group(r)); });
  cmd.add("get_current_camera", " Get current camera state", no_args(), reference_camera_state);
  cmd.add("set_camera_group", " Set camera group", one_arg("group_id", i32()), nothing);
  cmd.add("set_camera_target", " Set camera target (which car to follow)",
          one_arg("car_idx", i32()), nothing);
  return commands;
}

}  // namespace sim_bridge
