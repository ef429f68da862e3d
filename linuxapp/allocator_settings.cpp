// Built into the programs that run on mimalloc (cmake/allocator.cmake), nowhere else.
#include <mimalloc.h>

namespace {

// Memory that is freed goes back to the system at once rather than after mimalloc's delay: with
// the delay, every round of large pages (the markup step holds a whole page) left more behind,
// and the proxy's peak memory over bench/proxy_vs_nginx.sh grew from 16 to 21 MiB, where glibc's
// malloc stays at 16. The cost is small: the small answer's CPU time is still 6% under glibc's.
const bool kReleasedAtOnce = [] {
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  return true;
}();

}  // namespace
