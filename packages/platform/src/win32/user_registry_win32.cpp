// HKEY_CURRENT_USER through the registry functions. The functions answer their error code
// themselves (not through GetLastError).
#include <windows.h>

#include "platform/user_registry.hpp"
#include "win32/win32_util.hpp"

namespace platform::user_registry {

namespace {

// Closes the registry key when the function returns by whatever path. Copying is disabled because
// two owners would close the same key twice.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  // For the open and create calls to fill. Pass it only while the object is empty, since a key
  // already held would be overwritten without being closed.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Key "Software\Demo" with name "Mode" gives "HKEY_CURRENT_USER\Software\Demo\Mode" in quotes; an
// empty name leaves off the last part.
std::string where(std::string_view key, std::string_view name) {
  std::string text = "HKEY_CURRENT_USER\\" + std::string(key);
  if (!name.empty()) text += "\\" + std::string(name);
  return win32::quoted(text);
}

// Callers pass {} as the name when the key itself was the trouble, so the message points at the
// key and not at a value.
Error failed(std::string_view what, std::string_view key, std::string_view name, LONG code) {
  return win32::os_error(std::string(what) + " " + where(key, name), static_cast<DWORD>(code));
}

// Reading takes these codes as "no value" and removal takes them as "already done", so neither
// reports them as errors.
bool absent(LONG code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

// Opens the key or creates it when it is missing, so callers need no separate step before the
// first write.
Result<void> set_text(std::string_view key, std::string_view name, std::string_view value) {
  Key k;
  LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, win32::widen(key).c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(failed("cannot create", key, {}, rc));
  const std::wstring data = win32::widen(value);
  // The size is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
  rc = ::RegSetValueExW(k.get(), win32::widen(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return std::unexpected(failed("cannot write", key, name, rc));
  return {};
}

Result<std::optional<std::string>> get_text(std::string_view key, std::string_view name) {
  Key k;
  LONG rc =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, win32::widen(key).c_str(), 0, KEY_QUERY_VALUE, k.out());
  if (absent(rc)) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return std::unexpected(failed("cannot open", key, {}, rc));
  const std::wstring wname = win32::widen(name);
  // Asks for the size, then reads. Another process may change the value between the two calls, so
  // a read that no longer fits starts over with a fresh size.
  for (;;) {
    DWORD type = 0;
    DWORD bytes = 0;
    rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &bytes);
    if (absent(rc)) return std::optional<std::string>();
    if (rc != ERROR_SUCCESS) return std::unexpected(failed("cannot read", key, name, rc));
    // REG_EXPAND_SZ counts as text, but its %NAME% parts are returned unexpanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return std::unexpected(Error{ErrorKind::invalid_argument,
                                   "cannot read " + where(key, name) + ": not a text value", 0});
    }
    // One spare character also covers an odd byte count. "ab" stored with its terminator reports 6
    // bytes, so 4 characters (8 bytes) are offered; 6 come back, leaving 3 characters, and the
    // loop below strips the terminator to leave 2.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew in between
    if (rc != ERROR_SUCCESS) return std::unexpected(failed("cannot read", key, name, rc));
    data.resize(got / sizeof(wchar_t));
    // The stored text may or may not end with its terminator.
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return std::optional<std::string>(win32::narrow(data));
  }
}

Result<void> remove_value(std::string_view key, std::string_view name) {
  Key k;
  LONG rc =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, win32::widen(key).c_str(), 0, KEY_SET_VALUE, k.out());
  if (absent(rc)) return {};
  if (rc != ERROR_SUCCESS) return std::unexpected(failed("cannot open", key, {}, rc));
  rc = ::RegDeleteValueW(k.get(), win32::widen(name).c_str());
  // The key can exist without the value, which is success here as well.
  if (rc != ERROR_SUCCESS && !absent(rc)) {
    return std::unexpected(failed("cannot remove", key, name, rc));
  }
  return {};
}

// Removing a key that does not exist succeeds, so the call can be repeated.
Result<void> remove_key(std::string_view key) {
  const LONG rc = ::RegDeleteTreeW(HKEY_CURRENT_USER, win32::widen(key).c_str());
  if (rc == ERROR_SUCCESS || absent(rc)) {
    // RegDeleteTree empties the key; the key itself goes with RegDeleteKey.
    const LONG gone = ::RegDeleteKeyW(HKEY_CURRENT_USER, win32::widen(key).c_str());
    if (gone == ERROR_SUCCESS || absent(gone)) return {};
    return std::unexpected(failed("cannot remove", key, {}, gone));
  }
  return std::unexpected(failed("cannot remove", key, {}, rc));
}

}  // namespace platform::user_registry
