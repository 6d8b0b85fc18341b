// The C runtime's heap gives its free blocks back with _heapmin.
#include <malloc.h>

#include "platform/memory.hpp"

namespace platform::memory {

void release_free_memory() { (void)::_heapmin(); }

}  // namespace platform::memory
