// The shell's own permission tables, scopes as the resolver hands them out, and URL scopes.
#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/shell_permissions.hpp"
#include "shell/url_scope.hpp"

namespace shell {
namespace {

// Checks the permission tables built into the shell, the scopes that resolving them produces, and
// the matching of addresses against such scopes. Entries made by this helper, objects with a
// single "url" pattern, feed both the resolver and the address tests. The path runs from a
// capability's permission list through Acl::resolve to numbered command scopes and per-plug-in
// global scopes, which the check then hands out with its answer. The address tests take a scope
// directly and need no resolver.
Json url_entry(std::string pattern) {
  Json entry = Json::object();
  entry.set("url", Json(std::move(pattern)));
  return entry;
}

TEST(ShellPermissionTables, AnAllowAndADenyPerCommandPlusTheOpenersUrls) {
  const auto tables = shell_permission_tables();
  ASSERT_EQ(tables.size(), 18u);  // "core" and the 17 plug-in entries
  std::size_t permissions = 0;
  for (const auto& [name, table] : tables) {
    permissions += table.permissions.size();
    for (const auto& p : table.permissions) {
      // This permission has a scope but no commands, so it must leave the loop here. Its name also
      // starts with "allow-", and the check for exactly one command below would fail on it.
      if (p.identifier == "allow-default-urls") {
        EXPECT_EQ(name, "opener");
        EXPECT_TRUE(p.allow.empty() && p.deny.empty());
        ASSERT_TRUE(p.scope);
        EXPECT_EQ(p.scope->allow, opener_default_urls());
        continue;
      }
      // Every command permission names one command and has its opposite.
      const bool allow = p.identifier.starts_with("allow-");
      // Fatal, because the code below reads element 0 of this list.
      ASSERT_EQ((allow ? p.allow : p.deny).size(), 1u) << name << " " << p.identifier;
      ASSERT_TRUE((allow ? p.deny : p.allow).empty()) << name << " " << p.identifier;
      const auto& command = allow ? p.allow[0] : p.deny[0];
      const auto opposite = allow ? deny_permission(command) : allow_permission(command);
      // The opposite has to be in the same table, as a capability names both through the same
      // entry.
      EXPECT_NE(std::find(table.permissions.begin(), table.permissions.end(), opposite),
                table.permissions.end())
          << name << " " << p.identifier;
    }
  }
  // The odd total fits 202 allow and deny pairs, which make 404, plus the one permission that only
  // carries a scope.
  EXPECT_EQ(permissions, 405u);
  EXPECT_TRUE(tables.at("core").permissions.empty());
  EXPECT_EQ(tables.at("core").default_set.size(), 9u);
  EXPECT_TRUE(tables.at("updater").default_set.empty());
  // A name without a table gives an empty set of permissions, not an error.
  EXPECT_TRUE(shell_plugin_permissions("sim-bridge").empty());
}

// A set naming other entries' sets ("core"), a capability's allow list turned into one scope per
// command, and a scope-only permission turned into its plug-in's global scope.
TEST(ShellPermissionTables, ResolvedScopesAndCrossEntrySets) {
  const Json cloud = url_entry("https://cloud.example/**");
  // The three permissions take different routes: a plain set that leads to other entries, a set
  // with an allow list of its own, and a set that includes a scope-only permission.
  auto acl =
      Acl::resolve(shell_permission_tables(),
                   {{.identifier = "w",
                     .windows = {"main"},
                     .permissions = {"core:default", CapabilityPermission("http:default", {cloud}),
                                     "opener:default"}}});
  ASSERT_TRUE(acl) << acl.error();
  EXPECT_TRUE(acl->check("plugin:app|version", "main", true));
  EXPECT_TRUE(acl->check("plugin:event|listen", "main", true));
  // Not in the window plug-in's default set.
  EXPECT_EQ(acl->check("plugin:window|create", "main", true).error(),
            "Command plugin:window|create not allowed by ACL");

  const auto& scopes = acl->command_scopes();
  // The list given with "http:default" is attached to each of the five commands in that set. The
  // other two permissions add no command scope.
  ASSERT_EQ(scopes.size(), 5u);
  const char* order[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                         "fetch_cancel_body"};
  // Scope numbers start at 1 and follow the order of the commands in the default set, hence the n
  // - 1 for the array: fetch has scope 1 and fetch_cancel_body scope 5.
  for (int n = 1; n <= 5; ++n) {
    const auto name = std::string("plugin:http|") + order[n - 1];
    auto grants = acl->grants(name);
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].scope, n) << name;
    EXPECT_EQ(scopes.at(n).allow, std::vector<Json>{cloud});
    auto checked = acl->check(name, "main", true);
    ASSERT_TRUE(checked) << name;
    EXPECT_EQ(checked->allow, std::vector<Json>{cloud});
  }
  // The cloud pattern must not show up here, or it would apply to the whole http plug-in instead
  // of the commands it was granted with.
  ASSERT_EQ(acl->global_scopes().size(), 1u);
  EXPECT_EQ(acl->global_scopes().at("opener").allow, opener_default_urls());
  auto opener = acl->check("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->allow, opener_default_urls());
  // The grant has no scope number, so the allow list returned by the check above can only come
  // from the plug-in's global scope.
  EXPECT_TRUE(acl->grants("plugin:opener|open_url")[0].scope == std::nullopt);
}

TEST(ShellPermissionTables, PluginTableMustAgreeWithTheGivenOne) {
  // This plug-in declares one permission, while the table given under the same name is the shell's
  // full one. Giving both is accepted only when they agree, as the second build shows.
  Plugin dialog{.name = "dialog", .permissions = {.permissions = {allow_permission("open")}}};
  auto built =
      Builder().permissions("dialog", shell_plugin_permissions("dialog")).plugin(dialog).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "plugin `dialog` declares permissions other than its table's");
  Plugin same{.name = "dialog", .permissions = shell_plugin_permissions("dialog")};
  EXPECT_TRUE(
      Builder().permissions("dialog", shell_plugin_permissions("dialog")).plugin(same).build());
}

