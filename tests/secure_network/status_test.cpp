// The Tailscale status read against fake clients (shell scripts standing in
// for the client at a candidate path), the document rules, the JSON form
// and the peer check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/installed_programs.h"
#include "src/secure_network.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::secure_network {
namespace {
namespace status_test {

// This longer sentence belongs to a client that ran and ended badly: a non-zero exit, a signal or
// a kill at the deadline. Output that cannot be used gives the shorter "Tailscale status
// unavailable." instead.
constexpr const char* kRunFailed =
    "Tailscale status unavailable. Open the official client and sign in to your approved "
    "tailnet.";
// The peer check gives this one sentence whichever part fails to match, so a caller cannot tell a
// wrong tailnet from an offline peer.
constexpr const char* kPeerMissing =
    "Required Tailscale peer is unavailable or your tailnet changed. Reconnect to the approved "
    "tailnet; no public fallback is allowed.";

// The smallest document these tests treat as connected: running, online and with a usable tailnet
// name. Other cases change one or two members of it, so a different result comes from that change.
Json connected(Json peers) {
  return {{"BackendState", "Running"},
          {"Self", {{"Online", true}}},
          {"CurrentTailnet", {{"Name", "example.ts.net"}}},
          {"Peer", std::move(peers)}};
}

// The addresses and the online flag are taken as JSON values rather than typed ones, so a test can
// pass a wrong type, such as the text "true" for the flag.
Json peer(std::string id, Json ips = Json::array({"100.64.0.7"}), Json online = true) {
  return {{"ID", std::move(id)},
          {"HostName", "build-box"},
          {"TailscaleIPs", std::move(ips)},
          {"Online", std::move(online)}};
}

// Success becomes the empty string, which lets a table hold the expected result as one text.
std::string message(const Result<TailscaleStatus>& result) {
  return result ? "" : result.error().message;
}

class SecureNetworkStatusClient : public ::testing::Test {
 protected:
  // A client at the second candidate path (the first does not exist) whose
  // script body is `body`.
  StatusReadOptions client(const std::string& body) {
    const auto path = dir.path() / "tailscale";
    {
      // The block closes the script before it is run; Linux refuses to execute a file that is
      // still open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0755);
    StatusReadOptions options;
    // The missing first entry means that each read through this helper also has to step past a
    // candidate that does not exist.
    options.candidates = {dir.path() / "missing", path};
    return options;
  }
  // The document a client prints.
  std::string document(const std::string& text) {
    // The text goes through a file so that the script can print it with cat, with no shell quoting
    // of the JSON. Each call rewrites the same file, so a path returned earlier then shows the
    // newer text.
    const auto path = dir.path() / "status.json";
    std::ofstream(path) << text;
    return path.string();
  }

  test_support::TempDir dir;
};

TEST_F(SecureNetworkStatusClient, NoCandidateIsNotInstalledAndStartsNothing) {
  StatusReadOptions options;
  options.candidates = {dir.path() / "a", dir.path()};  // a directory is not a client
  // A missing client is a successful read with its own state, not an error.
  const auto status = read_tailscale_status(options);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(desktop_api::serialize_secure_network_status(*status),
            R"({"installed":false,"state":"not_installed","tailnet":null,"peers":[]})");
}

// The default candidates end with where Tailscale's own Linux packages put
// the client, and the earlier locations are tried first.
TEST_F(SecureNetworkStatusClient, TheDefaultCandidatesEndWithTheDistributionDirectory) {
  // While this object lives, the default candidate paths are looked up below the temporary
  // directory, so a client installed on the machine does not take part.
  const platform::installed_programs::ScopedSearchRoot root(dir.path());
  auto place = [&](const std::string& absolute, const std::string& tailnet) {
    // Joining an absolute path would discard the directory on the left, so the leading slash is
    // dropped first: "/usr/bin/tailscale" lands in usr/bin below the temporary directory.
    const auto path = dir.path() / std::filesystem::path(absolute).relative_path();
    std::filesystem::create_directories(path.parent_path());
    // The document has a tailnet name but no running state, so it reads as signed out. The name is
    // what tells which of the placed clients answered.
    std::ofstream(path) << "#!/bin/sh\necho '"
                        << Json{{"CurrentTailnet", {{"Name", tailnet}}}}.dump() << "'\n";
    ::chmod(path.c_str(), 0755);
  };
  auto tailnet = [] {
    const auto status = read_tailscale_status();
    if (!status) return status.error().message;
    return status->state + " " + status->tailnet.value_or("none");
  };
  EXPECT_EQ(tailnet(), "not_installed none");
  // The clients are placed from the last location tried to the first. Earlier ones stay in place,
  // so each new name in the answer shows that its location comes before those already filled.
  place("/usr/bin/tailscale", "packaged.ts.net");
  EXPECT_EQ(tailnet(), "signed_out packaged.ts.net");
  place("/opt/homebrew/bin/tailscale", "homebrew.ts.net");
  EXPECT_EQ(tailnet(), "signed_out homebrew.ts.net");
  place("/usr/local/bin/tailscale", "local.ts.net");
  EXPECT_EQ(tailnet(), "signed_out local.ts.net");
}

TEST_F(SecureNetworkStatusClient, RunsWithStatusJsonAndReadsTheDocument) {
  // An address with a NUL byte inside is no address, though its head is.
  const std::string doc = document(
      connected({{"n1", peer("nPeer1",
                             Json::array({std::string("100.64.0.9\0 evil", 15), "100.64.0.7"}))}})
          .dump());
  // The script compares its first two arguments and their count, so it goes on only for exactly
  // "status --json". Anything else exits with 3 and would fail the read.
  const auto status = read_tailscale_status(
      client("[ \"$1 $2 $#\" = \"status --json 2\" ] || exit 3\ncat '" + doc + "'"));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(
      desktop_api::serialize_secure_network_status(*status),
      R"({"installed":true,"state":"connected","tailnet":"example.ts.net","peers":[{"id":"nPeer1","name":"build-box","ips":["100.64.0.7"],"online":true}]})");
}

TEST_F(SecureNetworkStatusClient, ExitCodesAndOutputs) {
  const std::string valid = document(connected(Json::object()).dump());
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // "" for success
  };
  std::string padded = "{}";
  // The two braces plus the padding make exactly the limit. JSON allows trailing blanks, so the
  // text stays valid and only its size can decide the case.
  padded.append(kStatusOutputLimit - 2, ' ');
  const std::string exact = document(padded);
  const std::string over = (dir.path() / "over.json").string();
  // One more blank makes the limit plus one. It gets a file of its own because the helper above
  // would overwrite the text of exactly the limit.
  std::ofstream(over) << padded << ' ';
  // The exit status outranks the output: a printed document does not count when the client then
  // exits with 1. A clean exit with empty or broken output gives the short sentence, since the run
  // itself succeeded.
  const std::vector<Case> cases = {
      {"exit 1 after a valid document", "cat '" + valid + "'\nexit 1", kRunFailed},
      {"killed by a signal", "kill -9 $$", kRunFailed},
      {"not JSON", "echo '{'", "Tailscale status unavailable."},
      {"empty output", "exit 0", "Tailscale status unavailable."},
      {"exactly the limit", "cat '" + exact + "'", ""},
      {"one byte over the limit", "cat '" + over + "'", "Tailscale status exceeds limit."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(read_tailscale_status(client(c.body))), c.expected) << c.name;
  }
}

TEST_F(SecureNetworkStatusClient, AChildLeftOnStdoutDoesNotHoldTheRead) {
  const std::string valid = document(connected(Json::object()).dump());
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe, so end of file alone would not arrive for a
  // minute. The read has to finish on the client's own exit.
  const auto status = read_tailscale_status(client("cat '" + valid + "'\nsleep 60 &\nexit 0"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->state, "connected");
  // The descendant would keep the pipe open for a minute.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(SecureNetworkStatusClient, AClientThatNeverExitsIsKilledAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // The client has already printed a valid document when it is killed; output without a clean exit
  // is not accepted.
  const auto status = read_tailscale_status(client("echo '{}'\nsleep 60 &\nsleep 60"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(message(status), kRunFailed);
  // The lower bound shows that the client got nearly five seconds under the default limit. The
  // upper one is loose for slow machines but far below the 60-second sleeps, so waiting for either
  // of them would fail.
  EXPECT_GE(took, std::chrono::milliseconds(4'900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(SecureNetworkStatusClient, ADescendantThatLeftTheGroupHoldsTheReadOnlyUntilTheDeadline) {
  const std::string valid = document(connected(Json::object()).dump());
  const std::filesystem::path pid_file = dir.path() / "left.pid";
  // The descendant starts a session of its own, so killing the client's
  // group misses it, and keeps the output pipe open; the client waits until
  // it has left, then exits 0 after a valid document.
  StatusReadOptions options = client("cat '" + valid + "'\nsetsid sh -c 'echo $$ > \"" +
                                     pid_file.string() + "\"; exec sleep 30' &\nwhile [ ! -s '" +
                                     pid_file.string() + "' ]; do sleep 0.01; done\nexit 0");
  // The short limit keeps the test quick. The client exits 0 after a valid document, but the
  // output never reaches its end before the limit, so the read fails instead of using what has
  // arrived.
  options.time_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto status = read_tailscale_status(options);
  const auto took = std::chrono::steady_clock::now() - start;
  std::ifstream in(pid_file);
  pid_t left = 0;
  in >> left;
  // This ends the stray sleep. An unread id stays 0, which kill would take as the test's own
  // process group.
  if (left > 0) ::kill(left, SIGKILL);
  EXPECT_EQ(message(status), "Tailscale status unavailable.");
  // Only a hang detector: the descendant would hold the pipe for 30 s.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(SecureNetworkStatusClient, AnUnstartableClient) {
  const auto path = dir.path() / "tailscale";
  // The file exists, so it is chosen as the client, but its mode has no execute bit and the start
  // fails. That has its own sentence and is not reported as "not installed".
  std::ofstream(path) << "not a program";
  ::chmod(path.c_str(), 0644);
  StatusReadOptions options;
  options.candidates = {path};
  EXPECT_EQ(message(read_tailscale_status(options)), "Tailscale client unavailable.");
}

TEST_F(SecureNetworkStatusClient, PeerCheckPassesTheReadsSentence) {
  // An address with a NUL byte inside is no address, though its head is.
  const std::string doc = document(
      connected({{"n1", peer("nPeer1",
                             Json::array({std::string("100.64.0.9\0 evil", 15), "100.64.0.7"}))}})
          .dump());
  // The address asked for is the second in the document; the malformed one before it is dropped
  // without failing the peer.
  EXPECT_TRUE(require_tailscale_peer("example.ts.net", "nPeer1", "100.64.0.7",
                                     client("cat '" + doc + "'")));
  // The document still matches, but the read itself fails, and its sentence reaches the caller in
  // place of the peer sentence.
  EXPECT_EQ(require_tailscale_peer("example.ts.net", "nPeer1", "100.64.0.7",
                                   client("cat '" + doc + "'\nexit 1"))
                .error()
                .message,
            kRunFailed);
  StatusReadOptions none;
  // With no candidates the read succeeds as not installed, so the refusal comes from the peer
  // check and carries its sentence.
  none.candidates = {};
  EXPECT_EQ(require_tailscale_peer("example.ts.net", "nPeer1", "100.64.0.7", none).error().message,
            kPeerMissing);
}

TEST(SecureNetworkStatusDocument, StatesAndRefusals) {
  Json many = Json::object();
  // Keys p0 to p511 with ids id0 to id511 give exactly 512 peers; the one added below makes 513.
  for (int i = 0; i < 512; ++i) {
    const std::string number = std::to_string(i);
    many[std::string("p").append(number)] = peer(std::string("id").append(number));
  }
  Json too_many = many;
  too_many["last"] = peer("last");
  struct Case {
    const char* name;
    Json document;
    std::string expected;  // a sentence, or "state tailnet"
  };
  // The document is taken by value, so the shared base stays unchanged from case to case. Calls
  // can be nested to change two members.
  auto with = [](Json doc, const char* key, Json value) {
    doc[key] = std::move(value);
    return doc;
  };
  const Json base = connected(Json::object());
  // A tailnet name that is empty, holds a space or is longer than 253 bytes is dropped, and the
  // state falls to signed out without an error. Peer faults do end the read, except an empty id,
  // which does not. Peers are not judged when the state is signed out: a null peer member passes
  // while the backend is starting.
  const std::vector<Case> cases = {
      {"connected, no peers", base, "connected example.ts.net"},
      {"stopped", with(base, "BackendState", "Stopped"), "signed_out example.ts.net"},
      {"self offline", with(base, "Self", {{"Online", false}}), "signed_out example.ts.net"},
      {"self online as text", with(base, "Self", {{"Online", "true"}}),
       "signed_out example.ts.net"},
      {"tailnet 254 bytes", with(base, "CurrentTailnet", {{"Name", std::string(254, 'a')}}),
       "signed_out -"},
      {"tailnet 253 bytes", with(base, "CurrentTailnet", {{"Name", std::string(253, 'a')}}),
       "connected " + std::string(253, 'a')},
      {"empty tailnet", with(base, "CurrentTailnet", {{"Name", ""}}), "signed_out -"},
      {"tailnet with a space", with(base, "CurrentTailnet", {{"Name", "a b"}}), "signed_out -"},
      {"tailnet with an at sign", with(base, "CurrentTailnet", {{"Name", "ada@example.com"}}),
       "connected ada@example.com"},
      {"no tailnet, not running", with(with(base, "CurrentTailnet", nullptr), "BackendState", "x"),
       "signed_out -"},
      {"peer null", with(base, "Peer", nullptr), "Tailscale peer status unavailable."},
      {"peer missing",
       [&] {
         // A missing member is a different document from a null one, so it has its own case; both
         // give the same refusal.
         Json d = base;
         d.erase("Peer");
         return d;
       }(),
       "Tailscale peer status unavailable."},
      {"peer array", with(base, "Peer", Json::array()), "Tailscale peer status unavailable."},
      {"peer null but stopped", with(with(base, "Peer", nullptr), "BackendState", "Starting"),
       "signed_out example.ts.net"},
      {"512 peers", connected(many), "connected example.ts.net"},
      {"513 peers", connected(too_many),
       "Too many Tailscale peers. Contact your network administrator."},
      {"empty id", connected({{"a", peer("")}}), "connected example.ts.net"},
      {"id with a dot", connected({{"a", peer("n.1")}}), "Tailscale peer identity invalid."},
      {"id of 129 bytes", connected({{"a", peer(std::string(129, 'x'))}}),
       "Tailscale peer identity invalid."},
      {"id of 128 bytes", connected({{"a", peer(std::string(128, 'x'))}}),
       "connected example.ts.net"},
      {"id a number", connected({{"a", with(peer("x"), "ID", 7)}}),
       "Tailscale peer identity invalid."},
      {"addresses missing",
       connected({{"a",
                   [] {
                     // The member is removed here, while the next case gives it a wrong type.
                     // Neither is read as an empty address list.
                     Json p = peer("x");
                     p.erase("TailscaleIPs");
                     return p;
                   }()}}),
       "Tailscale addresses unavailable."},
      {"addresses a text", connected({{"a", peer("x", "100.64.0.1")}}),
       "Tailscale addresses unavailable."},
      {"a later bad peer ends the read", connected({{"a", peer("x")}, {"b", peer("y.z")}}),
       "Tailscale peer identity invalid."},
  };
  for (const Case& c : cases) {
    const auto status = status_from_document(c.document);
    // A dash stands for a dropped tailnet, so "signed_out -" checks the state and the missing name
    // in one comparison.
    const std::string got =
        status ? status->state + " " + status->tailnet.value_or("-") : status.error().message;
    EXPECT_EQ(got, c.expected) << c.name;
    // A status that is not connected carries no peers, even when its tailnet name is kept.
    if (status && status->state != "connected") {
      EXPECT_TRUE(status->peers.empty()) << c.name;
    }
    if (status) {
      // A document can only come from a client, so the installed flag is set in the signed-out
      // cases as well.
      EXPECT_TRUE(status->installed) << c.name;
    }
  }
  // At the limit the whole list is kept; it is not cut short.
  EXPECT_EQ(status_from_document(connected(many))->peers.size(), 512u);
}

TEST(SecureNetworkStatusDocument, PeerFields) {
  struct Case {
    const char* name;
    Json host;
    std::string expected;
  };
  // An unfit host name is replaced by "Device" and does not fail the read. The limit is 253 bytes.
  // The bytes c2 85 encode the control character U+0085 and are refused, while c3 a9 encodes an
  // accented letter and is kept. An empty name stays empty.
  const std::vector<Case> cases = {
      {"tab", "a\tb", "Device"},
      {"254 bytes", std::string(254, 'h'), "Device"},
      {"253 bytes", std::string(253, 'h'), std::string(253, 'h')},
      {"empty", "", ""},
      {"C1 control", "a\xc2\x85", "Device"},
      {"non-ASCII letter", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"not a text", 5, "Device"},
  };
  for (const Case& c : cases) {
    Json p = peer("x");
    p["HostName"] = c.host;
    EXPECT_EQ(status_from_document(connected({{"a", p}}))->peers.at(0).name, c.expected) << c.name;
  }
  // The flag must be a JSON boolean: the text "true" reads as offline, not as an error.
  Json offline = peer("x", Json::array({"100.64.0.1"}), "true");
  EXPECT_FALSE(status_from_document(connected({{"a", offline}}))->peers.at(0).online);
  // Members are taken in document order, whatever their names.
  const auto ordered =
      status_from_document(connected({{"z", peer("first")}, {"a", peer("second")}}));
  // Here "z" is written before "a", so a container that sorts its keys would swap the two peers.
  EXPECT_EQ(ordered->peers.at(0).id, "first");
  EXPECT_EQ(ordered->peers.at(1).id, "second");
}

TEST(SecureNetworkStatusDocument, KeptAddresses) {
  // The first four elements are dropped: outside the ranges, a NUL inside, just past the IPv4
  // range, and a number. The explicit length of 15 keeps the bytes after the NUL in the string.
  // The next four are kept, and the last, though in range, is left out because four is the most
  // that are kept.
  const Json elements = Json::array(
      {"192.168.1.4", std::string("100.64.0.9\0 evil", 15), "100.128.0.1", 7, "100.64.0.1",
       "fd7a:115c:a1e0::1", "100.127.255.255", "FD7A:115C:A1E0:0:0:0:0:2", "100.100.100.100"});
  // Kept addresses stay as they were written: the upper-case, uncompressed IPv6 form is not
  // rewritten.
  EXPECT_EQ(keep_tailscale_addresses(elements),
            (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1", "100.127.255.255",
                                      "FD7A:115C:A1E0:0:0:0:0:2"}));
  struct Case {
    std::string_view text;
    bool tailscale;
  };
  for (const Case& c : std::vector<Case>{{"100.64.0.0", true},
                                         {"100.63.255.255", false},
                                         {"100.127.255.255", true},
                                         {"100.128.0.1", false},
                                         {"fd7a:115c:a1e0:ffff::1", true},
                                         {"fd7a:115c:a1e1::1", false},
                                         {"fd7a:115c:a1e0::1%eth0", false},
                                         {"[fd7a:115c:a1e0::1]", false},
                                         {"100.64.0.1 ", false},
                                         {std::string_view("100.64.0.1\0 evil", 16), false},
                                         {std::string_view("100.64.0.1\0", 11), false},
                                         {"", false}}) {
    EXPECT_EQ(is_tailscale_address(c.text), c.tailscale) << c.text;
  }
}

TEST(SecureNetworkStatusDocument, PeerCheck) {
  // The second peer differs from the first by being offline, so its case below fails on that flag
  // although its id and address match.
  TailscaleStatus status =
      status_from_document(
          connected({{"a", peer("nPeer1", Json::array({"100.64.0.7", "fd7a:115c:a1e0::7"}))},
                     {"b", peer("nPeer2", Json::array({"100.64.0.8"}), false)}}))
          .value();
  struct Case {
    const char* name;
    const char* tailnet;
    const char* peer_id;
    const char* host;
    bool passes;
  };
  // The values are compared as text. The longer IPv6 spelling names the same address yet is
  // refused, and so is a tailnet that differs in one capital letter. An address must belong to the
  // peer that was named, not just to some peer of the tailnet.
  const std::vector<Case> cases = {
      {"match", "example.ts.net", "nPeer1", "100.64.0.7", true},
      {"ipv6 as written", "example.ts.net", "nPeer1", "fd7a:115c:a1e0::7", true},
      {"ipv6 written longer", "example.ts.net", "nPeer1", "fd7a:115c:a1e0:0:0:0:0:7", false},
      {"tailnet case", "Example.ts.net", "nPeer1", "100.64.0.7", false},
      {"offline peer", "example.ts.net", "nPeer2", "100.64.0.8", false},
      {"other peer's address", "example.ts.net", "nPeer1", "100.64.0.8", false},
      {"outside the ranges", "example.ts.net", "nPeer1", "10.0.0.7", false},
  };
  for (const Case& c : cases) {
    const auto checked = check_tailscale_peer(status, c.tailnet, c.peer_id, c.host);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kPeerMissing) << c.name;
    }
  }
  // Only the state changes here; the same tailnet, id and address passed in the first case, so the
  // refusal comes from the state alone.
  status.state = "signed_out";
  EXPECT_FALSE(check_tailscale_peer(status, "example.ts.net", "nPeer1", "100.64.0.7"));
}

}  // namespace status_test
}  // namespace
}  // namespace tessaline::secure_network
