/*
 * Derives one flag per pending entry by pairing it with the snapshot target at the same position.
 */
#include "src/terminal_batch_controller/replay.h"

namespace tessaline::terminal_batch_controller {

std::vector<bool> map_batch_controller_entries(
    std::span<const std::optional<PendingGrantRequest>> pending,
    const policy::batch::Snapshot& snapshot) {
  std::vector<bool> flags;
  flags.reserve(pending.size());
  for (std::size_t k = 0; k < pending.size(); ++k) {
    // The bound is tested before indexing. Two begun requests against one target without a grant
    // give true, false.
    flags.push_back(pending[k].has_value() && k < snapshot.targets.size() &&
                    !snapshot.targets[k].grant_id.has_value());
  }
  return flags;
}

}  // namespace tessaline::terminal_batch_controller
