// Launch at login and the link scheme in the current user's registry, read back through the
// registry, and the warnings when a key refuses the write. Each test works below a key of its
// own, removed afterwards.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: these need its types.
#include <sddl.h>
#include <shellapi.h>

#include <functional>
#include <optional>
#include <pacefold/lib/backend.hpp>
#include <pacefold/lib/services.hpp>
#include <platform/process.hpp>
#include <platform/user_registry.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <support/log.hpp>

namespace pacefold {
namespace {

namespace reg = platform::user_registry;

std::wstring wide(std::string_view s) {
  return std::wstring(s.begin(), s.end());  // the keys here are ASCII
}

// A scratch tree below HKEY_CURRENT_USER, with the conventional places mirrored inside it.
class ScratchKeys {
 public:
  ScratchKeys()
      : base_("Software\\PacefoldTests\\registration_" + std::to_string(platform::current_pid()) +
              "_" + std::to_string(++count_)) {
    where.run_key = base_ + "\\Run";
    where.classes_key = base_ + "\\Classes";
  }
  ~ScratchKeys() {
    for (HKEY key : locked_) {
      // The handle was opened before the lock with every right: it can hand the key back.
      PSECURITY_DESCRIPTOR open = nullptr;
      if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KA;;;WD)", SDDL_REVISION_1,
                                                                 &open, nullptr)) {
        ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, open);
        ::LocalFree(open);
      }
      ::RegCloseKey(key);
    }
    (void)reg::remove_key(base_);
  }
  // Makes `key` (created when missing) readable only, as an administrator's policy would.
  void make_read_only(const std::string& key) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &h, nullptr),
              ERROR_SUCCESS);
    locked_.push_back(h);
    PSECURITY_DESCRIPTOR read_only = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &read_only, nullptr));
    const LONG rc = ::RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, read_only);
    ::LocalFree(read_only);
    ASSERT_EQ(rc, ERROR_SUCCESS);
  }
  std::string under(std::string_view part) const { return base_ + "\\" + std::string(part); }
  Win32Registration where;

 private:
  static inline int count_ = 0;
  std::string base_;
  std::vector<HKEY> locked_;
};

// The application's services over the given registration, on the headless engine.
struct RegistrationApp {
  explicit RegistrationApp(const Win32Registration& where) {
    shell::Builder b;
    b.engine(std::make_shared<shell::HeadlessEngine>());
    b.manage<DesktopServices>(
        DesktopServices{win32_launch_at_login(where), win32_deep_links(where), {"pacefold"}});
    app.emplace(std::move(*b.build()));
  }
  ~RegistrationApp() { app->shutdown(); }
  shell::AppHandle handle() const { return app->handle(); }
  std::optional<shell::App> app;
};

std::string this_program_quoted() {
  const std::u8string utf8 = platform::current_executable()->u8string();
  return "\"" + std::string(utf8.begin(), utf8.end()) + "\"";
}

std::string text_at(const std::string& key, const std::string& name) {
  auto value = reg::get_text(key, name);
  EXPECT_TRUE(value) << value.error().text;
  return value && *value ? **value : "<absent>";
}

TEST(Win32LaunchAtLogin, TheRunValueStartsThisProgramMinimizedUntilDisabled) {
  ScratchKeys keys;
  RegistrationApp app(keys.where);
  support::log::Capture capture;
  apply_autostart(app.handle(), true);
  EXPECT_EQ(text_at(keys.where.run_key, "Pacefold"), this_program_quoted() + " --minimized");
  apply_autostart(app.handle(), true);  // asked again whatever the present state
  EXPECT_EQ(text_at(keys.where.run_key, "Pacefold"), this_program_quoted() + " --minimized");
  apply_autostart(app.handle(), false);
  EXPECT_EQ(text_at(keys.where.run_key, "Pacefold"), "<absent>");
  apply_autostart(app.handle(), false);  // nothing registered: still no warning
  for (const auto& record : capture.records()) ADD_FAILURE() << record.message;
}

TEST(Win32DeepLinks, TheSchemeKeyOpensLinksWithThisProgram) {
  ScratchKeys keys;
  RegistrationApp app(keys.where);
  support::log::Capture capture;
  register_deep_link_schemes(app.handle());
  const std::string scheme = keys.where.classes_key + "\\pacefold";
  EXPECT_EQ(text_at(scheme, ""), "URL:Pacefold");
  EXPECT_EQ(text_at(scheme, "URL Protocol"), "");
  EXPECT_EQ(text_at(scheme + "\\shell\\open\\command", ""), this_program_quoted() + " \"%1\"");
  for (const auto& record : capture.records()) ADD_FAILURE() << record.message;
}

// A key the user may not write: each request fails, is logged with its text, and nothing is
// reported as done.
TEST(Win32Registration, AKeyThatRefusesTheWriteIsLoggedAsAWarning) {
  struct Case {
    std::string locked;  // below the scratch tree
    std::function<void(const shell::AppHandle&)> request;
    std::string target;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"Run", [](const auto& app) { apply_autostart(app, true); }, "pacefold_lib::preferences",
       "Failed to enable autostart: cannot create"},
      {"Run", [](const auto& app) { apply_autostart(app, false); }, "pacefold_lib::preferences",
       "Failed to disable autostart: cannot open"},
      {"Classes\\pacefold", [](const auto& app) { register_deep_link_schemes(app); },
       "pacefold_lib", "Failed to register deep link scheme: cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    ScratchKeys keys;
    const std::string locked = keys.under(c.locked);
    if (c.locked == "Run") {
      // A value to be removed, so that the disable request has something to refuse.
      ASSERT_TRUE(reg::set_text(keys.where.run_key, "Pacefold", "old"));
    }
    keys.make_read_only(locked);
    RegistrationApp app(keys.where);
    support::log::Capture capture;
    c.request(app.handle());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    EXPECT_EQ(record.level, support::log::Level::Warn);
    EXPECT_EQ(record.target, c.target);
    EXPECT_TRUE(record.message.starts_with(c.warning)) << record.message;
    EXPECT_NE(record.message.find(locked), std::string::npos) << record.message;
    EXPECT_NE(record.message.find("(os error 5)"), std::string::npos) << record.message;
  }
}

// The launch arguments read back by Windows' own command-line parser as they were written.
TEST(Win32CommandLine, ArgumentsComeBackWhole) {
  const std::vector<std::string> args = {"--minimized", "two words", "tab\there", "say \"hi\"",
                                         "C:\\dir\\",   "a\\\\b",    "end\\\"q",  ""};
  std::string line = "\"C:\\Program Files\\Pacefold\\pacefold.exe\"";
  for (const auto& arg : args) line += " " + win32_command_arg(arg);
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(wide(line).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << line;
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\Pacefold\\pacefold.exe");
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(std::wstring(argv[i + 1]), wide(args[i])) << line;
  }
  ::LocalFree(argv);
}

}  // namespace
}  // namespace pacefold
