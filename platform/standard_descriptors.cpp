#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace tessaline::platform {

void hold_closed_standard_descriptors() {
  // open(2) takes the lowest free number, so while one of 0, 1 and 2 is
  // closed the next open lands on it; the first that lands above them
  // means all three are open. Not close-on-exec: the program's re-execution
  // of itself and the window's hand-over keep them held.
  for (;;) {
    const int held = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (held < 0) return;
    if (held > STDERR_FILENO) {
      ::close(held);
      return;
    }
  }
}

}  // namespace tessaline::platform
