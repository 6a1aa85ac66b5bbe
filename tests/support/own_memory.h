// A search of this test process's own memory (every readable mapping, as a
// core of it would hold), for what a test expects to be gone: a key a peer
// logged, say.
//
// The bytes are named by their hexadecimal text and compared a byte at a
// time as the text gives them, so the search makes no copy of them that it
// would then find. Reads /proc/self/mem; blocks for as long as the process's
// memory takes to read (a fraction of a second for a test program). Other
// threads should be quiet while it runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaline::test_support {

// How many times the bytes `hex` names (an even number of hexadecimal
// digits, at least two) stand in this process's readable memory.
std::size_t copies_in_own_memory(std::string_view hex);

}  // namespace tessaline::test_support
