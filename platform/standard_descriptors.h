// The standard descriptors a program may be started without (`>&-`, `<&-`,
// a service manager that closes them). A closed 0, 1 or 2 is the lowest
// free number, so the first pipe or file the program opens would take it,
// and whatever reads standard input or writes standard output would then
// read or write that pipe or file instead: the runner's answers would land
// in the exit-signal pipe, its line reader would eat the signals. So each
// closed one is held from the start by /dev/null, opened for reading only:
// a read is an end of input, a write fails with EBADF exactly as it would
// on the closed descriptor, and no descriptor of ours ever takes the number.
//
// Thread-safety: called first thing in main, before any thread starts and
// before anything opens a descriptor.
#pragma once

namespace tessaline::platform {

// Holds each closed standard descriptor by /dev/null (read-only). One that
// cannot be opened leaves the descriptor as it was.
void hold_closed_standard_descriptors();

}  // namespace tessaline::platform
