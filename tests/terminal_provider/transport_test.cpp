// The request side of the diagnosis protocol: the stored contracts, the
// body's exact bytes per provider kind, the preview's unavailable codes and
// budget edge, the rebuild's comparison, and the personal assistant's
// provider headers.
#include "src/terminal_provider/transport.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "src/terminal_provider/records/protocol.h"
#include "src/terminal_provider/records/registry.h"

namespace tessaline::terminal_provider {
namespace {
namespace transport_test {

// The text holds escaped quotes and an escaped line feed. The body carries the whole payload as a
// JSON string, so these are escaped a second time there and a slip in the escaping shows up in the
// byte comparison. Its one source is numbered source:1, so both protocols take it.
const std::string kPayload =
    R"({"question":"Why?","evidence":[{"source_id":"source:1","text":"line \"one\"\n"}]})";

// The model offers tools too, so that a "tools" selection is usable but
// not one a diagnosis can be sent with.
SelectedProfile router_selection(std::string capability = "json") {
  // Built apart from the profile because the endpoint slug is set by name afterwards. BodyBytes
  // expects that slug twice in the body, under "order" and under "only", and Refusals resets it to
  // get the router pin refusal.
  Model model{"openai/gpt-4o", "https://api.openai.com/v1", {true, true, true}, {}};
  model.router_endpoint_slug = "openai/azure";
  return SelectedProfile{
      Profile{1, "router", "openrouter", "Router", std::string(kRouterApiEndpoint), {model}}, 4,
      std::move(capability)};
}

// The endpoint is a parameter so that a test can pass the same address with a trailing slash. This
// model has no endpoint slug and a body is still built from it: the pin is asked of the router
// kind, not of a proxy.
SelectedProfile proxy_selection(std::string endpoint = "http://127.0.0.1:8317/v1",
                                std::string capability = "stream") {
  return SelectedProfile{
      Profile{1,
              "proxy",
              "vibeproxy",
              "Proxy",
              std::move(endpoint),
              {Model{"claude-sonnet", "https://api.anthropic.com/v1", {true, true, false}, {}}}},
      2, std::move(capability)};
}

// The reference returned points into the caller's result, so that result must outlive it. A named
// result is needed to keep it; a temporary lasts just to the end of the full expression, which is
// enough for a comparison in one statement.
const PreparedWirePreview& prepared(const Result<WirePreview>& preview) {
  // Stands in when there is nothing to return. The failure is recorded with ADD_FAILURE, which
  // does not stop the test, so later lines go on reading an empty preview and not a dangling one.
  static const PreparedWirePreview none;
  if (!preview) {
    ADD_FAILURE() << preview.error().message;
    return none;
  }
  // A result that succeeded can still hold the unavailable alternative. get_if gives null for it,
  // and that is reported as its own failure, apart from an error result.
  const auto* out = std::get_if<PreparedWirePreview>(&*preview);
  if (out == nullptr) ADD_FAILURE() << "not prepared";
  return out ? *out : none;
}

