// The recording workers' world for tests: an application-data directory,
// the recording key store over an in-memory credential store, the account
// state a worker compares against, and recordings written by the product's
// writer into the binding's workspace directory (so they are registered in
// the storage index as a capture would register them).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store_memory.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/recording/capture_writer.h"
#include "src/terminal/session/recording_commands.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/support/text_bytes.h"

namespace tessaline::terminal::recording_testing {

inline constexpr const char* kIdentifier = "com.varexworks.desktop";

using test_support::bytes_of;

using ::tessaline::test_support::message;

inline std::string recording_uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0a1b2c3d-4e5f-4061-9273-%012d", n);
  return text;
}

// A snapshot event's plaintext as the recorder writes it.
inline std::string snapshot_text(std::uint64_t sequence, std::uint64_t accepted) {
  return R"({"basis":"consented_output_only","image":{"sequence":)" + std::to_string(sequence) +
         R"(,"accepted_bytes":)" + std::to_string(accepted) +
         R"(,"cols":80,"rows":24,"cursor":[0,0],"alternate_screen":false,"ansi":[],"text":"$ "}})";
}

struct RecordingWorld {
  tessaline::test_support::TempDir temp;
  platform::MemoryCredentialStore credentials;
  capture_store::RecordingKeyStore keys{credentials};
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  recording_commands::TaskInputs inputs;
  tessaline::test_support::CountingRandom random{9};

  explicit RecordingWorld(session::Binding binding = default_binding()) {
    binding.account_generation = 3;
    inputs = {std::move(binding), temp.path() / "data", kIdentifier, generation, false, &keys};
  }

  static session::Binding default_binding() {
    const auto b = tessaline::test_support::test_binding();
    return {b.origin,
            b.tenant_id,
            b.workspace_id,
            b.owner_id,
            "6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f40",
            b.session_id,
            0};
  }
  capture_store::RecordingKeyScope scope() const {
    const auto& b = inputs.binding;
    return {b.origin, b.owner_id, b.tenant_id, b.workspace_id};
  }
  std::filesystem::path recordings_dir() const {
    return inputs.data_directory / capture_store::kRecordingsDirName /
           *capture_store::digest_recording_key_scope(scope());
  }
  std::filesystem::path file_of(std::string_view id) const {
    return recordings_dir() / (std::string(id) + ".vrec");
  }
  SecretBytes key() {
    auto opened = keys.open(kIdentifier, scope(), inputs.data_directory / "terminal-keys", true);
    EXPECT_TRUE(opened) << message(opened);
    return opened ? std::move(*opened) : SecretBytes(32);
  }
  capture_records::WrapBinding wrap_binding(std::string_view recording_id,
                                            std::string_view session_id = {}) const {
    const auto& b = inputs.binding;
    return {1,
            b.origin,
            b.owner_id,
            b.tenant_id,
            b.workspace_id,
            std::string(session_id.empty() ? std::string_view(b.session_id) : session_id),
            std::string(recording_id)};
  }

  // Writes the events through the product's writer; the first event's wall
  // time is the recording's creation time in the storage index.
  void record(const capture_records::WrapBinding& binding,
              std::vector<tessaline::test_support::TestEvent> events,
              std::uint64_t created_ms = 1'700'000'000'000) {
    const SecretBytes wrapping = key();
    ASSERT_TRUE(capture_store::open_terminal_data_dir(recordings_dir()));
    for (std::size_t i = 0; i < events.size(); ++i) events[i].header.wall_time_ms = created_ms + i;
    auto writer = capture_writer::create_recording_file(
        file_of(binding.recording_id), wrapping, events[0].header, bytes_of(events[0].payload),
        capture_writer::kDefaultFileQuota, random);
    ASSERT_TRUE(writer) << message(writer);
    for (std::size_t i = 1; i < events.size(); ++i) {
      auto appended = capture_writer::append_recording_event(*writer, events[i].header,
                                                             bytes_of(events[i].payload));
      ASSERT_TRUE(appended) << message(appended);
    }
  }
  // Output events for the chunks, then an end event when `complete`.
  void record_output(std::string_view recording_id, const std::vector<std::string>& chunks,
                     bool complete, std::uint64_t created_ms = 1'700'000'000'000) {
    record(wrap_binding(recording_id),
           tessaline::test_support::output_events(wrap_binding(recording_id), chunks, complete),
           created_ms);
  }
};

}  // namespace tessaline::terminal::recording_testing
