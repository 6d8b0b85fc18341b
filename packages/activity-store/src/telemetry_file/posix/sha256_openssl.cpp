/*
 * Computes SHA-256 through OpenSSL's EVP interface, feeding the pieces one after another into a
 * single digest context.
 */
#include <openssl/evp.h>

#include <memory>

#include "sha256.hpp"

namespace activity_store::detail {

namespace {

// Lets unique_ptr free the context on the early returns as well.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::array<std::uint8_t, 32> out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return out;
  for (auto piece : pieces) {
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return {};
  }
  unsigned int len = 0;
  // Returns a fresh array, since the failed call may have written part of out.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) return {};
  return out;
}

}  // namespace activity_store::detail