TEST(DiagnosisRequestBody, Contracts) {
  // false reads the stored contract with schema version 1, whose third required member is
  // proposal_draft. true reads the live one with version 2, which has copy_only_suggestions in
  // that place.
  for (const bool live : {false, true}) {
    const std::string_view text = protocol_contract_text(live);
    const auto contract = records::read_json_text<ProtocolContract>(text);
    ASSERT_TRUE(contract) << contract.error().message;
    EXPECT_EQ(contract->schema_version, live ? 2 : 1);
    EXPECT_EQ(contract->protocol, live ? kLiveDiagnosisProtocol : kDiagnosisProtocol);
    // The schema's members in their stored order, at every level.
    const Json& schema = contract->response_schema;
    // The keys are joined in iteration order, so the test depends on Json keeping members as they
    // were stored. With sorted keys the string would begin with additionalProperties, not with
    // type, and the request bytes built from the schema would change too.
    std::string order;
    for (const auto& [key, value] : schema.items()) order += key + ",";
    EXPECT_EQ(order, "type,additionalProperties,required,properties,");
    EXPECT_EQ(schema["required"].dump(),
              live ? R"(["schema_version","findings","copy_only_suggestions"])"
                   : R"(["schema_version","findings","proposal_draft"])");
    EXPECT_TRUE(text.ends_with("}\n"));
  }
  // An exact size, so an edit that adds or drops even one byte of the live contract fails here.
  // The check after it reads one nested branch in full.
  EXPECT_EQ(protocol_contract_text(true).size(), 3855u);
  const auto live = records::read_json_text<ProtocolContract>(protocol_contract_text(true));
  // The adjacent raw literals join into one string. The enum holds source:1 alone, which agrees
  // with Refusals, where the live protocol turns down a payload with two sources.
  EXPECT_EQ(
      live->response_schema["properties"]["findings"]["items"]["properties"]["citations"].dump(),
      R"({"type":"array","minItems":1,"maxItems":8,"items":{"type":"object","additionalProperties":false,)"
      R"("required":["source_id","quote"],"properties":{"source_id":{"type":"string","enum":["source:1"]},)"
      R"("quote":{"type":"string","minLength":1,"maxLength":2048}}}})");
}

TEST(DiagnosisRequestBody, BodyBytes) {
  const auto contract = records::read_json_text<ProtocolContract>(protocol_contract_text(false));
  ASSERT_TRUE(contract);
  // The prompt and the schema come from the contract, so this pins the member order and the fixed
  // values around them, not their wording. Dumping the payload as a Json string gives the second
  // escaping. The closing braces end json_schema and response_format but leave the outer object
  // open, so that each provider kind can add its own ending.
  const std::string head =
      R"({"model":"openai/gpt-4o","messages":[{"role":"system","content":)" +
      Json(contract->system_prompt).dump() + R"(},{"role":"user","content":)" +
      Json(kPayload).dump() +
      R"(}],"n":1,"stream":false,"max_tokens":2048,"response_format":{"type":"json_schema",)"
      R"("json_schema":{"name":"varex_diagnosis","strict":true,"schema":)" +
      contract->response_schema.dump() + "}}";
  // Adds the provider member and closes both it and the outer object. The slug is the whole of
  // "order" and of "only", with fallbacks off, so the request names a single endpoint.
  const std::string router_body =
      head +
      R"(,"provider":{"order":["openai/azure"],"only":["openai/azure"],"allow_fallbacks":false,)"
      R"("require_parameters":true,"data_collection":"deny"}})";

  // The input reads in this order: live protocol, selection, payload, stream, budget in bytes. The
  // two flags are both bool, so swapping them would still compile.
  const auto router =
      build_diagnosis_request_body({false, router_selection(), kPayload, false, kMaxWireBudget});
  ASSERT_TRUE(router);
  EXPECT_EQ(router->body.view(), router_body);
  EXPECT_EQ(router->request_url, "https://openrouter.ai/api/v1/chat/completions");
  // The digest is taken over the exact bytes of the body, in hex. A change of spacing or member
  // order would change it even if the JSON meant the same.
  EXPECT_EQ(router->body_digest, crypto::sha256_hex(router_body));

  // A proxy body has no provider member and ends with the response format.
  const auto proxy =
      build_diagnosis_request_body({false, proxy_selection(), kPayload, true, kMaxWireBudget});
  ASSERT_TRUE(proxy);
  std::string proxy_body = head + "}";
  // 13 is the length of openai/gpt-4o. The search stops at the first match, which is the model
  // member, because the head opens with it.
  proxy_body.replace(proxy_body.find("openai/gpt-4o"), 13, "claude-sonnet");
  // 14 is the length of the text searched for, quotes included. A like phrase inside the prompt or
  // payload could not match, since quotes within a JSON string are written with a backslash before
  // them.
  proxy_body.replace(proxy_body.find(R"("stream":false)"), 14, R"("stream":true)");
  EXPECT_EQ(proxy->body.view(), proxy_body);
  EXPECT_EQ(proxy->request_url, "http://127.0.0.1:8317/v1/chat/completions");
  // The same endpoint ending in a slash must give the same URL, with no double slash before
  // chat/completions, and the same body.
  const auto slash = build_diagnosis_request_body(
      {false, proxy_selection("http://127.0.0.1:8317/v1/"), kPayload, true, kMaxWireBudget});
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->request_url, proxy->request_url);
  EXPECT_EQ(slash->body.view(), proxy->body.view());
}

