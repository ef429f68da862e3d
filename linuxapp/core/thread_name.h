// Names the calling thread as `top -H`, a debugger and /proc/PID/task show it, so that a thread
// that wakes or spins can be told from the others of the process.
#pragma once

#include <pthread.h>

namespace orvane {

// `name` has at most 15 bytes (the kernel's limit; a longer one leaves the thread unnamed).
inline void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace orvane
