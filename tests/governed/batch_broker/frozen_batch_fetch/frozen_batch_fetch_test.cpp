// The signed-in identity, the enrolled device and the frozen batch fetched
// from the hosted API peer, then verified at a fixed clock.
#include <gtest/gtest.h>

#include "src/governed/batch_broker/frozen_batch.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/governed/batch_broker/frozen_batch_fixture.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace frozen_batch_fetch_test {

using namespace frozen_batch_fixture;
using json = nlohmann::json;

// Runs the identity lookup and the frozen batch fetch over HTTP against a local peer, with the
// wall time fixed so that the time checks give the same answer on any day. The fixture freezes one
// signed entry, publishes its device list and batch reply on the peer, and logs in. A test then
// edits `devices` or `batch_reply` and calls `fetch`, or `refusal` for the bare sentence. The
// peer's handlers read those two members when a request arrives, so an edit takes effect on the
// next call.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t seconds) : seconds_(seconds) {}
  std::chrono::system_clock::time_point wall_now() const override {
    // The count is signed, so a negative value gives a time before the epoch, which the clock test
    // relies on.
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }

 private:
  std::int64_t seconds_;
};

const char kWorkspaceRoute[] = "/api/terminal/tenants/tenant/workspaces/workspace";

// The key is a json value rather than a string so that a case can list a device whose key has the
// wrong type. The device id is the one in the sample plan and in the selection that `fetch` sends.
json device(std::string owner, std::string status, json key) {
  return {{"owner_id", std::move(owner)}, {"device_id", uuid(0xd)},
          {"tenant_id", "tenant"},        {"workspace_id", "workspace"},
          {"status", std::move(status)},  {"public_key", std::move(key)}};
}

struct FrozenBatchFetch : desktop_api::HostedApiTest {
  // `freeze` signs with seed 7 by default, and the device below lists the public key of that same
  // seed. Change one without the other and the fetch ends at the signature check.
  FrozenEntry entry = freeze(sample_request());
  json devices = json::array({device("user-1", "active", public_key_text(7))});
  json batch_reply;

  void SetUp() override {
    desktop_api::HostedApiTest::SetUp();
    peer.add_account({"user-1", "carol@example.test", "pw-carol"});
    // The reply is built as Json and parsed back from its text, which gives the nlohmann value
    // that tests can replace piece by piece.
    batch_reply = json::parse(Json{
        {"entry",
         {{"record", terminal_batch::serialize_frozen_record(entry.record)},
          {"digest", entry.digest},
          {"status", entry.status},
          {"approval_available", false},
          {"dispatch_authorized",
           false}}}}.dump());
    peer.set_answer_editor([this](const std::string& kind, json& answer) {
      if (kind == "devices") answer["devices"] = devices;
    });
    peer.route("GET", std::string(kWorkspaceRoute) + "/batches/([^/]+)",
               [this](const httplib::Request& request, httplib::Response& response) {
                 // The assignment runs first, and `void()` then makes the returned expression
                 // void, so both paths of the handler agree on its return type.
                 if (request.matches[1] != uuid(0xb)) return response.status = 404, void();
                 response.status = 200;
                 response.set_content(batch_reply.dump(), "application/json");
               });
    // The login comes last because it needs the account added above.
    ASSERT_TRUE(login("carol@example.test", "pw-carol"));
  }

  Result<terminal_batch_controller::Binding> fetch(
      std::optional<std::string_view> expected_key = std::nullopt,
      std::int64_t now = static_cast<std::int64_t>(kNow)) {
    const FixedClock clock(now);
    const Selection selection{uuid(0xd), uuid(0xb), entry.digest};
    return fetch_frozen_batch(*client, desktop_api::kApiBase, {"tenant", "workspace"}, "user-1",
                              selection, expected_key, clock);
  }
  std::string refusal(std::optional<std::string_view> expected_key = std::nullopt,
                      std::int64_t now = static_cast<std::int64_t>(kNow)) {
    const auto fetched = fetch(expected_key, now);
    return fetched ? std::string("accepted") : fetched.error().message;
  }
};

