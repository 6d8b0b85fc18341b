// The notification-area icon. Its thread registers a window class, makes a hidden window that
// Shell_NotifyIconW sends the icon's mouse messages to, and pumps that window's messages until
// the tray is dropped. Changes from other threads are stored under a lock and applied on that
// thread. When Explorer restarts it broadcasts "TaskbarCreated"; the icon is then added again.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/win32/tray.hpp"

namespace shell::win32 {

namespace {

constexpr const wchar_t* kTrayWindowClass = L"PacefoldTrayWindow";
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kApplyMessage = WM_APP + 2;
constexpr UINT kIconUid = 1;
// Entry i gets the id 1000 + i, so the 0 that TrackPopupMenu returns for a dismissed menu is never
// taken for an entry.
constexpr UINT kFirstCommand = 1000;

// The first conversion call only measures and the second writes. Empty input returns early because
// MultiByteToWideChar fails on a length of 0; if measuring fails, the result is an empty string.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string system_text(DWORD code) {
  return "the notification area refused the icon (os error " + std::to_string(code) + ")";
}

// An icon from RGBA rows: a 32-bit top-down DIB with its alpha, and an empty mask.
HICON icon_from_rgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  // A 16 by 16 icon needs 16 * 16 * 4 = 1024 bytes. With fewer, the copy loop would read past the
  // end, so the stock application icon is used instead.
  if (width <= 0 || height <= 0 ||
      rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return ::LoadIconW(nullptr, IDI_APPLICATION);
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = width;
  // The negative height puts row 0 at the top, so pixels are copied in order without flipping
  // rows.
  header.bV5Height = -height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return ::LoadIconW(nullptr, IDI_APPLICATION);
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
       ++i) {
    // The masks above place blue in the lowest byte, so red and blue trade places: RGBA 10, 20,
    // 30, 255 is stored as 30, 20, 10, 255.
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  HBITMAP mask = ::CreateBitmap(width, height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps, so they are deleted below whether or not it succeeds.
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon != nullptr ? icon : ::LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

// The thread in run() creates, uses and destroys the window and icon. Other threads only touch the
// spec under the lock and post messages.
struct Tray::Impl {
  TraySpec spec;
  std::thread thread;
  DWORD thread_id = 0;
  HWND window = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;

  std::mutex m;  // guards `spec` texts and `menu` between threads
  std::condition_variable started_cv;
  bool started = false;
  // Stays empty when the icon was added; create() tells success from failure by this.
  std::string failure;

  // The window and kIconUid together identify the icon in each call. This takes `m`, which is not
  // recursive, so callers must not hold it.
  NOTIFYICONDATAW icon_data(UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconUid;
    data.uFlags = flags;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon;
    std::lock_guard lock(m);
    const std::wstring tip = widen(spec.tooltip);
    // One element is kept back for the terminator, which the zeroed struct already supplies;
    // longer tooltips are cut.
    const std::size_t room = sizeof data.szTip / sizeof data.szTip[0] - 1;
    std::wmemcpy(data.szTip, tip.data(), std::min(tip.size(), room));
    return data;
  }

  bool add_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    return ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }

  // The lock is held while the entries are read, but not while the menu is open or the callback
  // runs. Other threads can change texts meanwhile, and a callback may itself call set_item_text()
  // without deadlock.
  void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    {
      std::lock_guard lock(m);
      for (std::size_t i = 0; i < spec.menu.size(); ++i) {
        const auto& entry = spec.menu[i];
        const UINT flags = MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED);
        ::AppendMenuW(menu, flags, kFirstCommand + i, widen(entry.text).c_str());
      }
    }
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its window is in the foreground.
    ::SetForegroundWindow(window);
    // TPM_RETURNCMD hands back the chosen id directly, so no WM_COMMAND has to be handled.
    const UINT chosen = static_cast<UINT>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen < kFirstCommand) return;
    std::string id;
    {
      std::lock_guard lock(m);
      const std::size_t index = chosen - kFirstCommand;
      // The lock was released while the menu was open, so the index is checked again before use.
      if (index >= spec.menu.size()) return;
      id = spec.menu[index].id;
    }
    // This runs on the tray thread: no further icon messages are handled until the callback
    // returns.
    if (spec.on_item) spec.on_item(id);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kIconMessage) {
      switch (LOWORD(lparam)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          show_menu();
          break;
        case WM_LBUTTONUP:
          if (spec.on_icon) spec.on_icon(TrayIconEvent::click);
          break;
        // The first release of a double click has already been reported as a click by then.
        case WM_LBUTTONDBLCLK:
          if (spec.on_icon) spec.on_icon(TrayIconEvent::double_click);
          break;
        default:
          break;
      }
      return 0;
    }
    if (message == kApplyMessage) {
      NOTIFYICONDATAW data = icon_data(NIF_TIP);
      ::Shell_NotifyIconW(NIM_MODIFY, &data);
      return 0;
    }
    // A failed registration leaves 0, which is also WM_NULL, the message show_menu() posts; the
    // first test keeps that from matching.
    if (taskbar_created != 0 && message == taskbar_created) {
      (void)add_icon();
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  // Windows needs a plain function here, so the Impl pointer given to CreateWindowExW is picked up
  // in WM_NCCREATE and kept in the window's user data for later messages.
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // `window` is set only after CreateWindowExW returns. Messages sent during creation therefore
    // take the default path with `hwnd`, because handle() would pass on a null window.
    if (self == nullptr || self->window == nullptr) {
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
  }

  // A window's messages go to the thread that created it, so creation, pumping and destruction all
  // happen here. `window` and `icon` must be set before add_icon(), which reads both.
  void run() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Impl::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kTrayWindowClass;
    ::RegisterClassExW(&wc);  // fails harmlessly when an earlier tray registered it
    taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    HWND made = ::CreateWindowExW(0, kTrayWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, instance, this);
    bool ok = made != nullptr;
    if (ok) {
      window = made;
      icon = icon_from_rgba(spec.icon_rgba, spec.icon_width, spec.icon_height);
      ok = add_icon();
    }
    {
      std::lock_guard lock(m);
      thread_id = ::GetCurrentThreadId();
      if (!ok) failure = system_text(::GetLastError());
      started = true;
    }
    started_cv.notify_one();
    if (ok) {
      MSG msg;
      // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop and lead to the
      // clean-up.
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      NOTIFYICONDATAW data = icon_data(0);
      ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (made != nullptr) ::DestroyWindow(made);
    if (icon != nullptr) ::DestroyIcon(icon);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The spec is moved in before the thread starts, so run() can read the icon without the lock.
// Moving the unique_ptr later leaves the Impl where it is, so the thread's raw pointer stays
// valid.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TraySpec spec) {
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  std::unique_lock lock(impl->m);
  // The predicate also covers a thread that signalled before this wait began.
  impl->started_cv.wait(lock, [raw] { return raw->started; });
  if (!impl->failure.empty()) {
    std::string failure = impl->failure;
    lock.unlock();
    // Destroying a std::thread that is still joinable ends the program, so it is joined before the
    // Impl goes.
    impl->thread.join();
    return std::unexpected(std::move(failure));
  }
  lock.unlock();
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// WM_QUIT ends the loop in run(), and the join waits until the icon and window are gone. A thread
// can't join itself, so the tray must not be dropped from its own callbacks.
Tray::~Tray() {
  if (impl_->thread.joinable()) {
    ::PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
    impl_->thread.join();
  }
}

// Returns before the change is visible. The message carries no text: the tray thread reads the
// latest one, so of several quick calls the last wins.
void Tray::set_tooltip(std::string_view text) {
  {
    std::lock_guard lock(impl_->m);
    impl_->spec.tooltip = std::string(text);
  }
  ::PostMessageW(impl_->window, kApplyMessage, 0, 0);
}

// Only the first entry with this id changes, and a menu that is already open keeps its old text.
std::expected<void, std::string> Tray::set_item_text(std::string_view id, std::string_view text) {
  std::lock_guard lock(impl_->m);
  for (auto& entry : impl_->spec.menu) {
    if (entry.id == id) {
      entry.text = std::string(text);
      return {};  // the menu is built from the entries each time it opens
    }
  }
  return std::unexpected("no tray menu item " + std::string(id));
}

}  // namespace shell::win32
