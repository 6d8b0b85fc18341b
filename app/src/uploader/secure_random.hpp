// Bytes from the system's cryptographic generator (OpenSSL's on Linux, CNG's on Windows).
#pragma once

#include <cstddef>

namespace pacefold {

// False when the generator failed; `out` is then not to be used.
bool secure_random_bytes(unsigned char* out, std::size_t size);

}  // namespace pacefold
