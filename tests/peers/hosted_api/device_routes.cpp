// The hosted API's device enrolment and terminal session routes, as the real
// service answers them: a challenge bound to the signed-in account, the
// workspace and the posted public key; enrolment only with a valid Ed25519
// signature over the challenge's canonical JSON; sessions only for an
// enrolled device of the account, with a valid signature over the binding's
// canonical JSON.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <ctime>
#include <optional>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "src/records/canonical_json.h"
#include "src/terminal_identity/app_identity.h"
#include "tests/peers/hosted_api/device_signature.h"
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

// Exactly `size` bytes of unpadded base64url, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_base64url(const std::string& text) {
  // Unpadded base64url needs the ceiling of 4N/3 characters: 32 bytes take (128 + 2) / 3 = 43 and
  // 64 bytes take (256 + 2) / 3 = 86. Any other length is refused before a character is read, and
  // so is the padded form.
  if (text.size() != (N * 4 + 2) / 3) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t at = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '-')
      value = 62;
    else if (c == '_')
      value = 63;
    else
      return std::nullopt;
    // Bytes already written out are not cleared from the accumulator. At most six bits wait
    // between characters, so twelve are in use at once, and older ones shift off the top of the
    // unsigned value without harm.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // After two characters count is 12, then 4 once a byte is claimed, so bits >> 4 puts the
      // first eight bits in the low byte and the cast drops whatever lies above.
      if (at < N) out[at++] = static_cast<std::uint8_t>(bits >> count);
    }
  }
  return at == N ? std::optional(out) : std::nullopt;
}

std::string new_uuid() {
  return uuid::random_v4(system_random()).value();
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

}  // namespace

// Decodes both inputs to fixed sizes, writes the record as canonical JSON and verifies over those
// bytes. A key or signature of the wrong length, or a record that yields no canonical text, gives
// false just as a wrong signature does, so callers have one failure to handle.
bool device_signature_valid(const std::string& public_key, const json& signature,
                            const json& record, std::string_view domain_tag) {
  // This test comes first because get<std::string>() throws on a JSON value of another type.
  if (!signature.is_string()) return false;
  const auto key = decode_base64url<32>(public_key);
  const auto sig = decode_base64url<64>(signature.get<std::string>());
  auto text = terminal_identity::canonical_json_bounded(record, 65'536);
  if (!key || !sig || !text) return false;
  // With a tag "t" the signed text is "t", a newline and then the JSON, so a signature made under
  // one tag does not verify under another. The two routes below pass no tag and check the bare
  // JSON.
  if (!domain_tag.empty()) text->insert(0, std::string(domain_tag) + "\n");
  return crypto::ed25519_verify_strict(
      *key, *sig, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

void Peer::set_answer_editor(AnswerEditor editor) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  answer_editor_ = std::move(editor);
}

// Returns a copy taken under the lock, so the caller can go through it while server threads enrol
// further devices.
std::vector<json> Peer::enrolled_devices() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return devices_;
}

std::vector<json> Peer::registered_sessions() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return sessions_registered_;
}

// The editor is copied under the lock but runs without it. It may call the peer's own controls,
// which take the same non-recursive mutex and would deadlock if it were still held here. An unset
// editor leaves the answer as it is.
void Peer::edit_answer(const std::string& kind, json& answer) const {
  AnswerEditor editor;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    editor = answer_editor_;
  }
  if (editor) editor(kind, answer);
}

