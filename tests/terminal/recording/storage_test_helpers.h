// Helpers of the storage, writer, query and search tests: a scope directory
// with its context, recordings of a chosen id written by the test fixture,
// and a clock that runs fast.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/recording/capture_storage.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/support/text_bytes.h"

namespace tessaline::terminal::storage_testing {

using capture_records::RecordKind;
using capture_records::WrapBinding;
using test_support::TestEvent;

using ::tessaline::test_support::message;

using test_support::bytes_of;

inline WrapBinding binding_for(std::string_view recording_id) {
  WrapBinding binding = test_support::test_binding();
  binding.recording_id = std::string(recording_id);
  return binding;
}

// A recording of `chunks` (and an end event when `complete`) whose first
// event carries `created_ms`.
inline std::vector<std::uint8_t> recording_bytes(std::span<const std::uint8_t> key,
                                                 const WrapBinding& binding,
                                                 std::uint64_t created_ms, bool complete,
                                                 const std::vector<std::string>& chunks = {"hi"}) {
  std::vector<TestEvent> events = test_support::output_events(binding, chunks, complete);
  for (std::size_t i = 0; i < events.size(); ++i) events[i].header.wall_time_ms = created_ms + i;
  return test_support::build_recording(key, events).bytes;
}

// Steady time that jumps one second per reading, so a lock wait ends fast.
class RacingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    ticks_ += 1;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks_));
  }

 private:
  mutable std::int64_t ticks_ = 0;
};

struct ScopeDir {
  test_support::TempDir temp;
  SecretBytes key = test_support::test_wrapping_key();
  std::filesystem::path dir = temp.path() / "terminal-recordings" / "scope";
  std::string scope = *capture_storage::recording_scope_digest(test_support::test_binding());
  capture_storage::StorageContext context =
      *capture_storage::check_recording_storage_scope(dir, key, scope);

  capture_storage::LockedStorage open() {
    auto storage = capture_storage::open_recording_storage(context);
    EXPECT_TRUE(storage) << message(storage);
    return std::move(*storage);
  }
  std::filesystem::path file_of(std::string_view id) const {
    return dir / (std::string(id) + ".vrec");
  }
  void write_recording(std::string_view id, std::uint64_t created_ms, bool complete) {
    test_support::write_file(file_of(id),
                             recording_bytes(key, binding_for(id), created_ms, complete));
  }
};

inline std::string uuid_number(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

}  // namespace tessaline::terminal::storage_testing
