/*
 * Fills the caller's buffer from the system's preferred random generator, and returns false when
 * the size exceeds ULONG_MAX or the call fails.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <climits>

#include "uploader/secure_random.hpp"

namespace pacefold {

bool secure_random_bytes(unsigned char* out, std::size_t size) {
  return size <= ULONG_MAX && BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                                             BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace pacefold
