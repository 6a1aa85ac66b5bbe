// One batch run's journal in memory (`BatchController`): the journal
// exactly as last written, the replay it leads to, the frozen batch it is
// bound to, the run's storage directory and whether actions may still be
// appended.
//
// Invariants: `journal` is the content of the last successful durable
// write and `replay` its replay; once `writable` is false it stays false.
// A controller is guarded by its batch job's controller lock; it has no
// lock of its own.
#pragma once

#include <filesystem>

#include "src/terminal_batch_controller/records.h"
#include "src/terminal_batch_controller/replay.h"

namespace tessaline::terminal_batch_controller {

struct BatchController {
  BatchReplay replay;
  std::filesystem::path directory;  // holds "current.json"
  Binding binding;
  State journal;
  bool writable = false;
};

}  // namespace tessaline::terminal_batch_controller
