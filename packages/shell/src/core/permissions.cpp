/*
 * Decides which plug-in commands a window may call, and with which scope. Acl::resolve() walks the
 * capabilities, lets Resolver expand permission names and sets into single permissions, and stores
 * grants and denials under full names such as "plugin:window|show". check() then needs only that
 * table: it looks for a matching denial, then for matching grants, and merges their scope lists.
 * Any error while resolving ends it with a message, so no partly built Acl is returned.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "shell/window.hpp"

namespace shell {

namespace {

// Turns "read_file" into "read-file", the form used in permission identifiers.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "core:window" is reached as "plugin:window|…".
std::string_view route_name(std::string_view plugin) {
  constexpr std::string_view core = "core:";
  if (plugin.starts_with(core)) plugin.remove_prefix(core.size());
  return plugin;
}

struct Grant {
  // Shared by the grants of one capability, so the pattern list is not copied per command.
  std::shared_ptr<const std::vector<std::string>> windows;
  bool local_only = true;
  // Key into Table::command_scopes; empty when the grant brings no lists of its own.
  std::optional<int> scope;

  bool applies(std::string_view label, bool local_page) const {
    // Page origin is tested first: a local-only grant never applies to another page, whatever its
    // label.
    if (local_only && !local_page) return false;
    return std::any_of(windows->begin(), windows->end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
  }
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

}  // namespace

// For "read_file" this gives the identifier "allow-read-file", while the command inside keeps its
// underscore.
Permission allow_permission(std::string_view command) {
  return Permission{"allow-" + dashed(command), {std::string(command)}, {}};
}

Permission deny_permission(std::string_view command) {
  return Permission{"deny-" + dashed(command), {}, {std::string(command)}};
}

std::string not_allowed_text(std::string_view full_command) {
  return fmt::format("Command {} not allowed by ACL", full_command);
}

// Both grant maps are keyed by the full routed name, so check() can look up a command as it
// arrives.
struct Acl::Table {
  GrantMap allowed;
  GrantMap denied;
  std::vector<std::string> order;  // granted names in the order they were first granted
  std::map<int, Scope> command_scopes;
  // By the name commands are routed with ("opener", "window").
  std::map<std::string, Scope, std::less<>> global_scopes;
};

Acl::Acl() : table_(std::make_unique<Table>()) {}
Acl::~Acl() = default;
// Moving leaves the source without a table, so afterwards it may only be assigned to or destroyed.
Acl::Acl(Acl&&) noexcept = default;
Acl& Acl::operator=(Acl&&) noexcept = default;
// Copies the table, so the two objects can change apart; only the constant window lists stay
// shared.
Acl::Acl(const Acl& other) : table_(std::make_unique<Table>(*other.table_)) {}
Acl& Acl::operator=(const Acl& other) {
  if (this != &other) table_ = std::make_unique<Table>(*other.table_);
  return *this;
}

namespace {

// A permission found while expanding, with the plug-in entry it belongs to.
struct Found {
  std::string plugin;
  // Points into the caller's PermissionTables, which must stay alive and unchanged while the
  // result is used.
  const Permission* permission;
};

// Holds references to the tables and the capability; the capability serves only to name the source
// in error messages.
struct Resolver {
  const PermissionTables& tables;
  const Capability* capability = nullptr;

  // Collects the permissions named by `id` (a permission, a set, or "default") of `plugin`,
  // expanding sets, also across entries.
  std::expected<void, std::string> expand(const std::string& plugin, std::string_view id,
                                          std::vector<std::string>& stack,
                                          std::vector<Found>& out) const {
    auto entry = tables.find(plugin);
    if (entry == tables.end()) {
      return std::unexpected(
          fmt::format("unknown plugin `{}` in capability `{}`", plugin, capability->identifier));
    }
    const PluginPermissions& t = entry->second;
    // A single permission wins over a set of the same name, and a set called "default" wins over
    // default_set.
    auto permission = std::find_if(t.permissions.begin(), t.permissions.end(),
                                   [&](const Permission& p) { return p.identifier == id; });
    if (permission != t.permissions.end()) {
      out.push_back({plugin, &*permission});
      return {};
    }
    const std::vector<std::string>* members = nullptr;
    auto set = std::find_if(t.sets.begin(), t.sets.end(),
                            [&](const PermissionSet& s) { return s.identifier == id; });
    if (set != t.sets.end()) {
      members = &set->members;
    } else if (id == "default") {
      members = &t.default_set;
    } else {
      return std::unexpected(fmt::format("unknown permission `{}:{}` in capability `{}`", plugin,
                                         id, capability->identifier));
    }
    std::string key = fmt::format("{}:{}", plugin, id);
    // `stack` holds the sets now being expanded, not all those seen. A set that leads back to
    // itself is an error, while one reached twice by separate paths is fine and is expanded twice.
    if (std::find(stack.begin(), stack.end(), key) != stack.end()) {
      return std::unexpected(fmt::format("permission set `{}` contains itself", key));
    }
    stack.push_back(key);
    for (const auto& member : *members) {
      // A member without a colon belongs to the current plug-in. Otherwise the last colon splits
      // it: "core:window:allow-show" is "allow-show" of "core:window".
      auto colon = member.rfind(':');
      auto r = colon == std::string::npos
                   ? expand(plugin, member, stack, out)
                   : expand(member.substr(0, colon), std::string_view(member).substr(colon + 1),
                            stack, out);
      if (!r) return r;
    }
    // Skipped on errors, which is fine because the caller gives up the stack then.
    stack.pop_back();
    return {};
  }
};

void add_lists(Scope& into, const Scope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

std::expected<Acl, std::string> Acl::resolve(const PermissionTables& tables,
                                             const std::vector<Capability>& capabilities) {
  Acl acl;
  auto& table = *acl.table_;
  std::set<std::string, std::less<>> seen;
  // Numbers run across all capabilities, so a scope key is unique within the Acl.
  int next_scope = 1;
  for (const auto& capability : capabilities) {
    if (capability.windows.empty()) {
      return std::unexpected(fmt::format("capability `{}` names no window", capability.identifier));
    }
    Resolver resolver{tables, &capability};
    auto windows = std::make_shared<const std::vector<std::string>>(capability.windows);
    for (const auto& entry : capability.permissions) {
      const std::string& id = entry.identifier;
      // Plug-in names may contain ":" themselves ("core:window"): the permission is the part
      // after the last one.
      auto colon = id.rfind(':');
      // Both sides of the colon must be non-empty: "window", ":show" and "window:" are all
      // rejected.
      if (colon == std::string::npos || colon == 0 || colon + 1 == id.size()) {
        return std::unexpected(
            fmt::format("invalid permission `{}` in capability `{}`", id, capability.identifier));
      }
      std::vector<std::string> stack;
      std::vector<Found> permissions;
      if (auto r = resolver.expand(id.substr(0, colon), std::string_view(id).substr(colon + 1),
                                   stack, permissions);
          !r) {
        return std::unexpected(r.error());
      }
      for (const auto& [plugin, permission] : permissions) {
        const std::string route(route_name(plugin));
        auto full = [&](const std::string& command) {
          return fmt::format("plugin:{}|{}", route, command);
        };
        // A permission that names no command but has a scope feeds the plug-in's global lists,
        // which check() adds to the plug-in's granted commands.
        if (permission->allow.empty() && permission->deny.empty() && permission->scope) {
          add_lists(table.global_scopes[route], *permission->scope);
        }
        for (const auto& command : permission->allow) {
          Grant grant{windows, capability.local_only, std::nullopt};
          if (!entry.allow.empty() || permission->scope) {
            // The entry's own allow list comes first, then the lists of the permission.
            Scope scope{entry.allow, {}};
            if (permission->scope) add_lists(scope, *permission->scope);
            // Each allowed command gets its own number: a scoped permission with two commands,
            // resolved first, yields keys 1 and 2 with equal lists.
            grant.scope = next_scope;
            table.command_scopes.emplace(next_scope++, std::move(scope));
          }
          auto name = full(command);
          table.allowed[name].push_back(std::move(grant));
          // A command granted several times gathers several grants but is listed once in `order`.
          if (seen.insert(name).second) table.order.push_back(name);
        }
        for (const auto& command : permission->deny) {
          // A denial carries the windows and page limit of its capability, so it blocks only where
          // that capability applies.
          table.denied[full(command)].push_back(Grant{windows, capability.local_only, {}});
        }
      }
    }
  }
  return acl;
}

std::expected<CommandScope, std::string> Acl::check(std::string_view full_command,
                                                    std::string_view label, bool local_page) const {
  constexpr std::string_view prefix = "plugin:";
  // Commands without the "plugin:" prefix are not governed by the table and pass with an empty
  // scope.
  if (!full_command.starts_with(prefix)) return CommandScope{};
  auto refused = [&] { return std::unexpected(not_allowed_text(full_command)); };
  // A denial wins over any grant.
  if (auto denied = table_->denied.find(full_command); denied != table_->denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant.applies(label, local_page)) return refused();
    }
  }
  auto found = table_->allowed.find(full_command);
  if (found == table_->allowed.end()) return refused();
  CommandScope scope;
  bool granted = false;
  for (const auto& grant : found->second) {
    // Grants for other windows or pages add nothing, neither permission nor lists.
    if (!grant.applies(label, local_page)) continue;
    granted = true;
    if (grant.scope) {
      const Scope& lists = table_->command_scopes.at(*grant.scope);
      scope.allow.insert(scope.allow.end(), lists.allow.begin(), lists.allow.end());
      scope.deny.insert(scope.deny.end(), lists.deny.begin(), lists.deny.end());
    }
  }
  // The command is known, but no grant fits this window and page.
  if (!granted) return refused();
  auto rest = full_command.substr(prefix.size());
  // From "plugin:window|show" the prefix is cut off and "window" remains, the same route name that
  // resolve() used as key.
  auto plugin = rest.substr(0, rest.find('|'));
  if (auto global = table_->global_scopes.find(plugin); global != table_->global_scopes.end()) {
    scope.allow.insert(scope.allow.end(), global->second.allow.begin(), global->second.allow.end());
    scope.deny.insert(scope.deny.end(), global->second.deny.begin(), global->second.deny.end());
  }
  return scope;
}

// Lists what was granted, in first-grant order, even if a denial also exists for the command.
std::vector<std::string> Acl::granted_commands() const { return table_->order; }

// Gives an empty list for a command without grants; denials are not reflected here.
std::vector<GrantInfo> Acl::grants(std::string_view full_command) const {
  std::vector<GrantInfo> out;
  if (auto found = table_->allowed.find(full_command); found != table_->allowed.end()) {
    for (const auto& g : found->second) out.push_back({*g.windows, g.local_only, g.scope});
  }
  return out;
}

// Counts distinct denied commands, not the single denials behind them.
std::size_t Acl::denied_count() const { return table_->denied.size(); }

const std::map<int, Scope>& Acl::command_scopes() const { return table_->command_scopes; }

const std::map<std::string, Scope, std::less<>>& Acl::global_scopes() const {
  return table_->global_scopes;
}

}  // namespace shell
