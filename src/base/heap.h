// What the allocator holds: memory in use by the program, and free memory it
// keeps for reuse instead of giving it back. Under tcmalloc both are known;
// under glibc malloc only what mallinfo2 tells.
#pragma once

#include <cstddef>

namespace vorn {

struct HeapStats {
  size_t inUse = 0;         // handed out to the program
  size_t freeKept = 0;      // free, still mapped: page heap and central caches
  size_t threadCaches = 0;  // free, in the per-thread caches
  size_t released = 0;      // free and already given back to the system
};

HeapStats heapStats();

// Gives the free memory the allocator keeps back to the system. A burst of
// connections leaves request buffers behind in the allocator's caches; this
// keeps the resident size at what the node uses rather than its peak.
void releaseFreeHeap();

// Caps what the per-thread caches may keep in all (tcmalloc's default is
// 32 MiB, meant for programs with many busy threads).
void capThreadCaches(size_t bytes);

}  // namespace vorn
