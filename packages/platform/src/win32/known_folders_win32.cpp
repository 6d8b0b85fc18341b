// Known folders from the shell (SHGetKnownFolderPath); settings live with the roaming data, as
// Windows programs keep them.
#include <windows.h>
// windows.h first: the shell headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include "known_folder_system.hpp"
#include "platform/known_folders.hpp"
#include "win32/win32_util.hpp"

namespace platform {

Result<std::filesystem::path> detail::system_known_folder(KnownFolder folder) {
  const KNOWNFOLDERID* id = &FOLDERID_RoamingAppData;
  if (folder == KnownFolder::documents) id = &FOLDERID_Documents;
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return std::unexpected(Error{ErrorKind::not_found,
                                 "cannot resolve known folder (HRESULT " +
                                     std::to_string(static_cast<unsigned long>(hr)) + ")",
                                 static_cast<int>(hr)});
  }
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace platform
