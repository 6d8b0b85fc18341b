// The desktop plug-ins' parts that need no display: the open pattern, the XDG entries, the
// key-value store and the inert updater.
#include <gtest/gtest.h>

#include <fstream>
#include <shell/builder.hpp>
#include <shell/gtk/autostart.hpp>
#include <shell/gtk/deep_link.hpp>
#include <shell/gtk/key_value_store.hpp>
#include <shell/gtk/opener.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/headless.hpp>

#include "desktop_kit.hpp"

namespace shell::gtk {
namespace {

// Besides the scheme, the pattern looks at what follows it for web links: a host is required,
// while a port and plain http are accepted.
TEST(ShellOpenPattern, AllowsMailTelephoneAndWebLinksOnly) {
  EXPECT_TRUE(shell_open_allowed("https://pacefold.io/account"));
  EXPECT_TRUE(shell_open_allowed("http://localhost:3006/x"));
  EXPECT_TRUE(shell_open_allowed("mailto:team@pacefold.io"));
  EXPECT_TRUE(shell_open_allowed("tel:0123"));
  EXPECT_FALSE(shell_open_allowed("file:///etc/passwd"));
  EXPECT_FALSE(shell_open_allowed("javascript:alert(1)"));
  // An accepted scheme is not enough: here nothing follows it, and in the next case the host is
  // empty before the slash.
  EXPECT_FALSE(shell_open_allowed("https://"));
  EXPECT_FALSE(shell_open_allowed("https:///x"));
  EXPECT_FALSE(shell_open_allowed("/usr/bin/xterm"));
  EXPECT_FALSE(shell_open_allowed("pacefold://auth/callback"));
}

TEST(Autostart, WritesAQuotedEntryWithMinimizedAndRemovesIt) {
  testing::PrivateHome home;
  // Has to come before any autostart call, because the entry's location is resolved under this
  // private home; the path check below relies on it.
  home.apply();
  AutostartEntry entry;
  // The space in the path is deliberate, since it forces the program to be quoted in the Exec
  // line.
  entry.program = "/opt/Pace fold/pacefold";
  EXPECT_FALSE(autostart_enabled(entry));
  ASSERT_TRUE(enable_autostart(entry));
  EXPECT_EQ(autostart_file(entry), home.root() / "config" / "autostart" / "pacefold.desktop");
  const std::string text = testing::read_text(autostart_file(entry));
  // Matched up to the newline, so nothing may follow the flag. The quotes enclose the program
  // alone; with the flag inside them it would become part of the file name.
  EXPECT_NE(text.find("Exec=\"/opt/Pace fold/pacefold\" --minimized\n"), std::string::npos) << text;
  EXPECT_TRUE(autostart_enabled(entry));
  ASSERT_TRUE(disable_autostart(entry));
  EXPECT_FALSE(autostart_enabled(entry));
  EXPECT_TRUE(disable_autostart(entry));  // absent is fine
}

TEST(DesktopExecQuote, EscapesWhatTheFormatReserves) {
  // A path without reserved characters stays unquoted.
  EXPECT_EQ(desktop_exec_quote("/usr/bin/pacefold"), "/usr/bin/pacefold");
  EXPECT_EQ(desktop_exec_quote("a b"), "\"a b\"");
  // The result holds two backslashes before the dollar sign: quoting an Exec argument adds one,
  // and the desktop file's general string escaping doubles it.
  EXPECT_EQ(desktop_exec_quote("a$b"), "\"a\\\\$b\"");
  // A percent sign starts a field code in Exec lines, so a literal one is doubled.
  EXPECT_EQ(desktop_exec_quote("50%"), "\"50%%\"");
}

TEST(SchemeHandler, RegistersTheSchemeAsMimeType) {
  testing::PrivateHome home;
  home.apply();
  SchemeHandlerEntry entry;
  entry.program = "/usr/bin/pacefold";
  ASSERT_TRUE(register_scheme_handler(entry));
  const auto file = home.root() / "data" / "applications" / "io.pacefold.desktop";
  EXPECT_EQ(scheme_handler_file(entry), file);
  const std::string text = testing::read_text(file);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/pacefold;\n"), std::string::npos) << text;
  // The launcher replaces %u with the link being opened. It has to be added after quoting, since
  // desktop_exec_quote would turn it into %%u.
  EXPECT_NE(text.find("Exec=/usr/bin/pacefold %u\n"), std::string::npos) << text;
}

TEST(KeyValueStore, KeepsValuesAcrossOpensAndRefusesDamagedFiles) {
  // Not applied to the environment here, as the store is opened by its full path.
  testing::PrivateHome home;
  const auto file = home.root() / "settings.json";
  {
    // The scope ends the first store before the file is opened again, so what the second one sees
    // must have come from disk.
    auto store = KeyValueStore::open(file);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->set("theme", Json(std::string("dark"))));
    ASSERT_TRUE(store->set("volume", Json(3)));
    EXPECT_EQ(store->size(), 2u);
    // Two answers in one: the outer result says whether the operation worked, the inner bool
    // whether the key was there.
    auto erased = store->erase("volume");
    ASSERT_TRUE(erased);
    EXPECT_TRUE(*erased);
  }
  auto again = KeyValueStore::open(file);
  ASSERT_TRUE(again);
  // The erase must have reached the file too, or "volume" would be back.
  EXPECT_EQ(again->keys(), std::vector<std::string>{"theme"});
  EXPECT_EQ(again->get("theme"), Json(std::string("dark")));
  // No temporary file is left behind by the atomic writes.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.root()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk before
  // the open. Damage is reported as an error; treating it as an empty store would let the next
  // set() replace the user's settings.
  std::ofstream(file) << "{\"theme\":";
  EXPECT_FALSE(KeyValueStore::open(file));
  // Names come from the page, so one that climbs out of the store folder or starts with a dot is
  // refused.
  EXPECT_FALSE(valid_store_name("../x"));
  EXPECT_FALSE(valid_store_name(".hidden"));
  EXPECT_TRUE(valid_store_name("settings.json"));
}

TEST(DesktopPlugins, GrantedThroughTheWindowsCapabilityAndUpdaterRefuses) {
  testing::PrivateHome home;
  home.apply();
  auto engine = std::make_shared<HeadlessEngine>();
  DesktopPluginOptions options;
  options.store_folder = home.root() / "store";
  Builder builder;
  for (auto& plugin : desktop_plugins(options)) builder.plugin(std::move(plugin));
  WindowConfig main;
  main.label = "main";
  // The capability is matched by window label: "main" here has to equal the label of the window
  // and of the caller in the calls below.
  auto app = builder.engine(engine)
                 .window(main)
                 .capability({.identifier = "app-windows",
                              .windows = {"main"},
                              .permissions = desktop_window_permissions()})
                 .build();
  ASSERT_TRUE(app) << app.error();
  (void)app->handle().create_window(main);
  const auto h = app->handle();

  Json args = Json::object();
  args.set("path", Json(std::string("settings.json")));
  args.set("key", Json(std::string("k")));
  args.set("value", Json(1));
  EXPECT_TRUE(invoke_and_wait(h, "main", "plugin:store|set", args));
  // The same arguments serve both calls, so get has to tolerate the "value" member it has no use
  // for.
  auto got = invoke_and_wait(h, "main", "plugin:store|get", args);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json(1));
  // The page's relative name ended up under the configured store folder.
  EXPECT_TRUE(std::filesystem::exists(home.root() / "store" / "settings.json"));

