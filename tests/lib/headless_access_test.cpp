// The access check in front of the headless runner's dispatch: the
// request's "window" field plays the calling view, the body never does.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/json.h"
#include "tests/support/process.h"

namespace tessaline {
namespace {
namespace headless_access_test {

// Requests 2, 3 and 7 name the same command, so the window alone decides between refusal and
// admission. Request 2 has "main" inside its args and is still refused; request 3 names no window
// and is refused as well.
TEST(AccessControl, HeadlessRunnerChecksEveryCallBeforeDispatch) {
  const auto run = test_support::run_program(
      {test_support::binary_path("tessaline"), "--headless"},
      R"({"id":1,"window":"main","cmd":"no_such_command","args":{}})"
      "\n"
      R"({"id":2,"window":"other","cmd":"terminal_host","args":{"window":"main"}})"
      "\n"
      R"({"id":3,"cmd":"terminal_host","args":{}})"
      "\n"
      R"({"id":4,"window":"main","cmd":"plugin:window|set_title","args":{}})"
      "\n"
      R"({"id":5,"window":"main","cmd":"plugin:tray|new","args":{}})"
      "\n"
      R"({"id":6,"window":"main","cmd":"plugin:dialog|message","args":{}})"
      "\n"
      R"({"id":7,"window":"main","cmd":"terminal_host","args":{"origin":5}})"
      "\n");
  // Refused requests are answers, not failures of the program, so the status stays zero; the error
  // output is shown when it doesn't.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Keyed by id, so the comparison holds in whatever order the answers are printed, and a request
  // left unanswered shows up as a missing key.
  std::map<int, std::string> errors;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    const Json answer = Json::parse(line);
    // Even request 7, which passes the check, has to fail here: its integer origin is rejected
    // when the arguments are read.
    EXPECT_FALSE(answer["ok"].get<bool>()) << line;
    errors[answer["id"].get<int>()] = answer["error"].get<std::string>();
  }
  // Request 5 gets a different text from the other refusals: it names just the part after the bar
  // and says "not found" instead of blaming the ACL.
  const std::map<int, std::string> expected = {
      {1, "Command no_such_command not allowed by ACL"},
      {2, "Command terminal_host not allowed by ACL"},
      {3, "Command terminal_host not allowed by ACL"},
      {4, "Command plugin:window|set_title not allowed by ACL"},
      {5, "Command new not found"},
      {6, "Command plugin:dialog|message not allowed by ACL"},
      // Admitted: the dispatch reads the arguments and answers.
      {7,
       "invalid args `origin` for command `terminal_host`: invalid type: integer `5`, expected a "
       "string"},
  };
  EXPECT_EQ(errors, expected);
}

}  // namespace headless_access_test
}  // namespace
}  // namespace tessaline