TEST(DiagnosisRequestBody, Refusals) {
  // Turns each outcome into a short word so that a table row can state it as text. The budget
  // refusal also carries the size of the body, which the edge check at the end of the test
  // compares.
  const auto code = [](const RequestBodyInput& input) -> std::string {
    const auto built = build_diagnosis_request_body(input);
    if (built) return "built";
    switch (built.error().code) {
      case BodyRefusal::invalid_input:
        return "invalid input";
      case BodyRefusal::capability:
        return "capability";
      case BodyRefusal::payload:
        return "payload";
      case BodyRefusal::router_pin:
        return "router pin";
      case BodyRefusal::contract:
        return "contract";
      case BodyRefusal::write:
        return "write";
      case BodyRefusal::budget:
        return "budget " + std::to_string(built.error().body_bytes);
    }
    return "?";
  };
  // Each altered selection below breaks one thing in a selection that otherwise builds, so the
  // refusal can be put down to that change.
  SelectedProfile unpinned = router_selection();
  unpinned.profile.models[0].router_endpoint_slug.reset();
  // The selection's capability is still "stream" and a stream is asked for, yet the request is
  // refused: the model must offer json whichever of the two ways the answer is sent.
  SelectedProfile no_json = proxy_selection();
  no_json.profile.models[0].capabilities.json = false;
  // The same model is listed twice, so the refusal comes from the count and not from a fault in
  // the second entry. It is reported as invalid input, not as a capability.
  SelectedProfile two_models = router_selection();
  two_models.profile.models.push_back(two_models.profile.models[0]);
  const std::string two_sources =
      R"({"question":"q","evidence":[{"source_id":"source:1","text":"a"},{"source_id":"source:2","text":"b"}]})";
  // The second entry is numbered 3. Ids must follow the position in the list, so a gap is refused
  // as a payload fault although both ids are distinct and well formed.
  const std::string third_numbered =
      R"({"question":"q","evidence":[{"source_id":"source:1","text":"a"},{"source_id":"source:3","text":"b"}]})";
  // In this ordinary literal the doubled backslash leaves a JSON escape of six ASCII characters in
  // the payload, not the bytes of the letter itself. Such an escape is accepted.
  const std::string not_utf8 =
      "{\"question\":\"q\",\"evidence\":[{\"source_id\":\"source:1\",\"text\":\"\\u00e9\"}]}";
  struct Row {
    const char* what;
    bool live;
    SelectedProfile selection;
    std::string payload;
    bool stream;
    std::uint64_t budget;
    std::string expected;
  };
  // The first row is the plain case that builds, and most others differ from it in one respect.
  // The budget rows mark both ends of the range: 0 and one byte over the maximum are invalid
  // input, which is a different refusal from a body that is too large for a valid budget.
  const Row rows[] = {
      {"plain", false, router_selection(), kPayload, false, kMaxWireBudget, "built"},
      {"budget 0", false, router_selection(), kPayload, false, 0, "invalid input"},
      {"budget over 1 MiB", false, router_selection(), kPayload, false, kMaxWireBudget + 1,
       "invalid input"},
      {"two models", false, two_models, kPayload, false, kMaxWireBudget, "invalid input"},
      {"stream asked of a json selection", false, router_selection(), kPayload, true,
       kMaxWireBudget, "capability"},
      {"tools selection", false, router_selection("tools"), kPayload, false, kMaxWireBudget,
       "capability"},
      {"model without json", false, no_json, kPayload, true, kMaxWireBudget, "capability"},
      {"source numbered 3 second", false, router_selection(), third_numbered, false, kMaxWireBudget,
       "payload"},
      {"live with two sources", true, router_selection(), two_sources, false, kMaxWireBudget,
       "payload"},
      {"two sources, protocol 1", false, router_selection(), two_sources, false, kMaxWireBudget,
       "built"},
      {"escaped text in the payload", false, router_selection(), not_utf8, false, kMaxWireBudget,
       "built"},
      {"router without a pin", false, unpinned, kPayload, false, kMaxWireBudget, "router pin"},
  };
  // The row's label is printed on failure, since the compared strings alone would not tell which
  // row went wrong.
  for (const Row& row : rows)
    EXPECT_EQ(code({row.live, row.selection, row.payload, row.stream, row.budget}), row.expected)
        << row.what;

  const auto full =
      build_diagnosis_request_body({false, router_selection(), kPayload, false, kMaxWireBudget});
  ASSERT_TRUE(full);
  // Measured from a real build, so the edge below moves with the contract's text. The budget is
  // inclusive: a budget equal to the length builds, and one byte less is refused with the full
  // length reported, not the shortfall.
  const std::uint64_t length = full->body.size();
  EXPECT_EQ(code({false, router_selection(), kPayload, false, length}), "built");
  EXPECT_EQ(code({false, router_selection(), kPayload, false, length - 1}),
            "budget " + std::to_string(length));
}

