// The three audit commands through the program's command table on the
// headless shell: the request checks of verify and recover before their
// unavailable sentences, the cancellation's window and identity checks and
// what it leaves in the registry.
#include <gtest/gtest.h>

#include <string>

#include "src/terminal_audit.h"
#include "tests/lib/headless_app.h"
#include "tests/support/startup_parts.h"

namespace tessaline::terminal_audit {
namespace {
namespace audit_commands_test {

using test_support::HeadlessApp;

// Getting this sentence back shows that the request passed the checks; a refused request gets
// kVerifyRequestInvalid instead. The tests tell the two outcomes apart by text alone.
constexpr const char* kVerifyUnavailable =
    "Protected native audit witnesses are unavailable on this platform.";
constexpr const char* kRecoverUnavailable =
    "Protected witness recovery is unavailable on this platform.";
// Lowercase hex with hyphens, the spelling the cancel command accepts. The same id in capitals is
// refused below.
constexpr const char* kId = "3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8091a2";

// The shell's access check refuses other windows before the table's window
// rule is reached; these tests are about that rule, so the app has none.
using test_support::without_access_check;

// The extra text lands just before the closing brace, so it must be empty or start with a comma.
std::string verify_args(const std::string& extra) {
  return R"({"origin":"https://api.example","scope":{"tenant_id":"t","workspace_id":"w"},)"
         R"("stream":"device_observations")" +
         extra + "}";
}

// Scope is given here as a positional array, where verify_args gives an object, and the stream is
// another accepted name. The rule for the extra text is the same.
std::string recover_args(const std::string& extra) {
  return R"({"origin":"o","scope":["t","w"],"stream":"runbook_device_observations")" + extra + "}";
}

// Each x is one byte in the JSON and one in the decoded string, so the count is the exact length
// of the import that verify receives.
std::string import_of(std::size_t bytes) {
  return R"(,"importedExport":")" + std::string(bytes, 'x') + "\"";
}

// Drops the ok flag and keeps the value, which holds the sentence when a command is refused. Tests
// that care about the flag use app.call directly.
Json answer_of(HeadlessApp& app, const std::string& command, const std::string& args,
               const std::string& window = "main") {
  return app.call(command, args, window).value;
}

// Reads the host that the commands themselves use, so a count of 0 shows that a command left no
// entry behind.
std::size_t registry_size(HeadlessApp& app) {
  return app.handle().state<AuditHost>().requests.lock_through_poison()->size();
}

// A request id and archive mode go together: true needs an id, which may be any text, while false,
// null or absent mode needs the id to be absent or null. Outside archive mode the import may hold
// 8 MiB, so 8,388,608 bytes pass and 8,388,609 do not. The same larger import passes in archive
// mode, which has its own bound.
TEST(AuditCommands, VerifyChecksItsRequestThenIsUnavailable) {
  HeadlessApp app(without_access_check());
  const struct {
    std::string extra;
    std::string window;
    const char* expected;
  } cases[] = {
      {"", "main", kVerifyUnavailable},
      {R"(,"archiveMode":null,"requestId":null,"importedExport":null)", "main", kVerifyUnavailable},
      {std::string(R"(,"archiveMode":true,"requestId":"not even a uuid")"), "main",
       kVerifyUnavailable},
      {R"(,"archiveMode":true)", "main", kVerifyRequestInvalid.data()},
      {R"(,"archiveMode":false,"requestId":"r")", "main", kVerifyRequestInvalid.data()},
      {R"(,"requestId":"r")", "main", kVerifyRequestInvalid.data()},
      {R"(,"archiveMode":null,"requestId":"r")", "main", kVerifyRequestInvalid.data()},
      {import_of(8'388'608), "main", kVerifyUnavailable},
      {import_of(8'388'609), "main", kVerifyRequestInvalid.data()},
      {import_of(8'388'609) + R"(,"archiveMode":true,"requestId":"r")", "main", kVerifyUnavailable},
      {"", "other", kVerifyRequestInvalid.data()},
  };
  for (const auto& c : cases) {
    // The extra text may be an import of over eight million bytes, so a failure prints only its
    // first 80 characters.
    EXPECT_EQ(answer_of(app, "terminal_audit_verify", verify_args(c.extra), c.window), c.expected)
        << c.extra.substr(0, 80) << " from " << c.window;
  }
  EXPECT_EQ(registry_size(app), 0u);  // verify neither reads nor writes the registry
}

// The 64 MiB bound on the body itself: the shell's own reading of such an
// argument is not what is tested here.
TEST(AuditCommands, VerifyImportBoundInArchiveMode) {
  // Calls the function without the command table, so neither the window nor JSON arguments play a
  // part. The values are the import, archive mode and the request id, an accepted combination,
  // which leaves the length as the one thing that varies.
  const auto verify = [](std::size_t bytes) {
    const auto answer = verify_native_audit({std::string(bytes, 'x'), true, "r"});
    return answer ? std::string("ok") : answer.error().message;
  };
  // 64 * 1024 * 1024 is 67,108,864, and a body of exactly that length is still accepted. One byte
  // more gives the request error.
  EXPECT_EQ(verify(67'108'864), kVerifyUnavailable);
  EXPECT_EQ(verify(67'108'865), kVerifyRequestInvalid);
}

// The token may be absent or null; otherwise it must be exactly 64 lowercase hex digits. From the
// 64-digit base, the cases make one of 63, one of 65, and one of 64 that ends in a capital A.
TEST(AuditCommands, RecoverChecksItsReviewToken) {
  HeadlessApp app(without_access_check());
  const std::string hex64(64, 'a');
  const struct {
    std::string extra;
    std::string window;
    const char* expected;
  } cases[] = {
      {"", "main", kRecoverUnavailable},
      {R"(,"reviewToken":null)", "main", kRecoverUnavailable},
      {R"(,"reviewToken":")" + hex64 + "\"", "main", kRecoverUnavailable},
      {R"(,"reviewToken":")" + hex64.substr(1) + "\"", "main", kRecoverRequestInvalid.data()},
      {R"(,"reviewToken":")" + hex64 + "0\"", "main", kRecoverRequestInvalid.data()},
      {R"(,"reviewToken":")" + hex64.substr(1) + "A\"", "main", kRecoverRequestInvalid.data()},
      {"", "other", kRecoverRequestInvalid.data()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(app, "terminal_audit_recover", recover_args(c.extra), c.window), c.expected)
        << c.extra << " from " << c.window;
  }
}

