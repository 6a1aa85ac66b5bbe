// A frozen batch entry as the hosted API returns it for a request that a
// real device key signed, for the verification and fetch tests.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/governed/batch/frozen_plan.h"
#include "src/governed/batch_broker/frozen_batch.h"
#include "terminal-policy/src/batch_plan.h"
#include "tests/support/batch_plan.h"

namespace tessaline::terminal_batch_broker::frozen_batch_fixture {

namespace batch = policy::batch;
using terminal_batch::BatchRequest;
using terminal_batch::FrozenEntry;
using terminal_batch::FrozenRecord;

// Builds a frozen batch entry in the order the real parts would: `sample_request` makes a plan
// that passes the rules, and `freeze` digests it, signs it with a key derived from one repeated
// byte, and digests the finished record. The times and ids are fixed, so the tests can shift a
// single value and know which rule it meets. `kExpected` names the same scope, user, device and
// batch as the sample plan, and these have to change together.
constexpr std::uint64_t kIssuedAt = 1'700'000'000;
// With the default creation time of issue plus 5 s, an entry is 55 s old at this moment.
constexpr std::uint64_t kNow = kIssuedAt + 60;

inline std::string uuid(int n) {
  return test_support::numbered_uuid(n);
}

inline std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return bytes;
}

inline std::string public_key_text(std::uint8_t fill) {
  const auto key = crypto::ed25519_public_key(seed(fill)).value();
  return base64url_encode(key);
}

// The review digest is left out because it depends on the entry. Tests copy this value and fill it
// in.
inline const FrozenBatchExpectation kExpected{
    {"tenant", "workspace"}, "user-1", uuid(0xd), uuid(0xb), ""};

inline BatchRequest sample_request() {
  batch::Plan p;
  p.schema_version = 1;
  p.kind = "terminal_batch_plan";
  p.tenant_id = "tenant";
  p.workspace_id = "workspace";
  p.batch_id = uuid(0xb);
  p.requester_id = "user-1";
  p.device_id = uuid(0xd);
  p.concurrency = 2;
  p.target_timeout_seconds = 30;
  p.stage_timeout_seconds = 60;
  const std::string digest(64, 'c');
  // Target and asset share one id, and all four targets share the accepted revision `uuid(0x300)`,
  // since verification refuses a batch that breaks either rule. The last field runs 0, 1, 2, 2.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    p.targets.push_back({id, id, uuid(0x100 + i), uuid(0x200 + i), uuid(0x300), 1, uuid(0x400 + i),
                         1, digest, digest, digest, static_cast<std::uint8_t>(i < 2 ? i : 2)});
  }
  return {1, std::string(terminal_batch::kBatchRequestKind), uuid(0xe), kIssuedAt, p};
}

// The service's frozen entry of a request the device signed with `signer`.
inline FrozenEntry freeze(BatchRequest request, std::uint64_t created_at = kIssuedAt + 5,
                          std::uint8_t signer = 7) {
  FrozenRecord record;
  record.schema_version = 1;
  record.kind = terminal_batch::kFrozenRecordKind;
  record.tenant_id = "tenant";
  record.workspace_id = "workspace";
  // From here on the request is read through the record, because the parameter has been moved
  // from.
  record.request = std::move(request);
  record.request_digest = terminal_batch::canonical_digest_batch_request(record.request).value();
  // A plan that breaks the rules may have no digest. The fallback lets `freeze` still return an
  // entry, so a test can see verification refuse the plan.
  record.plan_digest =
      policy::digest_batch_plan(record.request.plan).value_or(std::string(64, '0'));
  // The signed text comes from the request alone, so a test can choose another creation time and
  // the signature still holds.
  const std::string text = terminal_batch::frozen_batch_signing_text(record.request).value();
  const auto signature =
      crypto::ed25519_sign(
          seed(signer), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
          .value();
  record.signature = base64url_encode(signature);
  record.created_at = created_at;
  FrozenEntry entry;
  // The digest covers the whole record, so it is taken after the last field is set and before the
  // record is moved away.
  entry.digest = terminal_batch::canonical_digest_frozen_record(record).value();
  entry.record = std::move(record);
  entry.status = "frozen";
  return entry;
}

}  // namespace tessaline::terminal_batch_broker::frozen_batch_fixture