TEST(WirePreview, PrepareAndRebuild) {
  const SelectedProfile selection = router_selection();
  // Held in a named variable for the whole test because kept refers into it, and because the
  // rebuild takes the preview itself.
  const auto full = prepare_provider_wire_request(false, selection, kPayload, kMaxWireBudget);
  const PreparedWirePreview& kept = prepared(full);
  EXPECT_EQ(kept.protocol, "varex-openai-diagnosis-1");
  EXPECT_EQ(kept.model_id, "openai/gpt-4o");
  // No stream flag is passed to the preparation. It follows from the selection's capability:
  // "json" gives false here, and the proxy's "stream" gives true further down.
  EXPECT_FALSE(kept.stream);
  EXPECT_EQ(kept.body_bytes, kept.body.size());
  EXPECT_EQ(kept.body_digest, crypto::sha256_hex(kept.body.view()));
  EXPECT_EQ(kept.wire_limit_bytes, kMaxWireBudget);
  // The ending is the router's provider member, so this shows that the preview holds the complete
  // body, not a shortened one for display.
  EXPECT_TRUE(kept.body.view().ends_with(
      R"("allow_fallbacks":false,"require_parameters":true,"data_collection":"deny"}})"));

  // The same inputs give the same bytes.
  EXPECT_EQ(prepared(prepare_provider_wire_request(false, selection, kPayload, kMaxWireBudget))
                .body.view(),
            kept.body.view());
  // A stream selection streams.
  EXPECT_TRUE(
      prepared(prepare_provider_wire_request(false, proxy_selection(), kPayload, kMaxWireBudget))
          .stream);

  // Keeps three outcomes apart: an error gives its message, a prepared preview gives a fixed word,
  // and an unavailable one gives its code and byte count. A test can thus tell a refused call from
  // a successful call that reports why nothing can be sent.
  const auto unavailable = [](const Result<WirePreview>& preview) -> std::string {
    if (!preview) return preview.error().message;
    const auto* out = std::get_if<UnavailableWirePreview>(&*preview);
    if (out == nullptr) return "prepared";
    return std::string(records::enum_text(out->code)) + " " +
           std::to_string(out->required_body_bytes);
  };
  SelectedProfile unpinned = router_selection();
  unpinned.profile.models[0].router_endpoint_slug.reset();
  const std::string invalid =
      "Local provider request preparation invalid. Recheck the context and selection.";
  // The preview's own size is used as the budget, so the edge is exact: equal is prepared, one
  // byte less is unavailable and names the size that would be needed.
  EXPECT_EQ(unavailable(prepare_provider_wire_request(false, selection, kPayload, kept.body_bytes)),
            "prepared");
  EXPECT_EQ(
      unavailable(prepare_provider_wire_request(false, selection, kPayload, kept.body_bytes - 1)),
      "wire_budget_exceeded " + std::to_string(kept.body_bytes));
  // The count is 0 for the codes that are not about size, as here and for the missing pin. Just
  // the budget code reports a body length.
  EXPECT_EQ(unavailable(prepare_provider_wire_request(false, router_selection("tools"), kPayload,
                                                      kMaxWireBudget)),
            "json_capability_unavailable 0");
  EXPECT_EQ(unavailable(prepare_provider_wire_request(false, unpinned, kPayload, kMaxWireBudget)),
            "router_endpoint_pin_required 0");
  // A zero budget and a payload without its members come back as errors with one shared sentence,
  // not as unavailable previews with a code.
  EXPECT_EQ(unavailable(prepare_provider_wire_request(false, selection, kPayload, 0)), invalid);
  EXPECT_EQ(unavailable(prepare_provider_wire_request(false, selection, "{}", kMaxWireBudget)),
            invalid);

  // The rebuild starts from the selection and the payload again and compares the outcome with the
  // preview. Unchanged inputs must give the same bytes as were previewed, along with the URL and
  // provider names taken from the profile.
  const auto rebuilt = rebuild_reviewed_wire_request(selection, kPayload, *full);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(rebuilt->body.view(), kept.body.view());
  EXPECT_EQ(rebuilt->request_url, "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_EQ(rebuilt->kind, "openrouter");
  EXPECT_EQ(rebuilt->provider_id, "router");
  EXPECT_EQ(rebuilt->model_id, "openai/gpt-4o");

  const std::string changed = "Original provider request or credential is invalid.";
  // Runs one rebuild and gives back its message, so that each line below can change one of the
  // three inputs and leave the other two as they were.
  const auto rebuild_error = [&](const SelectedProfile& with, std::string_view payload,
                                 const WirePreview& preview) {
    const auto out = rebuild_reviewed_wire_request(with, payload, preview);
    return out ? std::string("rebuilt") : out.error().message;
  };
  std::string other_payload = kPayload;
  // The new word is as long as the old one, so the body keeps its length. A comparison of sizes
  // would miss this change; the digest has to catch it.
  other_payload.replace(other_payload.find("Why?"), 4, "How?");
  SelectedProfile other_model = selection;
  other_model.profile.models[0].model_id = "openai/gpt-4o-mini";
  SelectedProfile other_slug = selection;
  // The two slugs are both twelve characters long, so here too the length stays the same and the
  // bytes alone differ.
  other_slug.profile.models[0].router_endpoint_slug = "openai/other";
  // The protocol name is what picks the contract to rebuild with. An unknown one gets its own
  // sentence, not the one for a changed request.
  PreparedWirePreview other_protocol = kept;
  other_protocol.protocol = "varex-openai-diagnosis-3";
  // The digest in this copy is still right, so the refusal shows that the stored length is
  // compared in its own right.
  PreparedWirePreview other_length = kept;
  other_length.body_bytes += 1;
  PreparedWirePreview other_digest = kept;
  // The choice between 0 and 1 makes sure that the digit really changes, whatever the digest
  // begins with. The result is still a hex digest of the right length, so it fails by value and
  // not by form.
  other_digest.body_digest[0] = other_digest.body_digest[0] == '0' ? '1' : '0';
  EXPECT_EQ(rebuild_error(selection, other_payload, *full), changed);
  EXPECT_EQ(rebuild_error(other_model, kPayload, *full), changed);
  EXPECT_EQ(rebuild_error(other_slug, kPayload, *full), changed);
  EXPECT_EQ(rebuild_error(selection, kPayload, WirePreview(other_length)), changed);
  EXPECT_EQ(rebuild_error(selection, kPayload, WirePreview(other_digest)), changed);
  EXPECT_EQ(rebuild_error(selection, kPayload, WirePreview(other_protocol)),
            "Unknown diagnosis protocol.");
  // An unavailable preview holds no body to compare with. It is refused with the same sentence as
  // a changed request, although the selection and payload are good.
  EXPECT_EQ(
      rebuild_error(selection, kPayload,
                    WirePreview(UnavailableWirePreview{WireUnavailable::wire_budget_exceeded, 5})),
      changed);
}

TEST(DiagnosisRequestBody, ProviderHeaders) {
  using records::Provider;
  // Writes the headers as one line, name=value, with a star after each value marked sensitive.
  // Comparing that text checks the order, the values and the marking together.
  const auto headers = [](Provider provider, std::optional<std::string> key) -> std::string {
    // The secret must outlive the call because a pointer to it is passed. No key means a null
    // pointer, which is not the same case as a key that is badly formed.
    std::optional<SecretString> secret;
    if (key) secret.emplace(*key);
    const auto out = build_provider_request_headers(provider, secret ? &*secret : nullptr);
    if (!out) return out.error().message;
    std::string text;
    for (const ProviderHeader& header : *out)
      text += header.name + "=" + std::string(header.value.view()) + (header.sensitive ? "*" : "") +
              ";";
    return text;
  };
  // These three come first and in this order for each provider accepted below; the headers for the
  // key are added after them.
  const std::string fixed =
      "Accept=application/json;Accept-Encoding=identity;Content-Type=application/json;";
  const std::string refused = "Save this provider connection and API key first.";
  // The two local providers may go without a key and then send no authorization at all. OpenAI
  // without a key is refused.
  EXPECT_EQ(headers(Provider::ollama, std::nullopt), fixed);
  EXPECT_EQ(headers(Provider::lmstudio, std::nullopt), fixed);
  EXPECT_EQ(headers(Provider::openai, std::nullopt), refused);
  EXPECT_EQ(headers(Provider::openai, "abcdefgh=="), fixed + "Authorization=Bearer abcdefgh==*;");
  // Anthropic takes the key bare in x-api-key, with no Bearer before it, and adds a version
  // header. The star follows the key and not the version, which is no secret.
  EXPECT_EQ(headers(Provider::anthropic, "sk-ant.a/b_c~d+e"),
            fixed + "x-api-key=sk-ant.a/b_c~d+e*;anthropic-version=2023-06-01;");
  // A key is optional for ollama but not ignored: when one is given it is sent as a bearer.
  EXPECT_EQ(headers(Provider::ollama, "abcdefgh"), fixed + "Authorization=Bearer abcdefgh*;");
  // In turn: three padding signs, padding with nothing before it, seven characters, a blank
  // inside, and padding that is not at the end.
  for (const char* bad : {"abcdefgh===", "========", "abcdefg", "abcd efgh", "abc=defgh"})
    EXPECT_EQ(headers(Provider::xai, bad), refused) << bad;
  // 23 is what surrounds the key in the text form: 14 characters for the name and equals sign, 7
  // for the word Bearer and its blank, 2 for the star and semicolon. The longest accepted key,
  // 8192 characters, is thus sent uncut.
  EXPECT_EQ(headers(Provider::xai, std::string(8192, 'k')).size(), fixed.size() + 8192 + 23);
  EXPECT_EQ(headers(Provider::xai, std::string(8193, 'k')), refused);
}

// The headers are a list of pairs and not a map, so a case can repeat a name. Leaving out the
// length models a response that does not declare one, which is accepted.
http_client::ResponseHead response_head(int status,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::optional<std::uint64_t> length = std::nullopt) {
  http_client::ResponseHead head;
  head.status = status;
  for (auto& [name, value] : headers) head.headers.emplace_back(name, value);
  head.content_length = length;
  return head;
}

std::string head_message(const http_client::ResponseHead& head, bool stream) {
  const Result<void> result = map_provider_http_failure(head, stream);
  return result ? "ok" : result.error().message;
}

TEST(ResponseAcceptance, ResponseHeadsMapToFixedSentences) {
  const std::string format = "Provider response format is unexpected. No diagnosis was accepted.";
  const std::string failed = "Selected provider request failed. No fallback was attempted.";
  const std::string bound = "AI response exceeds its wire bound.";
  using H = std::vector<std::pair<std::string, std::string>>;
  const H json{{"Content-Type", "application/json"}};
  // The name is in lower case here and capitalised for json, so the table also shows that header
  // names are matched without regard to case.
  const H sse{{"content-type", "text/event-stream"}};
  // The 403 case has no content type, yet gets the sentence about access, so the status is judged
  // before the format. The bounds are inclusive and depend on the mode: 131,072 bytes for a json
  // answer and 2,097,152 for a stream. A 201 fails as well: success means exactly 200.
  const struct {
    const char* name;
    http_client::ResponseHead head;
    bool stream;
    std::string expected;
  } cases[] = {
      {"json", response_head(200, json), false, "ok"},
      {"stream", response_head(200, sse), true, "ok"},
      {"charset parameter",
       response_head(200, {{"Content-Type", "application/json; charset=utf-8"}}), false, "ok"},
      {"charset for a stream",
       response_head(200, {{"Content-Type", "application/json; charset=utf-8"}}), true, format},
      {"mixed case with blanks", response_head(200, {{"Content-Type", " Application/JSON ;x=1"}}),
       false, "ok"},
      {"two content types",
       response_head(200,
                     {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}),
       false, format},
      {"no content type", response_head(200, {}), false, format},
      {"control character", response_head(200, {{"Content-Type", "application/json\x01"}}), false,
       format},
      {"gzip",
       response_head(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       false, format},
      {"identity in capitals",
       response_head(200,
                     {{"Content-Type", "application/json"}, {"Content-Encoding", " IDENTITY"}}),
       false, "ok"},
      {"two encodings",
       response_head(200, {{"Content-Type", "application/json"},
                           {"Content-Encoding", "identity"},
                           {"content-encoding", "identity"}}),
       false, format},
      {"json at its bound", response_head(200, json, 131'072), false, "ok"},
      {"json over its bound", response_head(200, json, 131'073), false, bound},
      {"stream at its bound", response_head(200, sse, 2'097'152), true, "ok"},
      {"stream over its bound", response_head(200, sse, 2'097'153), true, bound},
      {"201", response_head(201, json), false, failed},
      {"500", response_head(500, json), false, failed},
      {"302", response_head(302, json), false, failed},
      {"401", response_head(401, json), false,
       "Provider authentication or access failed. Check the selected credential."},
      {"403", response_head(403, {}), true,
       "Provider authentication or access failed. Check the selected credential."},
      {"402", response_head(402, json), false, "Provider credit is unavailable."},
      {"404", response_head(404, json), false,
       "Selected provider, endpoint or model is unavailable."},
      {"429", response_head(429, json), false,
       "Provider rate limit reached. Retry explicitly later."},
  };
  for (const auto& c : cases) EXPECT_EQ(head_message(c.head, c.stream), c.expected) << c.name;
}

TEST(ResponseAcceptance, BearerAuthorizationTakesOnlyWellFormedKeys) {
  const std::string refused = "Original provider request or credential is invalid.";
  // The length may run from 8 to 8,192 characters, and both ends are tried from either side. Eight
  // padding signs have a valid length, so that row is refused for having nothing before them. A
  // line feed must be refused because it would end the header line.
  const struct {
    const char* name;
    std::string key;
    bool accepted;
  } cases[] = {
      {"eight characters", "abcdefgh", true},
      {"8,192 characters", std::string(8192, 'k'), true},
      {"two padding characters", "sk-or-v1_abc.def/ghi~jk+==", true},
      {"seven characters", "abcdefg", false},
      {"8,193 characters", std::string(8193, 'k'), false},
      {"trailing blank", "abcdefgh ", false},
      {"three padding characters", "abcdefgh===", false},
      {"only padding", "========", false},
      {"line feed", "abcd\nefgh", false},
  };
  for (const auto& c : cases) {
    const auto header = provider_bearer_authorization(SecretString(c.key));
    if (!c.accepted) {
      // Should a bad key be accepted, the text compared is "ok", so the failure names the case and
      // no error is read from a successful result.
      EXPECT_EQ(header ? "ok" : header.error().message, refused) << c.name;
      continue;
    }
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->name, "Authorization");
    // The key is sent as given, padding included, after the scheme and one blank.
    EXPECT_EQ(header->value.view(), "Bearer " + c.key);
    EXPECT_TRUE(header->sensitive);
  }
}

}  // namespace transport_test
}  // namespace
}  // namespace tessaline::terminal_provider
