// The process outcome receipt check on the receipt of a real run: accepted
// as the hosted API would send it, and each refusal caused by one change of
// the receipt, the grant packet or the grant request view.
#include "src/governed/proofs/receipts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/records/canonical_bytes.h"
#include "terminal-policy/src/envelope.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_process_history {
namespace {
namespace receipts_test {

using test_support::message;

// Builds a matching set of inputs for verify_process_outcome_receipt from one run and then alters
// them case by case. The fixture executes the run when it is constructed, inputs() turns it into a
// new set of documents, and check() reduces the answer to a text, "ok" on success and the refusal
// sentence otherwise. Cases that aim at a rule behind the packet digest write that digest again,
// so that a stale digest does not answer first. The last test calls received_after_finish directly
// on a handmade journal.
constexpr const char* kRefusal =
    "Refresh this exact saved runbook authorization and its original source/device/independent "
    "authority.";

struct ReceivedRun : ::testing::Test {
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  // Has to stay below fixture and temp: members are initialised in declaration order, and the run
  // needs both of them.
  test_support::RunbookRun run =
      test_support::run_runbook_test_dispatch(fixture, temp.path() / "grant");

  struct Inputs {
    Json receipt_packet;
    Json view;
    Json grant_packet;
    policy::Scope scope;
    std::string actor_id;
    Json source;
    std::string device_key;
  };
  // The values follow the member order of Inputs. Swapping two of the Json members there would
  // still compile but hand the documents to the wrong parameters.
  Inputs inputs() const {
    return {test_support::process_outcome_receipt(fixture, run),
            fixture.grant_request_view(),
            fixture.grant_packet_value(),
            fixture.scope,
            fixture.verified.grant.requester_id,
            records::write_json(fixture.verified.grant.source),
            fixture.key.public_key_text()};
  }
  static std::string check(const Inputs& in) {
    return message(verify_process_outcome_receipt(in.receipt_packet, in.view, in.grant_packet,
                                                  in.scope, in.actor_id, in.source, in.device_key));
  }
};

using OutcomeReceipt = ReceivedRun;

TEST_F(OutcomeReceipt, AcceptsTheReceiptOfTheRunAndReturnsIt) {
  const Inputs in = inputs();
  auto accepted = verify_process_outcome_receipt(in.receipt_packet, in.view, in.grant_packet,
                                                 in.scope, in.actor_id, in.source, in.device_key);
  ASSERT_TRUE(accepted) << message(accepted);
  // Comparing the dumps shows that the accepted value is the whole packet with its digest, not
  // just the inner receipt.
  EXPECT_EQ(accepted->dump(), in.receipt_packet.dump());
}

TEST_F(OutcomeReceipt, RefusesOneChange) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string expected;
  };
  // The return type has to be spelled out. Without it the lambda would return a copy, and the
  // changes below would be lost with that copy.
  const auto receipt = [](Inputs& in) -> Json& { return in.receipt_packet["receipt"]; };
  // A change of a receipt member, with the packet's digest written again.
  const auto set = [&](const char* member, Json value) {
    // Captures by value because the returned function runs long after set() has returned;
    // references to member and value would dangle by then.
    return [=](Inputs& in) {
      receipt(in)[member] = value;
      test_support::redigest_receipt(in.receipt_packet);
    };
  };
  const std::uint64_t finished_at = test_support::kRunbookPreparedAt;
  // A receipt time equal to the finish passes and one second less is refused, while 2^53, one past
  // the largest safe integer, gets the number rule's own sentence. The key of 42 characters holds
  // 42 x 6 = 252 bits, which is 31 whole bytes and 4 bits short of 32.
  const std::vector<Case> cases = {
      {"received at the finish", set("received_at", finished_at), "ok"},
      {"received a second before the finish", set("received_at", finished_at - 1), kRefusal},
      {"received at 2^53", set("received_at", 9'007'199'254'740'992ULL),
       "Canonical numbers must be safe integers."},
      {"an independent witness", set("independent_process_witness", true), kRefusal},
      {"a retry authorized", set("execution_retry_authorized", true), kRefusal},
      {"a dependency unlock", set("dependency_unlock_authorized", true), kRefusal},
      {"another operation id", set("operation_id", "6a1f8e0c-3b5d-4c7e-9f2a-1d3c5e7f9a0c"),
       kRefusal},
      {"an 18th member", set("extra", false), kRefusal},
      {"device key with a trailing =", [](Inputs& in) { in.device_key += "="; }, kRefusal},
      {"device key of 31 bytes", [](Inputs& in) { in.device_key = std::string(42, 'A'); },
       kRefusal},
      {"the packet's digest of the proof",
       [&](Inputs& in) { in.receipt_packet["digest"] = receipt(in)["proof_digest"]; }, kRefusal},
      {"a stale proof digest",
       [&](Inputs& in) {
         // With the packet digest written again, the mismatch between the proof and its own digest
         // is what remains to be refused.
         receipt(in)["proof_digest"] = std::string(64, '0');
         test_support::redigest_receipt(in.receipt_packet);
       },
       kRefusal},
      {"a third packet member", [](Inputs& in) { in.receipt_packet["extra"] = 1; }, kRefusal},
      {"a grant payload with a space",
       [](Inputs& in) {
         std::string payload = in.grant_packet["envelope"]["payload"];
         in.grant_packet["envelope"]["payload"] = payload.insert(1, " ");
       },
       kRefusal},
      {"another actor", [](Inputs& in) { in.actor_id = "user:8"; }, kRefusal},
      {"another step source", [](Inputs& in) { in.source["command_index"] = 1; }, kRefusal},
      {"a view authorizing dispatch", [](Inputs& in) { in.view["dispatch_authorized"] = true; },
       kRefusal},
      {"a view of another grant digest",
       [](Inputs& in) { in.view["grant_digest"] = std::string(64, '1'); }, kRefusal},
      {"an invalid scope", [](Inputs& in) { in.scope.tenant_id = "a b"; },
       "Invalid terminal scope."},
      {"a proof of five journal entries",
       [&](Inputs& in) {
         // Removes the last of the six entries, then renews the digests from the inside out: the
         // packet digest covers the receipt, which contains proof_digest, so the reverse order
         // would leave the packet digest stale.
         Json& journal = receipt(in)["proof"]["outcome"]["journal"];
         journal.erase(journal.end() - 1);
         receipt(in)["proof_digest"] =
             records::canonical_digest_value(receipt(in)["proof"]).value_or("");
         test_support::redigest_receipt(in.receipt_packet);
       },
       kRefusal},
  };
  for (const Case& c : cases) {
    Inputs in = inputs();
    c.change(in);
    EXPECT_EQ(check(in), c.expected) << c.name;
  }
}

TEST_F(OutcomeReceipt, AGrantOfRevisionTwoIsRefused) {
  Inputs in = inputs();
  policy::runbook::Grant grant = fixture.verified.grant;
  grant.revision = 2;
  // Payload and packet digest both come from the changed grant and so agree with each other.
  in.grant_packet["envelope"]["payload"] = policy::canonical_record_bytes(grant).value();
  in.grant_packet["digest"] = policy::digest_runbook_grant(grant).value();
  EXPECT_EQ(check(in), kRefusal);
}

TEST(OutcomeReceiptTime, ReceivedAfterFinish) {
  Json entries = Json::array();
  for (int i = 0; i < 6; ++i) entries.push_back({{"data", {{"at", 100}}}});
  // The span only points into the storage of entries, so the array must not grow or go away while
  // journal is in use.
  const auto& items = entries.get_ref<const Json::array_t&>();
  const std::span<const Json> journal(items.data(), items.size());
  EXPECT_TRUE(received_after_finish(journal, 100));
  EXPECT_FALSE(received_after_finish(journal, 99));
  // Later than the finish at 100, yet refused, because the time is no longer a safe integer.
  EXPECT_FALSE(received_after_finish(journal, 9'007'199'254'740'992ULL));
}

}  // namespace receipts_test
}  // namespace
}  // namespace tessaline::terminal_runbook_process_history
