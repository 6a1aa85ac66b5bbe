// Shared pieces of the recording tests: a scope's data directory with its
// wrapping key, a recorder armed into it, and the recording read back as
// the list of its event headers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/terminal/recording/capture_query.h"
#include "src/terminal/recording/capture_runtime.h"
#include "src/terminal/recording/capture_store.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::testing {

using ::tessaline::test_support::message;

inline constexpr std::string_view kRecordingUuid = "3d0c6b5a-2f4e-4c1d-9b8a-7e6f5d4c3b2a";

// The scope of the recordings and where they live.
struct RecordingScope {
  capture_store::RecordingKeyScope scope{"https://api.example.test", "owner-1", "tenant-1",
                                         "workspace-1"};
  tessaline::test_support::TempDir data;
  SecretBytes key = tessaline::test_support::test_wrapping_key();

  std::filesystem::path directory() const {
    return data.path() / "terminal-recordings" / *capture_store::digest_recording_key_scope(scope);
  }
  std::filesystem::path file_of(std::string_view id) const {
    return directory() / (std::string(id) + ".vrec");
  }
  // Every event header of the recording, in file order.
  Result<Json> events(std::string_view id) const {
    Json all = Json::array();
    std::uint64_t cursor = 0;
    for (int page = 0; page < 10000; ++page) {
      const Json answer =
          TRY(capture_query::read_recording_events_page(file_of(id), id, key, scope, cursor, 100));
      for (const Json& event : answer["events"]) all.push_back(event);
      if (answer["next_cursor"].is_null()) return all;
      cursor = answer["next_cursor"].get<std::uint64_t>();
    }
    return fail("too many pages");
  }
};

// "kind" of each event, with the gap reason after a gap, joined by blanks.
inline std::string kinds_of(const Json& events) {
  std::string out;
  for (const Json& event : events) {
    if (!out.empty()) out += ' ';
    out += event["kind"].get<std::string>();
    if (event["kind"] == "gap") {
      out += ':';
      out += event["gap_reason"].get<std::string>();
    }
  }
  return out;
}

class Recorder : public ::testing::Test {
 protected:
  capture_runtime::RecorderIdentity identity() const {
    capture_runtime::RecorderIdentity id;
    id.origin = where.scope.origin;
    id.owner_id = where.scope.owner_id;
    id.tenant_id = where.scope.tenant_id;
    id.workspace_id = where.scope.workspace_id;
    id.session_id = std::string(tessaline::test_support::kSessionId);
    return id;
  }
  std::string arm(std::uint64_t quota = 1'073'741'824, std::string_view id = kRecordingUuid) {
    EXPECT_TRUE(capture_store::open_terminal_data_dir(where.directory()));
    return message(recorder.arm(where.file_of(id), where.key, quota, std::string(id), 80, 24));
  }
  // One chunk of `length` bytes continuing the stream.
  std::string offer(std::size_t length, char fill = 'x') {
    const std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(fill));
    return offer_bytes(bytes);
  }
  std::string offer_bytes(std::span<const std::uint8_t> bytes) {
    const flow::OutputChunk chunk{flow::SharedChunk::copy_of(bytes), ++sequence, offset};
    auto recorded = recorder.record_output(chunk);
    if (recorded) offset += bytes.size();
    return message(recorded);
  }
  // Offers `total` bytes in 4096-byte chunks.
  std::string offer_stream(std::uint64_t total) {
    while (total > 0) {
      const std::size_t length = total < 4096 ? static_cast<std::size_t>(total) : 4096;
      const std::string outcome = offer(length);
      if (outcome != "ok") return outcome;
      total -= length;
    }
    return "ok";
  }
  Json events(std::string_view id = kRecordingUuid) {
    auto read = where.events(id);
    EXPECT_TRUE(read) << message(read);
    return read ? *read : Json::array();
  }
  std::string kinds(std::string_view id = kRecordingUuid) { return kinds_of(events(id)); }

  RecordingScope where;
  capture_runtime::SessionRecorder recorder{identity()};
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
};

}  // namespace tessaline::terminal::testing
