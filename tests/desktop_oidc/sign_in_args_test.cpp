// The `action` arguments of the organization and Google sign-in commands,
// read through the command table as the front end sends them; texts from
// the serde oracle fixture.
#include "src/desktop_oidc/sign_in_args.h"

#include <gtest/gtest.h>

#include <string>

#include "src/desktop_google/sign_in_args.h"
#include "tests/support/argument_fixture.h"
#include "tests/support/command_table.h"

namespace tessaline {
namespace {
namespace sign_in_args_test {

// The text that stands before the decoder's own message. The last test spells it out in full
// again, so an accidental change here does not pass unnoticed.
constexpr std::string_view kOrganizationWrapper =
    "invalid args `action` for command `desktop_organization_sign_in`: ";
constexpr std::string_view kGoogleWrapper =
    "invalid args `action` for command `desktop_google_sign_in`: ";

TEST(SignInArgs, MatchSerdeFixtureVerbatim) {
  const test_support::ArgumentReaders readers = {
      {"OrganizationAction",
       [](const Json& v) {
         return test_support::argument_outcome(
             test_support::read_through_table("desktop_organization_sign_in", "action", v),
             kOrganizationWrapper);
       }},
      {"GoogleAction",
       [](const Json& v) {
         return test_support::argument_outcome(
             test_support::read_through_table("desktop_google_sign_in", "action", v),
             kGoogleWrapper);
       }},
  };
  // The returned number must exceed 40, so a fixture that yields few entries or none fails the
  // test.
  EXPECT_GT(test_support::expect_argument_fixture(readers), 40);
}

TEST(SignInArgs, PasswordsAreCopiedUnchanged) {
  auto start = records::read_json_value<desktop_oidc::Action>(
      Json::parse(R"({"password":" p\u00e9 w ","kind":"start"})"));
  ASSERT_TRUE(start);
  const auto& organization = std::get<desktop_oidc::ActionStart>(*start);
  ASSERT_TRUE(organization.password.has_value());
  EXPECT_EQ(organization.password->view(), " p\xc3\xa9 w ");

  auto none = records::read_json_value<desktop_oidc::Action>(Json::parse(R"({"kind":"start"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::get<desktop_oidc::ActionStart>(*none).password.has_value());

  // In the sequence form the kind comes first and its fields follow in order. An empty password is
  // read without complaint; google_sign_in is what refuses its length.
  auto unlink = records::read_json_value<desktop_google::Action>(Json::parse(R"(["unlink",""])"));
  ASSERT_TRUE(unlink);
  EXPECT_TRUE(std::get<desktop_google::ActionUnlink>(*unlink).password.empty());

  auto google =
      records::read_json_value<desktop_google::Action>(Json::parse(R"(["start","link","pw"])"));
  ASSERT_TRUE(google);
  EXPECT_EQ(std::get<desktop_google::ActionStart>(*google).intent, "link");
  EXPECT_EQ(std::get<desktop_google::ActionStart>(*google).password->view(), "pw");
}

TEST(SignInArgs, FailuresNameTheirOwnCommand) {
  // Google's start needs an intent. The organization's start has none, and the presence of a
  // password makes it a link.
  auto google = test_support::read_through_table(
      "desktop_google_sign_in", "action", Json::parse(R"({"kind":"start","password":"pw"})"));
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error().message,
            "invalid args `action` for command `desktop_google_sign_in`: missing field `intent`");
  // "link" is an intent for Google and no kind at all here, so the message lists the four kinds
  // that exist.
  auto organization = test_support::read_through_table("desktop_organization_sign_in", "action",
                                                       Json::parse(R"({"kind":"link"})"));
  ASSERT_FALSE(organization);
  EXPECT_EQ(organization.error().message,
            "invalid args `action` for command `desktop_organization_sign_in`: unknown variant "
            "`link`, expected one of `status`, `start`, `cancel`, `unlink`");
}

}  // namespace sign_in_args_test
}  // namespace
}  // namespace tessaline
