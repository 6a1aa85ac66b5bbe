/*
 * Reads a buffered value into a `LiveAction` through the shared record reader, adding no checks of
 * its own.
 */
#include "src/terminal/diagnosis/context_live_ipc.h"

namespace tessaline::terminal::context_live_ipc {

Result<LiveAction> read_live_action_tag(const records::Content& value) {
  return records::read_buffered<LiveAction>(value);
}

}  // namespace tessaline::terminal::context_live_ipc
