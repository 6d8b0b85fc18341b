/*
 * Fills a buffer with OpenSSL random bytes, refusing sizes that RAND_bytes's int cannot hold.
 */
#include <openssl/rand.h>

#include <climits>

#include "uploader/secure_random.hpp"

namespace pacefold {

bool secure_random_bytes(unsigned char* out, std::size_t size) {
  return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace pacefold