TEST_F(FrozenBatchFetch, IdentityThenDeviceThenVerifiedEntry) {
  EXPECT_EQ(*fetch_batch_identity(*client, desktop_api::kApiBase), "user-1");
  // The key text is a temporary seen through a string_view. It lives until the end of this full
  // expression, so the view holds for the whole call.
  const auto binding = fetch(public_key_text(7));
  ASSERT_TRUE(binding) << binding.error().message;
  EXPECT_EQ(binding->record, entry.record);
  EXPECT_EQ(binding->review_digest, entry.digest);
  const auto paths = peer.requests();
  // The log may also hold the login and identity requests, so only its last two entries are
  // compared. The size is asserted first because `size() - 2` is unsigned and would wrap on a
  // shorter log.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[paths.size() - 2].path, std::string(kWorkspaceRoute) + "/devices");
  EXPECT_EQ(paths.back().path, std::string(kWorkspaceRoute) + "/batches/" + uuid(0xb));
  // Status and control pass no expected key and go on with any device key.
  EXPECT_TRUE(fetch());
}

TEST_F(FrozenBatchFetch, DeviceListAndReplyRefusals) {
  struct Case {
    const char* name;
    json devices;
    // This owns its text, since a view of the temporary from `public_key_text` would dangle before
    // the loop below reads it.
    std::optional<std::string> expected_key;
    std::string outcome;
  };
  const json active = device("user-1", "active", public_key_text(7));
  // The first three cases share one sentence because the lookup wants exactly one active device
  // with this owner and id: two matches are refused just as none is.
  const Case cases[] = {
      {"two matching active devices", json::array({active, active}), std::nullopt,
       "Original enrolled batch device unavailable."},
      {"only match revoked", json::array({device("user-1", "revoked", public_key_text(7))}),
       std::nullopt, "Original enrolled batch device unavailable."},
      {"another owner's device", json::array({device("user-2", "active", public_key_text(7))}),
       std::nullopt, "Original enrolled batch device unavailable."},
      {"key is a number", json::array({device("user-1", "active", 7)}), std::nullopt,
       "Original batch key unavailable."},
      {"not this app's key", json::array({active}), public_key_text(8),
       "Original batch device does not match this app."},
      {"devices not an array", json::object(), std::nullopt, "Enrolled batch device unavailable."},
  };
  for (const Case& c : cases) {
    devices = c.devices;
    const auto expected =
        c.expected_key ? std::optional<std::string_view>(*c.expected_key) : std::nullopt;
    EXPECT_EQ(refusal(expected), c.outcome) << c.name;
  }
  // A good device list is put back first, so the refusals below can come only from the batch
  // reply: an entry with the right digest but no record, then a reply that is not an object.
  devices = json::array({active});
  batch_reply = json{{"entry", {{"digest", entry.digest}}}};
  EXPECT_EQ(refusal(), "Frozen batch response invalid.");
  batch_reply = json::array();
  EXPECT_EQ(refusal(), "Frozen batch response invalid.");
}

TEST_F(FrozenBatchFetch, ClockBeforeTheEpochAndIdentityWithoutAUser) {
  EXPECT_EQ(refusal(std::nullopt, -5), "Invalid clock.");
  // The user is present but its id is a number, and the identity has to be text.
  peer.route("GET", "/api/auth/me", [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content(R"({"user":{"id":7}})", "application/json");
  });
  EXPECT_EQ(fetch_batch_identity(*client, desktop_api::kApiBase).error().message,
            "Signed-in batch identity unavailable.");
  const Selection selection{uuid(0xd), uuid(0xb), entry.digest};
  // The slash in the workspace id would add a segment to the request path. The scope is refused
  // although the selection itself is well formed.
  EXPECT_EQ(fetch_frozen_batch(*client, desktop_api::kApiBase, {"tenant", "bad/one"}, "user-1",
                               selection, std::nullopt)
                .error()
                .message,
            "Invalid terminal scope.");
}

}  // namespace frozen_batch_fetch_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