struct UrlCase {
  const char* url;
  bool allowed;
};

TEST(UrlScope, OnlyTheListedOriginsOnAnyPath) {
  // The first list allows and the second denies. The denied path lies inside an allowed origin, so
  // an address there matches both lists.
  const CommandScope scope{{url_entry("https://cloud.example/**"),
                            url_entry("http://127.0.0.1:3006/**"), url_entry("mailto:**")},
                           {url_entry("https://cloud.example/private/**")}};
  const UrlCase cases[] = {
      {"https://cloud.example/api/x?y=1#frag", true},
      {"https://cloud.example", true},
      {"HTTPS://Cloud.Example:443/a", true},  // case and the default port do not matter
      {"http://127.0.0.1:3006/", true},
      {"mailto:team@cloud.example", true},
      {"https://cloud.example/private/key", false},  // the deny list wins
      {"https://cloud.example:8443/a", false},       // another port
      {"http://cloud.example/a", false},             // another scheme
      {"http://127.0.0.1:3007/", false},
      {"http://127.0.0.1/", false},
      {"https://cloud.example.evil.test/", false},
      {"https://cloud.example@evil.test/", false},  // user information hides the real host
      {"https://evil.test\\@cloud.example/", false},
      {"https://evil.test/https://cloud.example/", false},
      {"https://cloud.example%2f@evil.test/", false},
      {"https://cloud.example /a", false},
      {"https://cloud.example:99999/", false},
      {"tel:123", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(scope, c.url), c.allowed) << c.url;
  // An empty allow list admits nothing; it does not mean that there is no restriction.
  EXPECT_FALSE(url_in_scope(CommandScope{}, "https://cloud.example/"));
}

TEST(UrlScope, StarStopsAtSlashDoubleStarDoesNot) {
  // Each single star covers one piece between slashes, "a" and then "x". In the next line the last
  // star would have to cover "x/y" and fails at the slash.
  EXPECT_TRUE(url_pattern_matches("https://*.example/*", "https://a.example/x"));
  EXPECT_FALSE(url_pattern_matches("https://*.example/*", "https://a.example/x/y"));
  // The double star applies only to the path. The star in the host still cannot cross a slash, so
  // "a/b" is not taken for a host name.
  EXPECT_FALSE(url_pattern_matches("https://*.example/**", "https://a/b.example/x"));
  EXPECT_TRUE(url_pattern_matches("https://a.example/**", "https://a.example/x/y"));
  // A long address is walked without recursion per character.
  EXPECT_TRUE(url_pattern_matches("https://a.example/**",
                                  "https://a.example/" + std::string(1 << 20, 'x')));
}

}  // namespace
}  // namespace shell
