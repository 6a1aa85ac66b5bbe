// The owned runtime connector: one connection, proven and recorded before
// the request goes out, and a reply accepted only over that connection from
// 127.0.0.1:11435.
#include "src/terminal/diagnosis/connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/terminal/diagnosis/transport_fixture.h"

namespace tessaline::terminal_provider::testing {
namespace {
namespace connector_test {

using http_client::Connection;
using http_client::SocketAddress;
using ::tessaline::test_support::message;

// Checks the connector both on its own and inside a whole send. The direct tests hand it made-up
// address pairs: the connection step proves and records one, and the response check later compares
// the reply's pair with that record and with the owned address. The connector keeps this state, so
// each table row builds a new one. The last two tests send through a real peer, once on the IPv6
// loopback and once on the owned address. Refusals give the sentence below, except that a failing
// request check gives its own.
constexpr std::string_view kUnavailable =
    "Owned local AI runtime identity is unavailable or changed. Start a new local review.";

// Dereferences the parse result unchecked, so it is only for numeric addresses and ports that
// parse. Bad input is tested by calling parse_socket_address directly.
SocketAddress address(std::string_view ip, long port) {
  return *http_client::parse_socket_address(ip, port);
}

// The local end comes first and the remote end second. Only the remote one equals the owned
// runtime address.
Connection owned_connection() {
  return {address("127.0.0.1", 40'000), address("127.0.0.1", 11'435)};
}

class RuntimeConnector : public TransportTest {};

TEST_F(RuntimeConnector, SocketAddressesCompareByFamilyAndEveryPart) {
  EXPECT_EQ(address("127.0.0.1", 11'435), local_runtime::owned_runtime_address());
  EXPECT_NE(address("::1", 11'435), local_runtime::owned_runtime_address());
  // The IPv4-mapped form stands for the same host, but its family is IPv6, so it does not count as
  // the owned address.
  EXPECT_NE(address("::ffff:127.0.0.1", 11'435), local_runtime::owned_runtime_address());
  // Address and port are the same on both sides; only the scope number differs, 2 against 3.
  EXPECT_NE(address("fe80::1%2", 1), address("fe80::1%3", 1));
  // Names are not resolved. A port must fit in 16 bits, so 65'536 is one too many, and a scope
  // must be a number: %2 parses above, while %eth0 does not.
  EXPECT_FALSE(http_client::parse_socket_address("localhost", 1));
  EXPECT_FALSE(http_client::parse_socket_address("127.0.0.1", 65'536));
  EXPECT_FALSE(http_client::parse_socket_address("fe80::1%eth0", 1));
}

TEST_F(RuntimeConnector, TheConnectionStepPassesOnlyTheFirstProvenConnection) {
  int request_checks = 0;
  // The callback is the request's own check, counted here to show how often the connection step
  // gets as far as asking it.
  auto connector = local_runtime::new_owned_runtime_connector(identity(), [&] {
    ++request_checks;
    return Result<void>{};
  });
  EXPECT_EQ(message(local_runtime::owned_runtime_connector_call(*connector, owned_connection())),
            "ok");
  // A retry or a second connection through the same connector.
  EXPECT_EQ(message(local_runtime::owned_runtime_connector_call(*connector, owned_connection())),
            kUnavailable);
  // The second call was refused before the request check ran. Being the same address pair did not
  // help it: a connector passes one connection, not one address.
  EXPECT_EQ(request_checks, 1);
}

// Each row switches on a single cause of refusal. The first two must give the general sentence,
// while a failed request check must come through with its own words unchanged.
TEST_F(RuntimeConnector, ConnectionStepRefusals) {
  struct Row {
    const char* what;
    bool refuse_identity;
    bool runtime_gone;
    std::string request_check;  // empty: passes
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"identity refused (this platform's answer)", true, false, "", std::string(kUnavailable)},
      {"runtime stopped", false, true, "", std::string(kUnavailable)},
      {"request expired while connecting", false, false,
       "AI request expired. No diagnosis was accepted; remote processing may have started.",
       "AI request expired. No diagnosis was accepted; remote processing may have started."},
  };
  for (const Row& row : rows) {
    // Marking a runtime inactive would carry over into later rows, so each row gets its own.
    auto runtime = std::make_shared<local_setup::OwnedLocalRuntime>();
    // platform_ is shared by all rows, so the flag is assigned each time and not only when it is
    // true. Otherwise the first row's refusal would also decide the rows after it.
    platform_->refuse = row.refuse_identity;
    if (row.runtime_gone) runtime->mark_inactive();
    auto connector =
        local_runtime::new_owned_runtime_connector({platform_, runtime}, [&]() -> Result<void> {
          if (row.request_check.empty()) return {};
          return fail(row.request_check);
        });
    EXPECT_EQ(message(local_runtime::owned_runtime_connector_call(*connector, owned_connection())),
              row.expected)
        << row.what;
  }
  // Without this platform's runtime there is no identity to prove at all.
  auto unavailable = local_runtime::new_owned_runtime_connector(
      {local_setup::unavailable_local_ai_runtime(), runtime_}, [] { return Result<void>{}; });
  // The request check passes and the refusal flag was cleared by the last row, so the refusal
  // comes from the unavailable platform runtime.
  EXPECT_EQ(message(local_runtime::owned_runtime_connector_call(*unavailable, owned_connection())),
            kUnavailable);
}

// A reply has to pass two tests: its pair equals the recorded one, and its remote end is the owned
// address. The other-port and IPv6 rows record and reply with the same pair, so they pass the
// first test and fail only the second.
TEST_F(RuntimeConnector, TheReplyMustComeOverTheRecordedConnectionFromTheOwnedAddress) {
  struct Row {
    const char* what;
    std::optional<Connection> recorded;
    std::optional<Connection> replied;
    std::string expected;
  };
  const Connection owned = owned_connection();
  const Connection other_port{address("127.0.0.1", 40'000), address("127.0.0.1", 11'436)};
  // Differs from the owned connection only in its local port, 40'001 instead of 40'000, which is
  // enough to make it another connection.
  const Connection other_local{address("127.0.0.1", 40'001), address("127.0.0.1", 11'435)};
  const Connection ipv6{address("::1", 40'000), address("::1", 11'435)};
  const std::vector<Row> rows = {
      {"the recorded connection", owned, owned, "ok"},
      {"no connection information", owned, std::nullopt, std::string(kUnavailable)},
      {"nothing recorded", std::nullopt, owned, std::string(kUnavailable)},
      {"another local end", owned, other_local, std::string(kUnavailable)},
      {"127.0.0.1 on another port", other_port, other_port, std::string(kUnavailable)},
      {"[::1]:11435", ipv6, ipv6, std::string(kUnavailable)},
  };
  for (const Row& row : rows) {
    auto connector =
        local_runtime::new_owned_runtime_connector(identity(), [] { return Result<void>{}; });
    if (row.recorded) {
      // The connection step must accept the other-port and IPv6 pairs too, since it leaves the
      // address to the response check. ASSERT stops the test if it does not, because the row would
      // then be testing an empty record.
      ASSERT_TRUE(local_runtime::owned_runtime_connector_call(*connector, *row.recorded));
    }
    http_client::ResponseHead head;
    // The status is a success in each row, so only the connection information can decide the
    // outcome.
    head.status = 200;
    head.connection = row.replied;
    EXPECT_EQ(message(local_runtime::check_owned_runtime_response(*connector, head)), row.expected)
        << row.what;
  }
}

// Whether this machine (or this test's network namespace) has ::1.
bool ipv6_loopback_available() {
  // Fails where the system has no IPv6 support at all, which counts as no loopback.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  // Zero initialisation leaves the port at 0, so the system picks a free one and the probe cannot
  // collide with a port in use.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Support for IPv6 does not mean that ::1 is assigned. Binding to it fails when it is not.
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return bound;
}

TEST_F(RuntimeConnector, AReplyFromTheIpv6LoopbackFailsTheAddressCheck) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  start_peer(tessaline::test_support::local_runtime::Script{}, "::1");
  wire_.request_url = "http://[::1]:11435/v1/chat/completions";
  DiagnosisSendInputs inputs = send_inputs();
  // The expected URL follows the request URL, so the two still agree and the refusal comes from
  // the address the reply arrived from.
  inputs.expected_url = wire_.request_url;
  EXPECT_EQ(message(send_provider_diagnosis_request(inputs)), kUnavailable);
  // The connection itself was proven and the request went out.
  EXPECT_EQ(chat_requests(), 1u);
}

TEST_F(RuntimeConnector, AReplyOverTheOwnedConnectionPasses) {
  start_peer();
  auto response = send_provider_diagnosis_request(send_inputs());
  // ASSERT is needed here and on the next line, because the lines after them dereference the
  // response and its optional connection.
  ASSERT_TRUE(response) << message(response);
  ASSERT_TRUE(response->head().connection);
  EXPECT_EQ(response->head().connection->remote, local_runtime::owned_runtime_address());
  EXPECT_EQ(response->head().final_url, kLocalUrl);
}

}  // namespace connector_test
}  // namespace
}  // namespace tessaline::terminal_provider::testing
