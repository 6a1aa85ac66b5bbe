// Standalone Asio, included through one place. Asio decides between
// aligned_alloc and operator new from a macro of the C++ library's
// configuration; when <asio.hpp> is the first header of a file that macro is
// not yet defined, and two files then disagree on how coroutine frames are
// freed. A C++ library header first keeps every file on the same choice.
#pragma once

// clang-format off
#include <cstdlib>
#include <asio.hpp>
// clang-format on
