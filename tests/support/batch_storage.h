// The batch storage test double: a run's journal on the file layer, as a
// platform that provides batch storage keeps it. Opening a directory
// without a journal begins one at the clock's time (writable); a journal
// already there is loaded read-only, so no run is continued from storage.
#pragma once

#include "common/clock.h"
#include "platform/file_io.h"
#include "src/governed/batch_broker/storage.h"

namespace tessaline::test_support {

class JournalBatchStorage : public terminal_batch_broker::BatchStorage {
 public:
  explicit JournalBatchStorage(const Clock& clock, const platform::file_io::FileIo& files =
                                                       platform::file_io::system_file_io())
      : clock_(&clock), files_(&files) {}

  Result<terminal_batch_controller::BatchController> open(
      const std::filesystem::path& directory,
      terminal_batch_controller::Binding binding) const override {
    TRY(terminal_batch_broker::check_batch_storage_directory(directory));
    const auto current =
        files_->status(directory / terminal_batch_controller::kCurrentBatchJournal);
    if (current && current->kind != platform::file_io::PathKind::absent)
      return terminal_batch_controller::read_batch_journal(directory, binding, *files_);
    const std::uint64_t now = TRY(current_unix_time(*clock_));
    return terminal_batch_controller::begin_batch_journal(directory, std::move(binding), now,
                                                          *files_);
  }

  Result<terminal_batch_controller::BatchController> load(
      const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
      std::uint64_t) const override {
    return terminal_batch_controller::read_batch_journal(directory, binding, *files_);
  }

 private:
  const Clock* clock_;                      // not owned
  const platform::file_io::FileIo* files_;  // not owned
};

}  // namespace tessaline::test_support
