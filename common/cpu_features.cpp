/*
 * Probes the CPU inside a static initialiser, so concurrent first callers share one result.
 */
#include "common/cpu_features.h"

namespace tessaline {

bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

}  // namespace tessaline
