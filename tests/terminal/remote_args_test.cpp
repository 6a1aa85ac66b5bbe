// The `profile` argument of terminal_remote_profiles, read as the front end
// sends it; texts from the serde oracle fixture.
#include "src/terminal/remote_args.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/argument_fixture.h"

namespace tessaline::terminal::remote {
namespace {

constexpr std::string_view kWrapper =
    "invalid args `profile` for command `terminal_remote_profiles`: ";

// Gives ten keys and leaves out `transport`, `tailnet` and `peer_id`, so that a test can see what
// the reader fills in for them.
Json ssh_profile() {
  return Json::parse(R"({"id":"7f1e2d3c-0000-4000-8000-000000000001","label":"box",
    "mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"",
    "host":"h","user":"u","port":22})");
}

TEST(RemoteProfileArgs, MatchSerdeFixtureVerbatim) {
  const testing::ArgumentReaders readers = {
      {"Profile", [](const Json& v) {
         auto read = read_remote_profile_arg(v);
         // A read has two layers, a Result around an optional. This test must come before the
         // double dereference below, since a null argument succeeds with nothing inside.
         if (read && !*read) return std::string("none");
         return testing::argument_outcome(
             read ? Result<Profile>(**read) : Result<Profile>(fail(read.error().message)),
             kWrapper);
       }}};
  // The floor on the count makes a run that compared few or no cases fail.
  EXPECT_GT(testing::expect_argument_fixture(readers), 20);
}

TEST(RemoteProfileArgs, AbsentOrNullIsNoProfile) {
  auto absent = read_remote_profile_arg(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto null = read_remote_profile_arg(Json(nullptr));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
}

TEST(RemoteProfileArgs, DefaultsAndTheirRoundTrip) {
  auto read = read_remote_profile_arg(ssh_profile());
  ASSERT_TRUE(read && *read);
  const Profile& profile = **read;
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
  // The order holds only if the JSON object keeps insertion order; with sorted keys `aws_profile`
  // would come before `id`.
  EXPECT_EQ(written.begin().key(), "id");
  EXPECT_EQ((--written.end()).key(), "peer_id");
  // The ten keys given plus the three defaults: defaulted members are written out too, not
  // skipped.
  EXPECT_EQ(written.size(), 13u);
}

TEST(RemoteProfileArgs, EveryRouteNeedsTheConnectionFields) {
  // Only `port` is taken away, so the refusal can name no other field, and the `ssm` mode does not
  // excuse its absence.
  Json ssm = ssh_profile();
  ssm["mode"] = "ssm";
  ssm.erase("port");
  auto read = read_remote_profile_arg(ssm);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, std::string(kWrapper) + "missing field `port`");
}

}  // namespace
}  // namespace tessaline::terminal::remote
