/*
 * Reports and trims the process heap through whichever allocator is linked. The tcmalloc functions
 * are weak declarations, so their addresses are null when tcmalloc is absent; each entry point
 * tests the address first and otherwise turns to glibc or does nothing.
 */
#include "base/heap.h"

#include <malloc.h>

// tcmalloc's C interface, present only when the binary links it (the release
// build); sanitizer builds run on their own allocator.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
}

namespace vorn {

namespace {

// Calls the weak function without testing it, so the caller must have done that; a property the
// allocator does not know counts as 0.
size_t property(const char* name) {
  size_t v = 0;
  return MallocExtension_GetNumericProperty(name, &v) ? v : 0;
}

}  // namespace

HeapStats heapStats() {
  HeapStats s;
  if (MallocExtension_GetNumericProperty) {
    s.inUse = property("generic.current_allocated_bytes");
    s.threadCaches = property("tcmalloc.current_total_thread_cache_bytes");
    s.freeKept = property("tcmalloc.pageheap_free_bytes") + property("tcmalloc.central_cache_free_bytes") +
                 property("tcmalloc.transfer_cache_free_bytes");
    s.released = property("tcmalloc.pageheap_unmapped_bytes");
    return s;
  }
  struct mallinfo2 mi = mallinfo2();
  // Blocks mapped on their own are counted in hblkhd, not in uordblks. threadCaches and released
  // stay 0 on this path.
  s.inUse = mi.uordblks + mi.hblkhd;
  s.freeKept = mi.fordblks;
  return s;
}

void releaseFreeHeap() {
  if (MallocExtension_ReleaseFreeMemory) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

void capThreadCaches(size_t bytes) {
  if (MallocExtension_SetNumericProperty)
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", bytes);
}

}  // namespace vorn
