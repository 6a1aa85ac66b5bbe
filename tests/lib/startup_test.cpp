/*
 * Checks start-up from the registered states to the running program. The start-up parts let a test
 * replace single steps, such as building the client or the context, either to look at the thread
 * they run on or to make them fail. A failure ends the process, so those cases run as death tests
 * that compare the status and the message in a child process. The last test drives the real
 * program through its line protocol.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <typeindex>

#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/lib/shell_access.h"
#include "src/terminal/session/session.h"
#include "src/terminal_audit.h"
#include "terminal-policy/src/boundary.h"
#include "tests/lib/headless_app.h"
#include "tests/support/process.h"

namespace tessaline {
namespace {
namespace startup_test {

using test_support::HeadlessApp;

TEST(Startup, RegistersTheSixManagedStatesInOrder) {
  HeadlessApp app;
  // Compared as a sequence, so a state that is added, dropped or moved fails the test as well.
  const std::vector<std::type_index> expected{
      typeid(desktop_api::DesktopApiClient),   typeid(terminal::session::Host),
      typeid(terminal_command_broker::Broker), typeid(terminal_batch_broker::Broker),
      typeid(terminal_audit::AuditHost),       typeid(policy::PolicyBoundary)};
  EXPECT_EQ(app.handle().states().order(), expected);
  EXPECT_NE(app.handle().try_state<policy::PolicyBoundary>(), nullptr);
  EXPECT_NE(app.handle().try_state<terminal::session::Host>(), nullptr);
}

TEST(Startup, ASecondRegistrationOfATypeIsRefused) {
  shell::HeadlessBuilder builder;
  ASSERT_TRUE(builder.manage(std::make_unique<policy::PolicyBoundary>()));
  // One object for each type: the second is turned down without replacing the first, and the list
  // of states still has one entry.
  EXPECT_FALSE(builder.manage(std::make_unique<policy::PolicyBoundary>()));
  EXPECT_EQ(builder.states().order().size(), 1u);
}

TEST(Startup, TheContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  // Written by the callback on the context thread. They are read after the app's constructor has
  // returned, when the context has already been built.
  std::size_t stack_size = 0;
  std::string thread_name;
  const pthread_t main_thread = pthread_self();
  bool on_other_thread = false;
  lib::StartupParts parts;
  parts.create_generated_context = [&]() -> Result<shell::AppContext> {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    // Linux limits thread names to 16 bytes with the terminating zero; "create-context" needs 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    on_other_thread = !pthread_equal(pthread_self(), main_thread);
    // Hands back the real context, so the rest of start-up goes on as usual.
    return lib::generated_shell_context(lib::stored_front_end_tables());
  };
  HeadlessApp app(parts);
  EXPECT_EQ(stack_size, lib::kContextStackBytes);
  EXPECT_EQ(thread_name, "create-context");
  EXPECT_TRUE(on_other_thread);
  EXPECT_EQ(app.handle().context().product_name, "Tessaline");
}

TEST(Startup, TheSetupHookChangesNothing) {
  HeadlessApp app;
  EXPECT_TRUE(lib::setup_app(app.handle()));
}

// Gives the death tests a single statement to run, with a fresh builder for each child process.
void run_with(lib::StartupParts parts) {
  shell::HeadlessBuilder builder;
  lib::run(builder, parts);
}

TEST(StartupDeathTest, AClientThatCannotBeBuiltEndsWithStatus101) {
  lib::StartupParts parts;
  parts.new_desktop_api_client = []() -> Result<std::unique_ptr<desktop_api::DesktopApiClient>> {
    return fail("no TLS backend");
  };
  // The expected text is searched for in the child's error output, so both the fixed part and the
  // cause given by the callback must appear there.
  EXPECT_EXIT(run_with(parts), ::testing::ExitedWithCode(101),
              "desktop API client initialization failed: no TLS backend");
}

TEST(StartupDeathTest, AFailedContextEndsWithStatus101) {
  lib::StartupParts parts;
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    return fail("bad asset table");
  };
  EXPECT_EXIT(run_with(parts), ::testing::ExitedWithCode(101),
              "creating the generated context failed: bad asset table");
}

TEST(StartupDeathTest, AContextThatThrowsEndsWithStatus101) {
  lib::StartupParts parts;
  // The exception is thrown on the context thread, where an uncaught one would abort the process
  // by a signal. Status 101 with the exception's text shows that it is caught and reported like a
  // returned failure.
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    throw std::runtime_error("fault");
  };
  EXPECT_EXIT(run_with(parts), ::testing::ExitedWithCode(101),
              "creating the generated context failed: fault");
}

TEST(StartupDeathTest, AThreadThatCannotBeCreatedEndsWithStatus101) {
  lib::StartupParts parts;
  // 2 to the power of 62 bytes is far beyond the address space a process can get, so creating the
  // thread has to fail.
  parts.context_stack_bytes = std::size_t{1} << 62;
  EXPECT_EXIT(run_with(parts), ::testing::ExitedWithCode(101),
              "unable to create thread with 8MiB stack");
}

TEST(Startup, HeadlessRunnerAnswersOneLinePerRequestAndExitsZero) {
  // Four lines go in and three answers come out: the blank line is skipped, while the line that
  // isn't JSON gets an answer and doesn't stop the runner.
  const auto run = tessaline::test_support::run_program(
      {tessaline::test_support::binary_path("tessaline"), "--headless"},
      "{\"id\":1,\"window\":\"main\",\"cmd\":\"no_such_command\",\"args\":{}}\n"
      "\n"
      "{\"id\":\"two\",\"window\":\"main\",\"cmd\":\"terminal_host\",\"args\":{\"origin\":5}}\n"
      "not json\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<Json> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << run.out;
  std::map<std::string, Json> by_id;
  // The key is the id in its JSON form, so the string id keeps its quotes and can't be mixed up
  // with a number.
  for (const auto& line : lines) by_id[line["id"].dump()] = line;
  EXPECT_EQ(
      by_id["1"],
      Json::parse(R"({"id":1,"ok":false,"error":"Command no_such_command not allowed by ACL"})"));
  EXPECT_EQ(by_id["\"two\""]["error"],
            "invalid args `origin` for command `terminal_host`: invalid type: integer `5`, "
            "expected a string");
  // No id could be read from the broken line, so its answer carries null.
  EXPECT_EQ(by_id["null"]["error"], "invalid request line: invalid JSON at byte 0");
}

}  // namespace startup_test
}  // namespace
}  // namespace tessaline
