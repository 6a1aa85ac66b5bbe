// What the processor offers beyond the x86-64 baseline (which has SSE2),
// asked once per process.
//
// Safe from any thread.
#pragma once

namespace tessaline {

// AVX2 instructions: false off x86-64.
bool cpu_has_avx2();

}  // namespace tessaline
