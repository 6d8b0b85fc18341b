/*
 * Maps a Win32 error code to a fixed error-kind name, putting related codes under one name and
 * giving "Uncategorized" for a code that has no case.
 */
#include <windows.h>

#include "io_error_kind.hpp"

namespace pacefold::pitgrab {

std::string_view io_kind_name(int os_code) {
  // Win32 codes are unsigned DWORD values; the cast puts the signed os_code back into that form
  // before the comparison.
  switch (static_cast<DWORD>(os_code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "NotFound";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "AlreadyExists";
    case ERROR_DIRECTORY:
      return "NotADirectory";
    case ERROR_WRITE_PROTECT:
      return "ReadOnlyFilesystem";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "StorageFull";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return "InvalidFilename";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "FilesystemLoop";
    case ERROR_INVALID_PARAMETER:
      return "InvalidInput";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "OutOfMemory";
    // The file is there, but another handle has it open in a conflicting mode or has locked part
    // of it.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "ResourceBusy";
    default:
      return "Uncategorized";
  }
}

}  // namespace pacefold::pitgrab
