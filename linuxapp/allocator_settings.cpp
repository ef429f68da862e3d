// Built into the programs that run on mimalloc (cmake/allocator.cmake), nowhere else.
#include <mimalloc.h>

namespace {

// Freed memory goes back to the system sooner than mimalloc's defaults (25 ms for a page,
// 500 ms for a segment) have it. With those, every round of large blocks (the markup step holds
// a whole page) left more behind, and the proxy's peak memory over bench/proxy_vs_nginx.sh grew
// from 16 to 19-21 MiB, where glibc's malloc stays at 16-17. A page still waits 1 ms: given back
// at once, each page the markup step reads would be faulted in anew, at 90 us of CPU per page.
const bool kReleasedSoon = [] {
  mi_option_set(mi_option_decommit_delay, 1);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  return true;
}();

}  // namespace
