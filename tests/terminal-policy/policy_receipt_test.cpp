/*
 * Pins how a device's receipt is reconciled with the server's: the device receipt survives only
 * when both agree on a clean allow, and otherwise it becomes a denial. The tests build an allowed
 * receipt on top of deny_receipt, alter one member, and compare the whole result with the expected
 * denial. The serialised layout, the ordered comparison of Cedar results and the strict reader are
 * checked alongside.
 */
#include "terminal-policy/src/policy_receipt.h"

#include <gtest/gtest.h>

#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace policy_receipt_test {

// Starts from a denial and overwrites it, so evaluator, schema and the false fallback flag keep
// the values deny_receipt gives them. Each call returns a separate value, so changing one side of
// a comparison leaves the other alone.
Receipt allowed() {
  Receipt receipt = deny_receipt("default_deny");
  receipt.application_decision = "Allow";
  receipt.code = "allowed";
  receipt.input_digest = std::string(64, 'a');
  receipt.risk = "egress";
  receipt.cedar = CedarResult{"Allow", {"policy0", "policy1"}, {}};
  receipt.obligations = {"explicit_consent", "final_redaction", "no_fallback"};
  return receipt;
}

TEST(PolicyReceipt, DenyReceiptCarriesTheDeviceEvaluatorAndSchema) {
  const Receipt receipt = deny_receipt("stale_authority");
  EXPECT_EQ(receipt.evaluator, "cedar-4.12.0");
  EXPECT_EQ(receipt.schema, "varex-boundary-1");
  EXPECT_EQ(receipt.application_decision, "Deny");
  EXPECT_EQ(receipt.code, "stale_authority");
  EXPECT_EQ(receipt.risk, "unknown");
  EXPECT_FALSE(receipt.input_digest || receipt.cedar || receipt.fallback_authorized);
  EXPECT_TRUE(receipt.obligations.empty());
  // Comparing the whole dump fixes the member order too, and shows that unset optionals are
  // written as null instead of being left out.
  EXPECT_EQ(serialize_receipt(receipt).dump(),
            R"({"evaluator":"cedar-4.12.0","schema":"varex-boundary-1","application_decision":)"
            R"("Deny","code":"stale_authority","input_digest":null,"risk":"unknown","cedar":null,)"
            R"("obligations":[],"fallback_authorized":false})");
}

TEST(PolicyReceipt, AgreementKeepsTheDeviceReceipt) {
  EXPECT_EQ(reconcile_policy_receipt(allowed(), allowed()), allowed());
}

TEST(PolicyReceipt, EveryDisagreementDenies) {
  // The expected denial is the device receipt with only its decision and code replaced. Risk,
  // obligations, digest and Cedar result must come from the device even where the server's differ.
  const auto denied = [](const Receipt& device, const std::optional<Receipt>& server) {
    const Receipt result = reconcile_policy_receipt(device, server);
    Receipt expected = device;
    expected.application_decision = "Deny";
    expected.code = "runtime_disagreement_or_denial";
    return result == expected;
  };
  EXPECT_TRUE(denied(allowed(), std::nullopt));
  // Each entry changes only the server's copy. Order counts in the lists, so the same two reasons
  // swapped are a disagreement. The evaluator and schema entries use each other's valid string,
  // which must not pass in the wrong member.
  const std::vector<std::pair<const char*, void (*)(Receipt&)>> server_changes = {
      {"reasons order", [](Receipt& r) { std::swap(r.cedar->reasons[0], r.cedar->reasons[1]); }},
      {"obligations order", [](Receipt& r) { std::swap(r.obligations[0], r.obligations[2]); }},
      {"fallback", [](Receipt& r) { r.fallback_authorized = true; }},
      {"null input digest", [](Receipt& r) { r.input_digest.reset(); }},
      {"other input digest", [](Receipt& r) { r.input_digest = std::string(64, 'b'); }},
      {"evaluator", [](Receipt& r) { r.evaluator = "varex-boundary-1"; }},
      {"schema", [](Receipt& r) { r.schema = "cedar-4.12.0"; }},
      {"decision", [](Receipt& r) { r.application_decision = "Deny"; }},
      {"code", [](Receipt& r) { r.code = "default_deny"; }},
      {"risk", [](Receipt& r) { r.risk = "observational"; }},
      {"no cedar", [](Receipt& r) { r.cedar.reset(); }},
      {"cedar errors", [](Receipt& r) { r.cedar->errors = {"e"}; }},
      {"fewer obligations", [](Receipt& r) { r.obligations.pop_back(); }},
  };
  for (const auto& [name, change] : server_changes) {
    Receipt server = allowed();
    change(server);
    EXPECT_TRUE(denied(allowed(), server)) << name;
  }
  // Both sides receive the same change and so agree with each other. The denial has to come from
  // the device receipt's own content: agreement alone is not enough.
  const std::vector<std::pair<const char*, void (*)(Receipt&)>> device_changes = {
      {"device denied", [](Receipt& r) { r.application_decision = "Deny"; }},
      {"no input digest", [](Receipt& r) { r.input_digest.reset(); }},
      {"cedar denied", [](Receipt& r) { r.cedar->decision = "Deny"; }},
      {"no cedar", [](Receipt& r) { r.cedar.reset(); }},
  };
  for (const auto& [name, change] : device_changes) {
    Receipt device = allowed();
    change(device);
    EXPECT_TRUE(denied(device, device)) << name;
  }
  // Cedar errors on both sides: the device's own errors refuse it.
  Receipt with_errors = allowed();
  // The Cedar decision is still Allow here; a list of errors that is not empty is enough to deny.
  with_errors.cedar->errors = {"error"};
  EXPECT_TRUE(denied(with_errors, with_errors));
  // A device receipt that already denied keeps everything but its code.
  const Receipt stale = deny_receipt("stale_authority");
  EXPECT_TRUE(denied(stale, allowed()));
}

TEST(PolicyReceipt, CedarResultsCompareInOrder) {
  // The members are decision, reasons and errors. Each comparison below differs from this value in
  // just one of them.
  const CedarResult a{"Allow", {"p0", "p1"}, {"e0"}};
  EXPECT_TRUE(cedar_results_equal(a, a));
  EXPECT_FALSE(cedar_results_equal(a, CedarResult{"Allow", {"p1", "p0"}, {"e0"}}));
  EXPECT_FALSE(cedar_results_equal(a, CedarResult{"Deny", {"p0", "p1"}, {"e0"}}));
  EXPECT_FALSE(cedar_results_equal(a, CedarResult{"Allow", {"p0", "p1"}, {}}));
}

TEST(PolicyReceipt, ReaderRefusesUndeclaredAndMiscasedMembers) {
  Json value = serialize_receipt(allowed());
  EXPECT_TRUE(testing::reads<Receipt>(value.dump()));
  EXPECT_FALSE(testing::reads<Receipt>(testing::with(value, "extra", 1).dump()));
  // The value is kept under a name that differs only in case. This must fail, as the declared
  // member is missing and the new one is undeclared.
  Json miscased = testing::without(value, "risk");
  miscased["Risk"] = "egress";
  EXPECT_FALSE(testing::reads<Receipt>(miscased.dump()));
}

}  // namespace policy_receipt_test
}  // namespace
}  // namespace tessaline::policy
