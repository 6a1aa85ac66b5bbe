// The Drive connection's Google sign-in: the client files the command
// refuses and accepts (real private files chosen in the scripted dialog),
// the guards it takes and releases, a cancellation while its dialog is
// open, and the authorization request it prepares (listener, PKCE pair,
// state, scope and the nine parameters in order).
#include "src/service_connections/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <future>
#include <set>

#include "common/url.h"
#include "tests/service_connections/command_world.h"

namespace tessaline::service_connections::test {
namespace {
namespace oauth_test {

using records::Permission;

// Has 27 bytes, which the length cases build on: 229 letters plus this suffix make an ID of 256.
constexpr char kSuffix[] = ".apps.googleusercontent.com";
// The answer these tests expect once the client file has been accepted, so here it marks success.
// Cancellation and missing randomness give other answers, which shows that both are noticed before
// this point.
constexpr char kEnd[] = "Google browser sign-in is currently supported on macOS.";
// Expected when the file's mode is too open, whatever its content: the 0644 case holds the same
// JSON as the first accepted one.
constexpr char kClientRefused[] =
    "Choose a private desktop OAuth client file owned by you (permissions 600), up to 8 KiB.";

Configuration drive(std::vector<Permission> permissions = {Permission::read}) {
  return configuration(Source::google_drive, "https://www.googleapis.com/drive/v3",
                       std::move(permissions));
}

// Takes JSON values rather than strings so that a case can put a number where text belongs, as
// with the ID 1234 and the secret 7.
std::string client_file(const Json& id, const Json& secret) {
  return Json{{"installed", {{"client_id", id}, {"client_secret", secret}}}}.dump();
}

// RFC 7636's S256, computed here without the product's helper.
std::string s256(std::string_view verifier) {
  // A SHA-256 digest is 32 bytes. Base64 turns each 3 bytes into 4 characters, so it becomes 44
  // characters plus a terminating zero, which fits the 64-byte buffer below.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char encoded[64] = {};
  // The returned length leaves out the terminating zero, so the string built from it holds the
  // text alone.
  const int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  // Swaps the two characters that differ in the URL-safe alphabet. The loop after it drops the
  // padding, one "=" for 32 bytes, which leaves 43 characters.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Accepts the unpadded base64url alphabet. An empty text passes too, so the caller checks the
// length separately.
bool url_safe(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

class FailingRandom final : public RandomSource {
 public:
  // Fails without writing to the buffer, so a caller that ignored the result would go on with
  // bytes that were never drawn.
  Result<void> fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
};

using ServiceOAuthSignIn = CommandWorld;

// The refusal must come before any dialog and must still release the guard, or later connections
// would be turned away as busy.
TEST_F(ServiceOAuthSignIn, OnlyDriveSignsInWithGoogle) {
  for (const Source source : {Source::github, Source::clickup}) {
    EXPECT_EQ(run("oauth", configuration(source, "")),
              "Browser OAuth is not configured for this source. Use its supported provider token "
              "flow.");
  }
  EXPECT_TRUE(scripted.shown().empty()) << "no dialog";
  EXPECT_FALSE(flags.service_connect_busy.load());
  // Declines the next message dialog. Connect then reports "cancelled", an answer it can give only
  // after getting past the guard.
  scripted.answer_message(false);
  EXPECT_TRUE(run("connect", github()).starts_with(R"({"state":"cancelled")"))
      << "the connection guard was released";
}

// The limits are tested from both sides: a 255-byte secret passes and 256 bytes fail, and an ID of
// 229 + 27 = 256 bytes fails. The suffix alone passes as an ID, so no text is required before it.
// JSON without an "installed" member, even an array, gets the web app sentence.
TEST_F(ServiceOAuthSignIn, TheClientFile) {
  const std::string id = std::string("1234-desk") + kSuffix;
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    std::string answer;
  } cases[] = {
      {"a Desktop client", client_file(id, "GOCSPX-secret"), 0600, kEnd},
      {"a web client", Json{{"web", {{"client_id", id}, {"client_secret", "s"}}}}.dump(), 0600,
       "Google OAuth client must be a Desktop app, not a web app."},
      {"not JSON", "installed: yes", 0600,
       "Choose the downloaded Google Desktop OAuth client JSON."},
      {"an array", "[1]", 0600, "Google OAuth client must be a Desktop app, not a web app."},
      {"installed is not an object", R"({"installed":[]})", 0600,
       "Google Desktop client ID missing."},
      {"only the suffix", client_file(kSuffix, "s"), 0600, kEnd},
      {"a 256-byte ID", client_file(std::string(229, 'a') + kSuffix, "s"), 0600,
       "Google Desktop client ID missing."},
      {"another last byte", client_file(id.substr(0, id.size() - 1) + "n", "s"), 0600,
       "Google Desktop client ID missing."},
      {"a numeric ID", client_file(1234, "s"), 0600, "Google Desktop client ID missing."},
      {"a 255-byte secret", client_file(id, std::string(255, 's')), 0600, kEnd},
      {"an empty secret", client_file(id, ""), 0600, "Desktop client configuration incomplete."},
      {"a 256-byte secret", client_file(id, std::string(256, 's')), 0600,
       "Desktop client configuration incomplete."},
      {"a numeric secret", client_file(id, 7), 0600, "Desktop client configuration incomplete."},
      {"a 0644 client file", client_file(id, "GOCSPX-secret"), 0644, kClientRefused},
  };
  for (const auto& c : cases) {
    // The case's index goes into the file name, so each case has a file of its own and no mode or
    // content carries over from the one before.
    choose(private_file(std::string("client-") + std::to_string(&c - cases) + ".json", c.content,
                        c.mode));
    EXPECT_EQ(run("oauth", drive()), c.answer) << c.name;
    // Both guards must be free after refusals and accepted files alike, as a guard left set would
    // block the next case.
    EXPECT_FALSE(flags.service_connect_busy.load()) << c.name;
    EXPECT_FALSE(flags.service_sign_in_busy.load()) << c.name;
  }
  // Looks into the inner store directly, so the check does not depend on the commands under test.
  EXPECT_TRUE(store->inner.read(entry_of(Source::google_drive)).value() == std::nullopt)
      << "a sign-in stores nothing";
  EXPECT_TRUE(services->requests().empty());
}

TEST_F(ServiceOAuthSignIn, ClosingTheChooserCancels) {
  // No location stands for a chooser closed without a choice.
  scripted.answer_location(std::nullopt);
  EXPECT_EQ(
      run("oauth", drive()),
      R"({"state":"cancelled","configuration":null,"items":[],"message":"Sign-in cancelled."})");
  EXPECT_EQ(scripted.shown(),
            std::vector<std::string>{"Select downloaded Google Desktop OAuth client JSON"});
}

// A cancel request counts only for the sign-in that is running. The first half cancels too early
// and the sign-in still runs to its end; the second cancels while the chooser is open.
TEST_F(ServiceOAuthSignIn, CancellationIsSeenAtTheEnd) {
  const std::string file = client_file(std::string("1234-desk") + kSuffix, "GOCSPX-secret");
  // A request made while no sign-in runs does not reach the next one.
  EXPECT_TRUE(run("cancel", drive()).starts_with(R"({"state":"cancelled")"));
  choose(private_file("client.json", file));
  EXPECT_EQ(run("oauth", drive()), kEnd);

  // The hold has to be in place before the sign-in starts, or the scripted chooser could answer
  // before the cancel is sent.
  dialogs.hold("Select downloaded Google Desktop OAuth client JSON");
  choose(private_file("client.json", file));
  // Runs on a second thread because the command stays blocked in the held dialog while this thread
  // sends the others.
  auto signing_in = std::async(std::launch::async, [this] { return run("oauth", drive()); });
  // Without this wait the cancel could arrive before the sign-in has begun and be dropped, as in
  // the first half.
  ASSERT_TRUE(dialogs.wait_reached());
  EXPECT_EQ(run("oauth", drive()), "Finish the current source connection first.");
  EXPECT_TRUE(run("cancel", drive()).starts_with(R"({"state":"cancelled")"));
  // The chooser now returns a valid file, so only the remembered cancellation can cause the
  // refusal below.
  dialogs.release();
  EXPECT_EQ(signing_in.get(), "Account changed or sign-in cancelled.");
  EXPECT_FALSE(flags.service_sign_in_busy.load());
}

TEST_F(ServiceOAuthSignIn, TheAuthorizationRequest) {
  const std::string id = std::string("1234-desk") + kSuffix;
  auto first = prepare_google_authorization(id, {Permission::read});
  auto second = prepare_google_authorization(id, {Permission::read, Permission::update});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  for (const auto* prepared : {&*first, &*second}) {
    ASSERT_GE(prepared->listener.socket.get(), 0);
    // Asks the system for the bound address, so the redirect URI is compared with the port really
    // in use and not with a value the code reports about itself.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(prepared->listener.socket.get(), reinterpret_cast<sockaddr*>(&address),
                            &length),
              0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(prepared->redirect_uri,
              "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/oauth/callback");
    // 43 characters of unpadded base64url carry 32 bytes; 43 is also the shortest verifier that
    // PKCE allows.
    for (std::string_view token : {prepared->verifier.view(), prepared->state.view()}) {
      EXPECT_EQ(token.size(), 43u);
      EXPECT_TRUE(url_safe(token)) << token;
    }
    EXPECT_EQ(prepared->challenge, s256(prepared->verifier.view()));

    const std::string text(prepared->url.view());
    const std::string endpoint = "https://accounts.google.com/o/oauth2/v2/auth?";
    ASSERT_TRUE(text.starts_with(endpoint)) << text;
    std::vector<std::string> names;
    std::vector<std::string> values;
    // Parsing undoes the percent-encoding, so the values compare with the plain ones, while the
    // names keep their order in the query.
    for (auto& [name, value] : url::parse_form_urlencoded(text.substr(endpoint.size()))) {
      names.push_back(name);
      values.push_back(value);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type",
                                               "scope", "state", "code_challenge",
                                               "code_challenge_method", "access_type", "prompt"}));
    // Must stop the test on a mismatch, because the lines below index up to values[8].
    ASSERT_EQ(values.size(), 9u);
    EXPECT_EQ(values[0], id);
    EXPECT_EQ(values[1], prepared->redirect_uri);
    EXPECT_EQ(values[2], "code");
    EXPECT_EQ(values[3], prepared->scope);
    EXPECT_EQ(values[4], prepared->state.view());
    EXPECT_EQ(values[5], prepared->challenge);
    EXPECT_EQ(values[6], "S256");
    EXPECT_EQ(values[7], "offline");
    EXPECT_EQ(values[8], "consent");
  }
  // Read alone asks for the read-only scope; adding update widens it to the full Drive scope.
  EXPECT_EQ(first->scope, "https://www.googleapis.com/auth/drive.readonly");
  EXPECT_EQ(second->scope, "https://www.googleapis.com/auth/drive");
  // A set drops duplicates, so a verifier reused as the state, or a value repeated in the second
  // request, would leave fewer than four entries.
  const std::set<std::string> drawn = {
      std::string(first->verifier.view()), std::string(first->state.view()),
      std::string(second->verifier.view()), std::string(second->state.view())};
  EXPECT_EQ(drawn.size(), 4u) << "every draw differs";
  // Both listeners are still open on the loopback address at this point, so they cannot share a
  // port.
  EXPECT_NE(first->listener.port, second->listener.port);
}

TEST_F(ServiceOAuthSignIn, NoRandomness) {
  FailingRandom random;
  EXPECT_EQ(sentence(prepare_google_authorization("x" + std::string(kSuffix), {Permission::read},
                                                  random)),
            "OAuth randomness unavailable.");
  // Repeats the failure through the whole command. The answer is not the usual end sentence, so
  // the request is prepared before that end is reached.
  command_services.random = &random;
  choose(private_file("client.json", client_file(std::string("1234-desk") + kSuffix, "s")));
  EXPECT_EQ(run("oauth", drive()), "OAuth randomness unavailable.");
}

}  // namespace oauth_test
}  // namespace
}  // namespace tessaline::service_connections::test