// The three POST routes form a chain: the challenge route stores what the device must sign, the
// enrolment route uses up that challenge and adds to devices_, and the session route looks up the
// signing key there. Each handler takes the lock only around the shared state and releases it
// before edit_answer(), which locks again.
void Peer::install_device_routes() {
  // Each group stops at a slash, so matches[1] is the tenant and matches[2] the workspace.
  // Patterns must match the whole path, so "/devices" does not also take "/devices/challenge".
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";

  route("GET", workspace + "/devices",
        [this](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          // The workspace's device list: an object whose only member is
          // "devices", as the device-key checks require.
          json answer = {{"devices", json::array()}};
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            for (const json& device : devices_) {
              // The filter is by tenant and workspace, not by owner, so devices of other accounts
              // in the same workspace are listed too.
              if (device["tenant_id"] == request.matches[1].str() &&
                  device["workspace_id"] == request.matches[2].str())
                answer["devices"].push_back(device);
            }
          }
          edit_answer("devices", answer);
          reply(response, 200, answer);
        });

  route("POST", workspace + "/devices/challenge",
        [this](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          // With exceptions turned off, malformed JSON parses to a discarded value. That is not an
          // object, so the check below turns it into a 400.
          const json body = json::parse(request.body, nullptr, false);
          if (!body.is_object() || body.value("schema_version", 0) != 1 ||
              body.value("algorithm", "") != "Ed25519" || !body["public_key"].is_string() ||
              !decode_base64url<32>(body["public_key"].get<std::string>()))
            return reply(response, 400, {{"error", "invalid_request"}});
          // A key enrolled before keeps its device id: enrolling again
          // renews the same device.
          std::string device_id = new_uuid();
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // All four values must agree for the id to be reused. The same key posted by another
            // account or for another workspace gets the fresh id made above.
            for (const json& known : devices_) {
              if (known["public_key"] == body["public_key"] && known["owner_id"] == account->id &&
                  known["tenant_id"] == request.matches[1].str() &&
                  known["workspace_id"] == request.matches[2].str())
                device_id = known["device_id"];
            }
          }
          // The device signs the canonical JSON of this whole object, so its signature covers the
          // ids, the key, the nonce and the expiry together. The expiry is in seconds since the
          // epoch: a challenge made at 1000 says 1060.
          json challenge = {{"schema_version", 1},
                            {"kind", "device_enrollment"},
                            {"tenant_id", request.matches[1].str()},
                            {"workspace_id", request.matches[2].str()},
                            {"challenge_id", new_uuid()},
                            {"device_id", device_id},
                            {"owner_id", account->id},
                            {"public_key", body["public_key"]},
                            {"algorithm", "Ed25519"},
                            {"nonce", new_uuid()},
                            {"expires_at", now_seconds() + 60}};
          json answer = {{"challenge", challenge}};
          // The editor runs before the challenge is stored, so a changed field also changes the
          // text that the enrolment signature is checked against. If the editor removes the
          // challenge or its id, nothing is stored and enrolment finds no match.
          edit_answer("challenge", answer);
          // The service remembers the challenge as it was sent.
          if (answer.contains("challenge") && answer["challenge"].is_object() &&
              answer["challenge"].contains("challenge_id")) {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // The key is the id's JSON text, quotes included. The enrolment route looks it up with
            // dump() as well, so the two forms agree, and an id that is not a string needs no
            // special case.
            challenges_[answer["challenge"]["challenge_id"].dump()] = answer["challenge"];
          }
          reply(response, 200, answer);
        });

  route("POST", workspace + "/devices",
        [this](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          const json body = json::parse(request.body, nullptr, false);
          if (!body.is_object() || !body.contains("challenge_id"))
            return reply(response, 400, {{"error", "invalid_request"}});
          json challenge;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            auto found = challenges_.find(body["challenge_id"].dump());
            if (found == challenges_.end())
              return reply(response, 404, {{"error", "unknown_challenge"}});
            // Copied before the erase, which invalidates the iterator. The copy also lets the
            // signature be verified after the lock is released.
            challenge = found->second;
            challenges_.erase(found);  // single use
          }
          // The challenge is already gone by now, so a wrong account or signature uses it up too
          // and the client has to ask for a new one.
          if (challenge["owner_id"] != account->id ||
              !device_signature_valid(challenge["public_key"].get<std::string>(), body["signature"],
                                      challenge))
            return reply(response, 403, {{"error", "invalid_signature"}});
          json device = {{"schema_version", 1},
                         {"tenant_id", challenge["tenant_id"]},
                         {"workspace_id", challenge["workspace_id"]},
                         {"device_id", challenge["device_id"]},
                         {"owner_id", account->id},
                         {"public_key", challenge["public_key"]},
                         {"algorithm", "Ed25519"},
                         {"status", "active"},
                         {"created_at", now_seconds()}};
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // Enrolling a known key again arrives with its old device id, so the earlier record is
            // replaced and devices_ holds at most one record for each id. The new record has a new
            // created_at.
            std::erase_if(devices_, [&](const json& known) {
              return known["device_id"] == device["device_id"];
            });
            devices_.push_back(device);
          }
          // The answer holds a copy, so the editor changes what the client reads but not the
          // record in devices_.
          json answer = {{"device", device}};
          edit_answer("device", answer);
          reply(response, 200, answer);
        });

  route("POST", workspace + "/sessions",
        [this](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          const json body = json::parse(request.body, nullptr, false);
          if (!body.is_object() || body.size() != 2 || !body["binding"].is_object())
            return reply(response, 400, {{"error", "invalid_request"}});
          const json& binding = body["binding"];
          std::optional<json> device;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            for (const json& known : devices_) {
              // A missing field reads as null, which equals no string id, so an incomplete binding
              // ends in the 403 below and not in an exception.
              if (known["device_id"] == binding.value("device_id", json()) &&
                  known["owner_id"] == account->id)
                device = known;
            }
          }
          if (!device || binding.value("owner_id", json()) != account->id ||
              binding.value("tenant_id", json()) != request.matches[1].str() ||
              binding.value("workspace_id", json()) != request.matches[2].str())
            return reply(response, 403, {{"error", "unknown_device"}});
          // The key comes from the enrolled record, not from the request. The binding is
          // serialized again from its parsed form, so whitespace in the posted text does not
          // affect the signature.
          if (!device_signature_valid((*device)["public_key"].get<std::string>(), body["signature"],
                                      binding))
            return reply(response, 403, {{"error", "invalid_signature"}});
          json session = {{"schema_version", 1},
                          {"tenant_id", binding["tenant_id"]},
                          {"workspace_id", binding["workspace_id"]},
                          {"session_id", binding["session_id"]},
                          {"device_id", binding["device_id"]},
                          {"owner_id", account->id},
                          {"label", binding.value("label", json("Terminal session"))},
                          {"state", "registered"},
                          {"created_at", now_seconds()}};
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // Entries are appended in order of registration, with no search for an earlier one:
            // registering the same session id twice leaves two entries.
            sessions_registered_.push_back(session);
          }
          // Called after the lock is released and before the reply is written, so what it seeds is
          // in place when the client learns of the session.
          if (options_.development) seed_development_session(session);
          json answer = {{"session", session}};
          edit_answer("session", answer);
          reply(response, 200, answer);
        });
}

}  // namespace tessaline::test_support::hosted_api
