// The live diagnosis actions as they arrive inside "local_ai": buffered, so
// a tag may also be the variant's position 0 to 6. The serde oracle's texts
// for the same cases are compared through the command table in
// ipc_actions_test.cpp.
#include "src/terminal/diagnosis/context_live_ipc.h"

#include <gtest/gtest.h>

#include <string>

#include "src/records/content.h"

namespace tessaline::terminal::context_live_ipc {
namespace {
namespace context_live_ipc_test {

// The text goes through content_from_json before the tag is read, so the reader works on buffered
// content, the same shape it gets when the action sits inside a larger message.
Result<LiveAction> read(std::string_view json) {
  return read_live_action_tag(records::content_from_json(Json::parse(json)));
}

// Folds success and failure into one string, so a single table can mix accepted and refused
// inputs. The marker `<read>` matches none of the expected error texts, so an unexpected success
// can't pass for an error.
std::string error_of(std::string_view json) {
  auto action = read(json);
  return action ? std::string("<read>") : action.error().message;
}

TEST(LiveActionArgs, DisableHasNoMembers) {
  // The four texts cross two choices: object or sequence, and tag by name or by position. Counting
  // from 0 through `select`, `start`, `disable`, the third variant is 2, so `[2]` and
  // `["disable"]` must give the same action.
  for (const char* json : {R"({"kind":"disable"})", R"(["disable"])", R"({"kind":2})", "[2]"}) {
    auto action = read(json);
    ASSERT_TRUE(action) << json << ": " << action.error().message;
    EXPECT_TRUE(std::holds_alternative<Disable>(*action)) << json;
  }
  struct Case {
    const char* json;
    const char* expected;
  };
  // The refusals differ by what goes wrong first. Seven variants give positions 0 to 6, so 7 is a
  // value out of range, while -1 and 2.0 are refused by type before a range matters, even though
  // 2.0 equals a valid position. Names match by exact case, and a bare string is no form of a
  // tagged enum.
  const Case cases[] = {
      {R"({"kind":"disable","attachment_id":"a"})",
       "unknown field `attachment_id`, there are no fields"},
      {R"(["disable",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"("disable")",
       R"(invalid type: string "disable", expected internally tagged enum LiveAction)"},
      {R"({"kind":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":2.0})", "invalid type: floating point `2.0`, expected variant identifier"},
      {R"({"kind":"Select","attachment_id":"a"})",
       "unknown variant `Select`, expected one of `select`, `start`, `disable`, `review`, `send`, "
       "`cancel`, `freshness`"},
      {R"({"attachment_id":"a"})", "missing field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;
}

TEST(LiveActionArgs, AttachmentAndTicketMembers) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // In the sequence form the tag is taken off before the rest is counted: `["select"]` has length
  // 0 and `["select","a","b"]` has length 2. An empty attachment_id reads, because only its type
  // is checked here; a number, a null or a sequence is refused.
  const Case cases[] = {
      {R"(["select","a"])", "<read>"},
      {R"({"kind":"start","attachment_id":""})", "<read>"},
      {R"({"kind":"select"})", "missing field `attachment_id`"},
      {R"(["select"])",
       "invalid length 0, expected struct variant LiveAction::Select with 1 element"},
      {R"(["select","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"select","attachment_id":"a","ticket":["r",1]})",
       "unknown field `ticket`, expected `attachment_id`"},
      {R"({"kind":"review","attachment_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"review","attachment_id":null})", "invalid type: null, expected a string"},
      {R"({"kind":"review","attachment_id":["a"]})", "invalid type: sequence, expected a string"},
      {R"(["send","a"])",
       "invalid length 1, expected struct variant LiveAction::Send with 2 elements"},
      {R"({"kind":"send","ticket":["r",1]})", "missing field `attachment_id`"},
      {R"({"kind":"send","attachment_id":"a"})", "missing field `ticket`"},
      {R"({"kind":"cancel","ticket":"r"})",
       R"(invalid type: string "r", expected struct ReviewTicket)"},
      {R"(["freshness"])",
       "invalid length 0, expected struct variant LiveAction::Freshness with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;

  // Either member order reads the same Send.
  auto first =
      read(R"({"kind":"send","attachment_id":"a","ticket":{"review_id":"r","generation":1}})");
  // This text also writes the ticket as a sequence where the first used an object, so the equality
  // below covers both the member order and the two ticket shapes.
  auto last = read(R"({"kind":"send","ticket":["r",1],"attachment_id":"a"})");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(*first, *last);
  // Comparing with a value written out by hand catches the case where both texts are read wrongly
  // in the same way.
  EXPECT_EQ(std::get<Send>(*first), (Send{"a", {"r", 1}}));
}

TEST(LiveActionArgs, TicketsOfAnyFormRead) {
  // The ticket form rule is the handler's ("Local request ticket invalid.").
  const std::string short_id(63, 'a');
  const std::string upper(64, 'A');
  // Both tickets break the form that check_local_request_ticket demands: one has 63 digits, the
  // other upper-case digits and generation 0. They must still read here, or the user would get a
  // parse error in place of the handler's message.
  for (const std::string& ticket : {R"({"review_id":")" + short_id + R"(","generation":1})",
                                    R"({"review_id":")" + upper + R"(","generation":0})"}) {
    auto send = read(R"({"kind":"send","attachment_id":"a","ticket":)" + ticket + "}");
    ASSERT_TRUE(send) << ticket << ": " << send.error().message;
    auto cancel = read(R"(["cancel",)" + ticket + "]");
    ASSERT_TRUE(cancel) << ticket << ": " << cancel.error().message;
  }
  // The sequence form nests: the ticket is itself a sequence inside the action's. The id keeps its
  // 63 characters, neither padded nor cut.
  auto send = read(R"(["send","a",[")" + short_id + R"(",1]])");
  ASSERT_TRUE(send);
  EXPECT_EQ(std::get<Send>(*send).ticket.review_id.size(), 63u);
}

}  // namespace context_live_ipc_test
}  // namespace
}  // namespace tessaline::terminal::context_live_ipc