// A stream name outside the known ones fails while the arguments are read, before the command's
// own checks. The answer therefore starts with the table's argument error and not with either
// command's request sentence.
TEST(AuditCommands, AnUnknownStreamIsAnArgumentError) {
  HeadlessApp app(without_access_check());
  const std::string args = R"({"origin":"o","scope":["t","w"],"stream":"server"})";
  for (const char* command : {"terminal_audit_verify", "terminal_audit_recover"}) {
    const auto answer = app.call(command, args);
    EXPECT_FALSE(answer.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open.
    EXPECT_EQ(answer.value.get<std::string>().rfind("invalid args `stream` for command `", 0), 0u)
        << answer.value;
  }
}

// Cancelling an id nobody has registered succeeds and leaves an entry that is already cancelled.
// Repeating it gives null again and adds no second entry.
TEST(AuditCommands, CancelRegistersTheRequestAndAnswersNull) {
  HeadlessApp app(without_access_check());
  const std::string args = std::string(R"({"requestId":")") + kId + "\"}";
  const auto answer = app.call("terminal_audit_cancel", args);
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(app.call("terminal_audit_cancel", args).value, nullptr);
  EXPECT_EQ(registry_size(app), 1u);
  EXPECT_TRUE(
      app.handle().state<AuditHost>().requests.lock_through_poison()->at(kId).cancelled->load());
  // The id in capitals is refused, not folded to lowercase, so one request cannot sit in the
  // registry under two spellings.
  EXPECT_EQ(answer_of(app, "terminal_audit_cancel",
                      R"({"requestId":"3F2B8C1E-9D4A-4E7B-A1C2-5D6E7F8091A2"})"),
            "Invalid archive request identity.");
}

// The malformed id gets the window sentence and not the identity one, which shows that the window
// is checked first. Neither call adds an entry.
TEST(AuditCommands, CancelFromAnotherWindowTouchesNothing) {
  HeadlessApp app(without_access_check());
  EXPECT_EQ(answer_of(app, "terminal_audit_cancel", R"({"requestId":"malformed"})", "other"),
            kCancelWindowInvalid);
  EXPECT_EQ(answer_of(app, "terminal_audit_cancel", std::string(R"({"requestId":")") + kId + "\"}",
                      "other"),
            kCancelWindowInvalid);
  EXPECT_EQ(registry_size(app), 0u);
}

}  // namespace audit_commands_test
}  // namespace
}  // namespace tessaline::terminal_audit
