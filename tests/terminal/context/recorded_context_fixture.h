// A recorded session for the context tests: a real shell on a real pseudo
// terminal prints one OSC 133 framed command output into a real recording
// whose wrapping key comes from the recording key store (over an in-memory
// credential store), so the store actions open the same key the recording
// was written with. Helpers build the store-action request, the three
// kinds of sources and a pinned document.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store_memory.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context_actions/context_store_actions.h"
#include "tests/terminal/recording/session_recording_fixture.h"

namespace tessaline::terminal::testing {

inline constexpr std::string_view kIdentifier = "com.tessaline.test";

// Waits for "go", prints a failed build framed as one command (exit status
// 2, a credential in it), then "after", then waits for good.
inline constexpr std::string_view kRecordedScript =
    "read go; printf '\\033]133;C\\007'; echo 'make: build failed password=hunter2 at step 3'; "
    "printf '\\033]133;D;2\\007'; echo after; read done";

// Forty lines of build output, then "after".
inline constexpr std::string_view kLongScript =
    "read go; i=0; while [ $i -lt 40 ]; do echo \"step $i of the build went on\"; i=$((i+1)); "
    "done; echo after; read done";

class RecordedContextTest : public SessionRecordingTest {
 protected:
  void SetUp() override {
    auto opened =
        keys_.open(kIdentifier, where_->scope, where_->data.path() / "terminal-keys", true);
    ASSERT_TRUE(opened) << message(opened);
    where_->key = std::move(*opened);
  }

  // The session, recorded from "go" to "after", the recording stopped.
  // A `lone_key` is typed first and its echo recorded alone, so the
  // script's output is never the recording's first event.
  session::SessionHandle record_session(bool stop = true, std::string_view script = kRecordedScript,
                                        std::string_view lone_key = {}) {
    session::SessionHandle session = start_script(std::string(script));
    EXPECT_TRUE(session);
    if (!session) return nullptr;
    EXPECT_EQ(start_recording(*session), "ok");
    if (!lone_key.empty()) {
      EXPECT_EQ(type(*session, lone_key), "ok");
      EXPECT_TRUE(eventually([&] { return view_->stream().find(lone_key) != std::string::npos; }));
    }
    EXPECT_EQ(type(*session, "go\n"), "ok");
    EXPECT_TRUE(eventually([&] { return view_->stream().find("after\r\n") != std::string::npos; }));
    if (stop) {
      EXPECT_EQ(message(session::stop_recording(*session, attachment_)), "ok");
    }
    return session;
  }

  // The range of the recording's output events.
  context::SourceSelection output_range() {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    for (const Json& event : events()) {
      if (event["kind"] != "output") continue;
      const std::uint64_t index = event["event_index"].get<std::uint64_t>();
      if (first == 0) first = index;
      last = index;
    }
    return context::SourceSelection{std::string(kRecordingUuid), first, last, false};
  }

  session::Binding caller() { return binding(std::string(tessaline::test_support::kSessionId)); }

  context_store_actions::ContextStoreRequest request(ipc::ContextAction action) {
    context_store_actions::ContextStoreRequest r;
    r.binding = caller();
    r.account_generation = account_->load();
    r.account = account_;
    r.data_directory = where_->data.path();
    r.application_identifier = std::string(kIdentifier);
    r.keys = &keys_;
    r.may_create_key = false;
    r.action = std::move(action);
    return r;
  }
  Result<Json> run(ipc::ContextAction action) {
    return context_store_actions::run_context_store_action(request(std::move(action)));
  }

  context::ContextStores stores() const {
    const std::filesystem::path data = where_->data.path();
    const std::string digest = *capture_store::digest_recording_key_scope(where_->scope);
    return {data / "terminal-recordings" / digest, data / "terminal-context-documents" / digest,
            data / "terminal-contexts" / digest};
  }
  std::span<const std::uint8_t> master_key() const {
    return std::span<const std::uint8_t>(where_->key);
  }

  // A file of `text` to import, in a directory of its own.
  std::filesystem::path document_file(std::string_view text, std::string name = "notes.txt") {
    const std::filesystem::path path = documents_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Imports the file as a pinned "file" document; its document_id.
  std::string pin_document(const std::filesystem::path& path) {
    auto r = request(ipc::context_action::ImportDocument{records::DocumentKind::file});
    r.selected_document = path;
    auto answer = context_store_actions::run_context_store_action(r);
    EXPECT_TRUE(answer) << message(answer);
    return answer ? (*answer)["document"]["document_id"].get<std::string>() : std::string();
  }
  // The first command range of the recording.
  std::string first_command_range() {
    auto answer = run(ipc::context_action::Commands{std::string(kRecordingUuid)});
    EXPECT_TRUE(answer) << message(answer);
    if (!answer || (*answer)["catalog"]["ranges"].empty()) return {};
    return (*answer)["catalog"]["ranges"][0]["command_range_id"].get<std::string>();
  }

  // Every file name in a directory (none when it does not exist).
  static std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::MemoryCredentialStore credentials_;
  capture_store::RecordingKeyStore keys_{credentials_};
  tessaline::test_support::TempDir documents_;
};

}  // namespace tessaline::terminal::testing
