// Heap "profiles" without tcmalloc: the C library allocator's statistics
// (malloc_info's XML: arenas, free chunks by size, bytes in use and mapped),
// which show how much the heap holds and how fragmented it is, though not
// where it was allocated.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "agents/prof/profiler.h"

namespace tq::prof::internal {

Error StartHeap(const std::string&) { return Error(); }

Result<std::string> HeapSnapshot() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return Error::New("no heap statistics: open_memstream failed");
  const int rc = malloc_info(0, f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  if (rc != 0) return Error::New("no heap statistics: malloc_info failed");
  return out;
}

void StopHeap(const std::string&) {}

}  // namespace tq::prof::internal
