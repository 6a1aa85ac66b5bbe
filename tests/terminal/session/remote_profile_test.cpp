// The rules, descriptions and JSON form of a saved remote connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/installed_programs.h"
#include "src/records/record_reader.h"
#include "src/terminal/session/remote.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal::remote {
namespace {
namespace remote_profile_test {

// The canonical lower-case spelling. The braced and URN cases below are built from it, and the
// others are written out as variations of it.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// These sentences are compared as exact text. One sentence can stand for several fields: host,
// user and port share kDevice, so a case has to break a single field to show which rule it tests.
constexpr const char* kName = "Use a connection name of 1–80 characters.";
constexpr const char* kAws = "Enter an AWS profile, region and EC2 instance ID.";
constexpr const char* kDevice = "Enter a valid device hostname/IP, SSH username and port.";
constexpr const char* kTransport =
    "Choose a supported encrypted route. Tailscale requires a direct SSH peer.";

// A profile that passes every check, with transport, tailnet and peer_id left at their defaults.
// Tests start from it and break one thing, so a refusal can be put down to that change.
Profile ssh_profile() {
  Profile p;
  p.id = kId;
  p.label = "Build box";
  p.mode = "ssh";
  p.host = "build.example.test";
  p.user = "ops";
  p.port = 22;
  return p;
}

// Keeps the device fields of the SSH profile, which the "aws_ssh" route needs for the machine
// behind the jump host, and adds the AWS fields that both AWS routes check.
Profile aws_profile(std::string mode) {
  Profile p = ssh_profile();
  p.mode = std::move(mode);
  p.aws_profile = "prod";
  p.region = "eu-west-1";
  p.instance_id = "i-1234abcd";
  p.jump_user = "ec2-user";
  return p;
}

// Turns the result into one string, with "" for a valid profile, so that accepted and refused
// cases fit in the same table.
std::string check(const Profile& p) {
  auto valid = validate_remote_connection_input(p);
  return valid ? "" : valid.error().message;
}

struct Case {
  const char* name;
  // Each case has a lambda of its own type; std::function lets them share one vector.
  std::function<void(Profile&)> change;
  std::string expected;  // "" = valid
};

// The first rule that fails decides the sentence, so the order of the checks is part of what
// callers see.
TEST(RemoteProfile, ValidationRulesInOrder) {
  const std::vector<Case> cases = {
      {"ssh base", [](Profile&) {}, ""},
      {"upper-case id", [](Profile& p) { p.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, ""},
      {"braced id", [](Profile& p) { p.id = std::string("{") + kId + "}"; }, ""},
      {"urn id", [](Profile& p) { p.id = std::string("urn:uuid:") + kId; }, ""},
      {"plain 32 id", [](Profile& p) { p.id = "0f8fad5bd9cb469fa16570867728950e"; }, ""},
      {"URN upper prefix", [](Profile& p) { p.id = std::string("URN:UUID:") + kId; },
       "Invalid connection ID."},
      {"id with g", [](Profile& p) { p.id = "0f8fad5b-d9cb-469f-a165-70867728950g"; },
       "Invalid connection ID."},
      {"bad id hides bad label",
       [](Profile& p) {
         // Both id and label are broken, and the id sentence is expected, which fixes the id check
         // ahead of the label check.
         p.id = "x";
         p.label = "";
       },
       "Invalid connection ID."},
      {"two spaces label", [](Profile& p) { p.label = "  "; }, kName},
      {"spaced letter label", [](Profile& p) { p.label = " a "; }, ""},
      {"80 ascii", [](Profile& p) { p.label = std::string(80, 'a'); }, ""},
      {"81 ascii", [](Profile& p) { p.label = std::string(81, 'a'); }, kName},
      {"82 bytes of 41 chars",
       [](Profile& p) {
         // "é" takes two bytes in UTF-8, so 41 of them make 82 bytes. That is refused although 41
         // is well under 80, so the limit counts bytes, not characters.
         p.label.clear();
         for (int i = 0; i < 41; ++i) p.label += "é";
       },
       kName},
      {"tab", [](Profile& p) { p.label = "a\tb"; }, kName},
      {"line feed", [](Profile& p) { p.label = "a\nb"; }, kName},
      {"U+0085",
       [](Profile& p) {
         // The literal is split because a hex escape takes every hex digit that follows: "\x85b"
         // would be read as one oversized escape. The bytes C2 85 are the control character
         // U+0085.
         p.label =
             "a\xC2\x85"
             "b";
       },
       kName},
      {"DEL", [](Profile& p) { p.label = "a\x7f"; }, kName},
      {"mode", [](Profile& p) { p.mode = "SSH"; }, "Unsupported connection route."},
      {"ipv6 host", [](Profile& p) { p.host = "fd7a:115c:a1e0::1"; }, ""},
      {"ipv4 host", [](Profile& p) { p.host = "10.0.0.1"; }, ""},
      {"bracketed ipv6", [](Profile& p) { p.host = "[::1]"; }, kDevice},
      {"space in host", [](Profile& p) { p.host = "a b"; }, kDevice},
      {"leading dash host", [](Profile& p) { p.host = "-a"; }, kDevice},
      {"port 0", [](Profile& p) { p.port = 0; }, kDevice},
      {"user 65", [](Profile& p) { p.user = std::string(65, 'u'); }, kDevice},
      {"tailscale ssh",
       [](Profile& p) {
         // The Tailscale route needs both a tailnet and a peer id; the two cases after this one
         // break them one at a time.
         p.transport = "tailscale";
         p.tailnet = "example.ts.net";
         p.peer_id = "nPeer1";
       },
       ""},
      {"tailscale empty tailnet",
       [](Profile& p) {
         p.transport = "tailscale";
         p.peer_id = "nPeer1";
       },
       kTransport},
      {"tailscale bad peer",
       [](Profile& p) {
         // The peer id may contain "_" but not begin with it, as in the identifier rule tested
         // below.
         p.transport = "tailscale";
         p.tailnet = "t";
         p.peer_id = "_x";
       },
       kTransport},
      {"other transport", [](Profile& p) { p.transport = "plain"; }, kTransport},
  };
  for (const Case& c : cases) {
    // A new base for each case keeps one case's change from leaking into the next.
    Profile p = ssh_profile();
    c.change(p);
    EXPECT_EQ(check(p), c.expected) << c.name;
  }
}

// The identifier rule of saved records at each maximum the connection
// check uses: letters, digits, "-", "." and "_", never first a punctuation.
TEST(CanonicalTextChecks, RecordIdentifier) {
  // Each limit is tested on both sides of its edge: 32 letters pass at limit 32 and 33 fail.
  for (const std::size_t limit : {32u, 64u, 128u, 253u}) {
    EXPECT_TRUE(is_plain_name(std::string(limit, 'a'), limit)) << limit;
    EXPECT_FALSE(is_plain_name(std::string(limit + 1, 'a'), limit)) << limit;
  }
  // All of these are shorter than 32 bytes, so a refusal comes from a character, its position or
  // the empty text, not from the length. The last one shows that letters means ASCII letters.
  const std::pair<const char*, bool> cases[] = {
      {"a", true},    {"0", true},    {"a-b.c_d", true},    {"", false},
      {"-a", false},  {".a", false},  {"_a", false},        {"a:b", false},
      {"a b", false}, {"a/b", false}, {"a\xC3\xA9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_plain_name(text, 32), valid) << text;
}

TEST(RemoteProfile, AwsRoutes) {
  EXPECT_EQ(check(aws_profile("ssm")), "");
  EXPECT_EQ(check(aws_profile("aws_ssh")), "");
  Profile long_id = aws_profile("ssm");
  // Seventeen hex digits after "i-"; the base profile has the short form with eight.
  long_id.instance_id = "i-0123456789abcdef0";
  EXPECT_EQ(check(long_id), "");
  // Nine digits fall between the two accepted lengths, the prefix must be lower case, and "g" is
  // no hex digit.
  for (const char* bad : {"i-123456789", "I-1234abcd", "i-1234abcg"}) {
    Profile p = aws_profile("ssm");
    p.instance_id = bad;
    EXPECT_EQ(check(p), kAws) << bad;
  }
  // Session Manager needs no device fields; they are kept as they are.
  Profile ssm = aws_profile("ssm");
  ssm.host = "";
  ssm.user = "";
  ssm.port = 0;
  EXPECT_EQ(check(ssm), "");
  Profile jump = aws_profile("aws_ssh");
  // The jump user is checked apart from the other AWS fields and has a sentence of its own.
  jump.jump_user = "";
  EXPECT_EQ(check(jump), "Enter the jump host SSH username.");
  for (const char* mode : {"ssm", "aws_ssh"}) {
    Profile p = aws_profile(mode);
    // The tailnet and peer id are well formed, so it is the pairing of Tailscale with an AWS route
    // that is refused.
    p.transport = "tailscale";
    p.tailnet = "t";
    p.peer_id = "peer";
    EXPECT_EQ(check(p), kTransport) << mode;
  }
}

TEST(RemoteProfile, Descriptions) {
  Profile ssh = ssh_profile();
  ssh.port = 2222;
  EXPECT_EQ(describe_remote_connection(ssh), "SSH ops@build.example.test:2222");
  EXPECT_EQ(describe_remote_transport(ssh), "SSH / AWS TLS encryption");
  EXPECT_EQ(describe_remote_connection(aws_profile("ssm")),
            "AWS Session Manager shell on i-1234abcd · eu-west-1 · profile prod");
  // The port is written out even when it is 22.
  EXPECT_EQ(describe_remote_connection(aws_profile("aws_ssh")),
            "SSH ops@build.example.test:22 through AWS i-1234abcd · eu-west-1 · profile prod · "
            "jump user ec2-user");
  // Changing the transport changes the description from the general encryption text to the exact
  // tailnet and peer.
  ssh.transport = "tailscale";
  ssh.tailnet = "example.ts.net";
  ssh.peer_id = "nPeer1";
  EXPECT_EQ(describe_remote_transport(ssh), "Tailscale required: example.ts.net · nPeer1");
}

TEST(RemoteProfile, StoredFormDefaultsAndWritesAllMembers) {
  // Two accepted forms: an object with its members in any order, and an array whose values follow
  // the member order. The array stops after ten values, at port 0, so the last three members take
  // their defaults just as the absent ones of the object do.
  const auto read = records::read_json_text<std::vector<Profile>>(
      R"([{"port":22,"id":"a","label":"l","mode":"ssh","aws_profile":"","region":"",)"
      R"("instance_id":"","jump_user":"","host":"h","user":"u"},)"
      R"(["b","l","ssm","p","r","i-1234abcd","","","",0]])");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].transport, "encrypted");
  EXPECT_EQ((*read)[1].tailnet, "");
  // Writing does not repeat the form that was read: both entries come out as objects with all
  // thirteen members in one fixed order, although "port" came first in the input.
  const auto text = write_remote_profile_list(*read);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"id":"a","label":"l","mode":"ssh","aws_profile":"","region":"","instance_id":"",)"
      R"("jump_user":"","host":"h","user":"u","port":22,"transport":"encrypted","tailnet":"",)"
      R"("peer_id":""},{"id":"b","label":"l","mode":"ssm","aws_profile":"p","region":"r",)"
      R"("instance_id":"i-1234abcd","jump_user":"","host":"","user":"","port":0,)"
      R"("transport":"encrypted","tailnet":"","peer_id":""}])");
  // An empty list is still JSON text, which the reader can take back.
  EXPECT_EQ(write_remote_profile_list({}).value(), "[]");
}

TEST(RemoteProfile, RemoteStartAlwaysEndsInASentence) {
  EXPECT_EQ(remote_terminal_unavailable(ssh_profile()),
            "Remote terminals await native Windows validation.");
  // Validation comes before the platform's answer, so a bad port gives the device sentence.
  Profile bad = ssh_profile();
  bad.port = 0;
  EXPECT_EQ(remote_terminal_unavailable(bad), kDevice);
  // With no Tailscale client installed the peer check fails closed, with no
  // public fallback.
  const test_support::TempDir empty;
  // The directory is declared first and so outlives the search root that is made from its path.
  const platform::installed_programs::ScopedSearchRoot nothing_installed(empty.path());
  Profile tailscale = ssh_profile();
  tailscale.transport = "tailscale";
  tailscale.tailnet = "example.ts.net";
  tailscale.peer_id = "nPeer1";
  tailscale.host = "100.100.1.2";
  EXPECT_EQ(remote_terminal_unavailable(tailscale),
            "Required Tailscale peer is unavailable or your tailnet changed. Reconnect to the "
            "approved tailnet; no public fallback is allowed.");
}

}  // namespace remote_profile_test
}  // namespace
}  // namespace tessaline::terminal::remote
