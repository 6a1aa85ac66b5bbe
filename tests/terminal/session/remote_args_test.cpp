// The `profile` argument of terminal_remote_profiles, read through the
// command table as the front end sends it; texts from the serde oracle fixture.
#include "src/terminal/session/remote_args.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/argument_fixture.h"
#include "tests/support/command_table.h"

namespace tessaline::terminal::remote {
namespace {
namespace remote_args_test {

// Put in front of the reader's own message. The fixture comparison receives it separately, and the
// missing-port test joins it to the expected ending.
constexpr std::string_view kWrapper =
    "invalid args `profile` for command `terminal_remote_profiles`: ";

// Holds ten members and leaves out transport, tailnet and peer_id, so reading it shows their
// defaults.
Json ssh_profile() {
  return Json::parse(R"({"id":"7f1e2d3c-0000-4000-8000-000000000001","label":"box",
    "mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"",
    "host":"h","user":"u","port":22})");
}

TEST(RemoteProfileArgs, MatchSerdeFixtureVerbatim) {
  const test_support::ArgumentReaders readers = {
      {"Profile", [](const Json& v) {
         auto read = test_support::read_through_table("terminal_remote_profiles", "profile", v);
         // A null result is a successful read without a profile, so it gets its own word before
         // argument_outcome sees it.
         if (read && read->is_null()) return std::string("none");
         return test_support::argument_outcome(read, kWrapper);
       }}};
  // Requiring more than 20 keeps an empty or shortened fixture from passing unnoticed.
  EXPECT_GT(test_support::expect_argument_fixture(readers), 20);
}

// A payload without the key and one with an explicit null take different ways in but must both end
// as null.
TEST(RemoteProfileArgs, AbsentOrNullIsNoProfile) {
  auto absent =
      test_support::read_payload_through_table("terminal_remote_profiles", "profile", "{}");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_TRUE(absent->is_null());
  auto null =
      test_support::read_through_table("terminal_remote_profiles", "profile", Json(nullptr));
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_TRUE(null->is_null());
}

TEST(RemoteProfileArgs, DefaultsAndTheirRoundTrip) {
  auto read = records::read_json_value<Profile>(ssh_profile());
  ASSERT_TRUE(read);
  const Profile& profile = *read;
  EXPECT_EQ(profile.transport, "encrypted");
  EXPECT_EQ(profile.tailnet, "");
  EXPECT_EQ(profile.peer_id, "");
  EXPECT_EQ(profile.port, 22);

  // The stored form is the written object; reading it back gives the same
  // profile, and its members stand in declaration order.
  const Json written = records::write_json(profile);
  auto again = records::read_json_value<Profile>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, profile);
  EXPECT_EQ(written.begin().key(), "id");
  EXPECT_EQ((--written.end()).key(), "peer_id");
  // The ten members given plus the three defaults: defaults are written out, not dropped.
  EXPECT_EQ(written.size(), 13u);
}

TEST(RemoteProfileArgs, EveryRouteNeedsTheConnectionFields) {
  Json ssm = ssh_profile();
  ssm["mode"] = "ssm";
  // Port belongs to the ssh sample, yet with mode "ssm" its absence is still an error: the mode
  // does not relax the required members.
  ssm.erase("port");
  auto read = test_support::read_through_table("terminal_remote_profiles", "profile", ssm);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, std::string(kWrapper) + "missing field `port`");
}

}  // namespace remote_args_test
}  // namespace
}  // namespace tessaline::terminal::remote
