// SHA-256 through the system's CNG provider, so Windows builds need no OpenSSL.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "sha256.hpp"

namespace activity_store::detail {

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::array<std::uint8_t, 32> out{};
  // One provider for the whole process; CNG lets every thread create hashes from it.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      h = nullptr;
    }
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    return out;
  }
  bool ok = true;
  for (auto piece : pieces) {
    auto rest = piece;
    while (ok && !rest.empty()) {
      const auto n =
          static_cast<ULONG>(std::min<std::size_t>(rest.size(), std::numeric_limits<ULONG>::max()));
      ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(rest.data()), n, 0));
      rest = rest.subspan(n);
    }
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  BCryptDestroyHash(hash);
  if (!ok) out = {};
  return out;
}

}  // namespace activity_store::detail
