// Per-window command permissions. Plug-ins declare permissions ("allow-<command>" /
// "deny-<command>", "_" written as "-") and sets of them; capabilities grant permissions to
// windows by label pattern; the resolved table is checked on every "plugin:" call.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Permission {
  std::string identifier{};
  std::vector<std::string> allow{};  // commands this permission allows
  std::vector<std::string> deny{};   // commands this permission denies
};

// "allow-" / "deny-" followed by the command with every "_" replaced by "-", for one command.
Permission allow_permission(std::string_view command);
Permission deny_permission(std::string_view command);

struct PermissionSet {
  std::string identifier{};
  // Permission identifiers of the same plug-in, or other sets of it.
  std::vector<std::string> members{};
};

// A plug-in's permission table. The set "default" is what "<plugin>:default" grants.
struct PluginPermissions {
  std::vector<Permission> permissions{};
  std::vector<PermissionSet> sets{};
  std::vector<std::string> default_set{};
};

struct Capability {
  std::string identifier{};
  // Window label patterns ("main", "viewer", "viewer-*").
  std::vector<std::string> windows{};
  // "<plugin>:<permission or set>", e.g. "sim-bridge:default", "dialog:allow-open".
  std::vector<std::string> permissions{};
  // Applies to the application's own pages only; false also admits remote pages.
  bool local_only = true;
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
  static std::expected<Acl, std::string> resolve(
      const std::map<std::string, PluginPermissions, std::less<>>& tables,
      const std::vector<Capability>& capabilities);

  // A name that does not begin with "plugin:" passes. Otherwise a grant must apply (the page's
  // origin fits and a window pattern matches the label) and no applying denial may exist.
  std::expected<void, std::string> check(std::string_view full_command, std::string_view label,
                                         bool local_page) const;

  // Every full command name that some capability grants, in order.
  std::vector<std::string> granted_commands() const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace shell
