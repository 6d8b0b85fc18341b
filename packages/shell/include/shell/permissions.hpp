// Per-window command permissions. Plug-ins declare permissions ("allow-<command>" /
// "deny-<command>", "_" written as "-") and sets of them; capabilities grant permissions to
// windows by label pattern; the resolved table is checked on every "plugin:" call.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace shell {

// Allow and deny lists of JSON values whose meaning is the plug-in's (the HTTP and opener
// plug-ins read objects {"url": pattern}).
struct Scope {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
  bool operator==(const Scope&) const = default;
};

struct Permission {
  std::string identifier{};
  std::vector<std::string> allow{};  // commands this permission allows
  std::vector<std::string> deny{};   // commands this permission denies
  // A permission without commands but with a scope adds it to its plug-in's global scope.
  std::optional<Scope> scope{};
  bool operator==(const Permission&) const = default;
};

// "allow-" / "deny-" followed by the command with every "_" replaced by "-", for one command.
Permission allow_permission(std::string_view command);
Permission deny_permission(std::string_view command);

struct PermissionSet {
  std::string identifier{};
  // Permission identifiers of the same plug-in, or other sets of it; a member with a ":" names
  // one of another entry ("core:window:default").
  std::vector<std::string> members{};
  bool operator==(const PermissionSet&) const = default;
};

// A plug-in's permission table. The set "default" is what "<plugin>:default" grants.
struct PluginPermissions {
  std::vector<Permission> permissions{};
  std::vector<PermissionSet> sets{};
  std::vector<std::string> default_set{};
  bool operator==(const PluginPermissions&) const = default;
  bool empty() const { return permissions.empty() && sets.empty() && default_set.empty(); }
};

// Plug-in entry name ("sim-bridge", "core:window") to its table.
using PermissionTables = std::map<std::string, PluginPermissions, std::less<>>;

// One permission a capability names: "<plugin>:<permission or set>", e.g. "sim-bridge:default",
// "dialog:allow-open". With an allow list, each command it grants gets a scope of its own holding
// that list.
struct CapabilityPermission {
  CapabilityPermission(std::string id) : identifier(std::move(id)) {}  // NOLINT: implicit
  CapabilityPermission(const char* id) : identifier(id) {}             // NOLINT: implicit
  CapabilityPermission(std::string id, std::vector<Json> scope_allow)
      : identifier(std::move(id)), allow(std::move(scope_allow)) {}
  std::string identifier;
  std::vector<Json> allow{};
};

struct Capability {
  std::string identifier{};
  // Window label patterns ("main", "viewer", "viewer-*").
  std::vector<std::string> windows{};
  std::vector<CapabilityPermission> permissions{};
  // Applies to the application's own pages only; false also admits remote pages.
  bool local_only = true;
};

// What a granted command sees of its scopes while it runs: the lists of the grants that applied
// plus its plug-in's global scope.
struct CommandScope {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
};

// One grant of a command, as resolved.
struct GrantInfo {
  std::vector<std::string> windows;
  bool local_only = true;
  std::optional<int> scope;  // number in command_scopes()
};

// "Command <full name> not allowed by ACL"
std::string not_allowed_text(std::string_view full_command);

// The resolved grant table: full command name ("plugin:<name>|<command>") to the windows it is
// granted to. Read-only once built; checks need no locking.
class Acl {
 public:
  Acl();
  ~Acl();
  Acl(Acl&&) noexcept;
  Acl& operator=(Acl&&) noexcept;
  Acl(const Acl&);
  Acl& operator=(const Acl&);

  // Errors name an unknown plug-in, permission or set in a capability, a set that contains
  // itself, or an invalid window pattern.
  static std::expected<Acl, std::string> resolve(const PermissionTables& tables,
                                                 const std::vector<Capability>& capabilities);

  // A name that does not begin with "plugin:" passes (with an empty scope). Otherwise a grant
  // must apply (the page's origin fits and a window pattern matches the label) and no applying
  // denial may exist; the answer is the command's scope.
  std::expected<CommandScope, std::string> check(std::string_view full_command,
                                                 std::string_view label, bool local_page) const;

  // Every full command name that some capability grants, in order.
  std::vector<std::string> granted_commands() const;
  std::vector<GrantInfo> grants(std::string_view full_command) const;
  // Full command names some capability denies.
  std::size_t denied_count() const;
  // Scopes of single commands by number (from 1), and of whole plug-ins by plug-in name.
  const std::map<int, Scope>& command_scopes() const;
  const std::map<std::string, Scope, std::less<>>& global_scopes() const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace shell
