// The 22 command bodies of the plug-in and the table that names them.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <shell/args.hpp>
#include <shell/types.hpp>
#include <span>
#include <string>
#include <string_view>

#include "sim_bridge/provider/provider.hpp"

namespace sim_bridge::plugin_detail {

using CommandBody = std::function<asio::awaitable<shell::InvokeResult>()>;

// Reads the call's arguments (the error is the shell's invalid-args text; nothing is locked yet)
// and binds them into the command's body.
using CommandFactory = std::expected<CommandBody, std::string> (*)(const shell::Args& args,
                                                                   Locked<SimProvider> provider);

struct CommandSpec {
  std::string_view name;
  CommandFactory make;
  bool allow;  // has an "allow-" permission
  bool deny;   // has a "deny-" permission
};

std::span<const CommandSpec> command_specs();
// Exact, case-sensitive match; null for any other name.
const CommandSpec* find_command(std::string_view name);

}  // namespace sim_bridge::plugin_detail
