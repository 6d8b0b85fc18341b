#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "shell/window.hpp"

namespace shell {

namespace {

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
  std::vector<std::string> windows;
  bool local_only = true;

  bool applies(std::string_view label, bool local_page) const {
    if (local_only && !local_page) return false;
    return std::any_of(windows.begin(), windows.end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
  }
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

}  // namespace

Permission allow_permission(std::string_view command) {
  return Permission{"allow-" + dashed(command), {std::string(command)}, {}};
}

Permission deny_permission(std::string_view command) {
  return Permission{"deny-" + dashed(command), {}, {std::string(command)}};
}

std::string not_allowed_text(std::string_view full_command) {
  return fmt::format("Command {} not allowed by ACL", full_command);
}

struct Acl::Table {
  GrantMap allowed;
  GrantMap denied;
  std::vector<std::string> order;  // granted names in the order they were first granted
};

Acl::Acl() : table_(std::make_unique<Table>()) {}
Acl::~Acl() = default;
Acl::Acl(Acl&&) noexcept = default;
Acl& Acl::operator=(Acl&&) noexcept = default;
Acl::Acl(const Acl& other) : table_(std::make_unique<Table>(*other.table_)) {}
Acl& Acl::operator=(const Acl& other) {
  if (this != &other) table_ = std::make_unique<Table>(*other.table_);
  return *this;
}

namespace {

struct Resolver {
  const std::map<std::string, PluginPermissions, std::less<>>& tables;
  const Capability* capability = nullptr;

  // Collects the permissions named by `id` (a permission, a set, or "default"), expanding sets.
  std::expected<void, std::string> expand(const std::string& plugin, const PluginPermissions& t,
                                          std::string_view id, std::vector<std::string>& stack,
                                          std::vector<const Permission*>& out) const {
    auto permission = std::find_if(t.permissions.begin(), t.permissions.end(),
                                   [&](const Permission& p) { return p.identifier == id; });
    if (permission != t.permissions.end()) {
      out.push_back(&*permission);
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
    if (std::find(stack.begin(), stack.end(), id) != stack.end()) {
      return std::unexpected(fmt::format("permission set `{}:{}` contains itself", plugin, id));
    }
    stack.emplace_back(id);
    for (const auto& member : *members) {
      if (auto r = expand(plugin, t, member, stack, out); !r) return r;
    }
    stack.pop_back();
    return {};
  }
};

}  // namespace

std::expected<Acl, std::string> Acl::resolve(
    const std::map<std::string, PluginPermissions, std::less<>>& tables,
    const std::vector<Capability>& capabilities) {
  Acl acl;
  auto& table = *acl.table_;
  std::set<std::string, std::less<>> seen;
  for (const auto& capability : capabilities) {
    if (capability.windows.empty()) {
      return std::unexpected(fmt::format("capability `{}` names no window", capability.identifier));
    }
    Resolver resolver{tables, &capability};
    Grant grant{capability.windows, capability.local_only};
    for (const auto& entry : capability.permissions) {
      // Plug-in names may contain ":" themselves ("core:window"): the permission is the part
      // after the last one.
      auto colon = entry.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
        return std::unexpected(fmt::format("invalid permission `{}` in capability `{}`", entry,
                                           capability.identifier));
      }
      std::string plugin = entry.substr(0, colon);
      auto found = tables.find(plugin);
      if (found == tables.end()) {
        return std::unexpected(
            fmt::format("unknown plugin `{}` in capability `{}`", plugin, capability.identifier));
      }
      std::vector<std::string> stack;
      std::vector<const Permission*> permissions;
      if (auto r = resolver.expand(plugin, found->second, std::string_view(entry).substr(colon + 1),
                                   stack, permissions);
          !r) {
        return std::unexpected(r.error());
      }
      for (const Permission* permission : permissions) {
        auto full = [&](const std::string& command) {
          return fmt::format("plugin:{}|{}", route_name(plugin), command);
        };
        for (const auto& command : permission->allow) {
          auto name = full(command);
          table.allowed[name].push_back(grant);
          if (seen.insert(name).second) table.order.push_back(name);
        }
        for (const auto& command : permission->deny) table.denied[full(command)].push_back(grant);
      }
    }
  }
  return acl;
}

std::expected<void, std::string> Acl::check(std::string_view full_command, std::string_view label,
                                            bool local_page) const {
  if (!full_command.starts_with("plugin:")) return {};
  auto applies = [&](const GrantMap& map) {
    auto found = map.find(full_command);
    if (found == map.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const Grant& g) { return g.applies(label, local_page); });
  };
  // A denial wins over any grant.
  if (applies(table_->denied) || !applies(table_->allowed)) {
    return std::unexpected(not_allowed_text(full_command));
  }
  return {};
}

std::vector<std::string> Acl::granted_commands() const { return table_->order; }

}  // namespace shell
