/*
 * Reads the assistant's action from its buffered value through the generic record reader.
 */
#include "src/terminal/personal/personal_ipc.h"

namespace tessaline::terminal::personal_ipc {

Result<PersonalAction> read_personal_action(const records::Content& value) {
  return records::read_buffered<PersonalAction>(value);
}

}  // namespace tessaline::terminal::personal_ipc