  Json bad = Json::object();
  bad.set("path", Json(std::string("../escape")));
  auto refused = invoke_and_wait(h, "main", "plugin:store|keys", bad);
  ASSERT_FALSE(refused);

  // Outside the opener's default URLs; the second passes the desktop's own pattern but names
  // another host behind user information.
  for (const char* target : {"file:///etc/passwd", "https://pacefold.io@evil.test/"}) {
    Json url = Json::object();
    url.set("url", Json(std::string(target)));
    auto opened = invoke_and_wait(h, "main", "plugin:opener|open_url", url);
    ASSERT_FALSE(opened) << target;
    EXPECT_EQ(rejection_text(opened.error()), std::string("Not allowed to open url ") + target);
  }

  // The refusal comes from the permission check, ahead of the plug-in's own code: the granted
  // permissions leave this command out, and dialog|save as well.
  auto update = invoke_and_wait(h, "main", "plugin:updater|check");
  ASSERT_FALSE(update);
  EXPECT_EQ(rejection_text(update.error()), "Command plugin:updater|check not allowed by ACL");
  auto save = invoke_and_wait(h, "main", "plugin:dialog|save");
  ASSERT_FALSE(save);
  EXPECT_EQ(rejection_text(save.error()), "Command plugin:dialog|save not allowed by ACL");
  // Checks that the call was let through, not that autostart is on; no entry was written in this
  // home. With the refusals above it shows that access is decided per command.
  EXPECT_TRUE(invoke_and_wait(h, "main", "plugin:autostart|is_enabled"));
  app->shutdown();
}

}  // namespace
}  // namespace shell::gtk
