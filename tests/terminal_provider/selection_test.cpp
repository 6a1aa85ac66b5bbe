// Selections resolved against the registry that the hosted API peer serves:
// the fetch and its failures, the re-resolution of a saved selection, and
// the first step of the provider commands with its identity and membership
// checks. The peer records every request, so a test also sees which
// requests were never sent.
#include "src/terminal_provider/selection.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "src/terminal_provider/records/registry.h"
#include "tests/desktop_api/hosted_api_fixture.h"

namespace tessaline::terminal_provider {
namespace {
namespace selection_test {

const policy::Scope kScope{"tenant-1", "workspace-1"};
// Holds the same tenant and workspace as kScope; the two must be changed together, or the path
// checks fail.
const std::string kPrefix = "/api/terminal/tenants/tenant-1/workspaces/workspace-1";
// Given only when a saved selection still resolves but to something different. If it no longer
// resolves, the lookup's or the registry's own sentence is passed on.
constexpr char kChanged[] = "AI destination changed. Save a new local review.";
constexpr char kSavedInvalid[] = "Saved provider selection invalid.";
constexpr char kPermission[] =
    "Provider account or workspace permission changed. Refresh and retry.";

// Leaves the slug out; a caller adds that member when it wants a pin.
Json model_value(const char* id, const char* upstream, bool stream, bool json, bool tools) {
  return Json{{"model_id", id},
              {"upstream", upstream},
              {"capabilities", {{"stream", stream}, {"json", json}, {"tools", tools}}}};
}

// A router with three models, the second pinned, and a local runtime.
Json registry_value(std::uint64_t generation = 4) {
  // This model becomes index 1 of the router's list, and the edits in the tables below reach it by
  // that position. It offers stream and json but not tools.
  Json pinned = model_value("anthropic/claude", "https://api.anthropic.com/v1", true, true, false);
  pinned["router_endpoint_slug"] = "anthropic/vertex";
  Json router = {{"schema_version", 1},
                 {"provider_id", "router"},
                 {"kind", "openrouter"},
                 {"label", "Router"},
                 {"endpoint", std::string(kRouterApiEndpoint)},
                 {"models",
                  {model_value("openai/gpt-4o", "https://api.openai.com/v1", true, false, false),
                   pinned, model_value("x/y", "https://api.x.ai/v1", false, true, false)}}};
  // The upstream repeats the endpoint, as the registry rules demand for this kind.
  Json runtime = {
      {"schema_version", 1},
      {"provider_id", "runtime"},
      {"kind", "ollama"},
      {"label", "Runtime"},
      {"endpoint", "http://127.0.0.1:11434/v1"},
      {"models", {model_value("llama3", "http://127.0.0.1:11434/v1", true, true, true)}}};
  // The router is provider 0 and the runtime provider 1. The edits rely on this order too.
  return Json{{"providers", {router, runtime}}, {"generation", generation}};
}

struct ProviderPeerTest : desktop_api::HostedApiTest {
  void SetUp() override {
    // The base set-up has to come first, since the login needs the client and the peer that it
    // prepares.
    HostedApiTest::SetUp();
    ASSERT_EQ(login().value().status, 200);
    peer.set_provider_registry(registry_value());
    // Forgets the login's own requests, so the counts and paths in a test cover just what that
    // test sends.
    peer.clear_requests();
  }

  std::vector<std::string> paths() {
    std::vector<std::string> seen;
    for (const auto& request : peer.requests()) seen.push_back(request.path);
    return seen;
  }

  Result<SelectedProfile> fetch(const char* provider, const char* model, const char* capability,
                                const policy::Scope& scope = kScope) {
    return fetch_provider_registry(*client, desktop_api::kApiBase, scope, provider, model,
                                   capability);
  }

  // The selection of the pinned router model as a review saved it.
  SelectedProfile saved() { return fetch("router", "anthropic/claude", "stream").value(); }
};

// Empty text stands for success, as in the expected column of the tables.
std::string error_of(const Result<SelectedProfile>& result) {
  return result ? "" : result.error().message;
}

using ProviderSelection = ProviderPeerTest;

// The router offers three models, and the selection must carry the chosen one alone, together with
// its pin and the generation of the registry it came from. The result must also pass the check
// that a saved selection has to pass later.
TEST_F(ProviderSelection, FetchKeepsOnlyTheChosenModel) {
  const auto selection = fetch("router", "anthropic/claude", "json");
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->registry_generation, 4u);
  EXPECT_EQ(selection->capability, "json");
  ASSERT_EQ(selection->profile.models.size(), 1u);
  EXPECT_EQ(selection->profile.models[0].model_id, "anthropic/claude");
  EXPECT_EQ(selection->profile.models[0].router_endpoint_slug, "anthropic/vertex");
  EXPECT_EQ(selection->profile.endpoint, kRouterApiEndpoint);
  EXPECT_TRUE(is_selected_profile_usable(*selection));
  const auto requests = peer.requests();
  // A fetch is a single GET without a body; the model and capability are chosen on the client and
  // are not part of the path.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kPrefix + "/providers");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ProviderSelection, FetchFailures) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* capability;
    // Handed to the peer along with the registry. Rows that are not about the size of the answer
    // leave it 0.
    std::size_t pad_to;
    std::string expected;
  };
  // The reader's detailed messages do not reach the caller: an extra member and a wrong shape both
  // end in the general registry sentence. The size limit is inclusive, so 65,536 bytes are
  // accepted and one more is refused with a sentence of its own.
  const Case cases[] = {
      {"an extra member", [](Json& r) { r["etag"] = "x"; }, "stream", 0,
       "Invalid provider registry."},
      {"JSON that is no registry",
       [](Json& r) {
         // Two elements are the right number for the form by position, so it is their types that
         // make this fail.
         r = Json::array({1, 2});
       },
       "stream", 0, "Invalid provider registry."},
      {"17 profiles",
       [](Json& r) {
         // Two profiles and 15 copies make 17. New ids keep the copies from being refused as
         // repeats.
         for (int i = 0; i < 15; ++i) {
           Json copy = r["providers"][1];
           copy["provider_id"] = "runtime-" + std::to_string(i);
           r["providers"].push_back(copy);
         }
       },
       "stream", 0, "Invalid provider registry."},
      {"generation 0, no profiles",
       [](Json& r) {
         // There is no provider to find either, yet the registry sentence is expected: the
         // generation is checked even on an empty registry, and before the lookup.
         r = Json{{"providers", Json::array()}, {"generation", 0}};
       },
       "stream", 0, "Invalid provider registry."},
      {"generation 2^53", [](Json& r) { r["generation"] = 9'007'199'254'740'992ull; }, "stream", 0,
       "Invalid provider registry."},
      {"flag not set", {}, "tools", 0, "Requested model capability is not supported."},
      {"unknown capability", {}, "chat", 0, "Requested model capability is not supported."},
      {"model gone", [](Json& r) { r["providers"][0]["models"].erase(1); }, "stream", 0,
       "Provider or model is not configured for this workspace."},
      {"another provider's endpoint",
       [](Json& r) { r["providers"][1]["endpoint"] = "http://localhost:11434/v1"; }, "stream", 0,
       "Invalid provider endpoint."},
      {"65,536 bytes", {}, "stream", 65'536, ""},
      {"65,537 bytes", {}, "stream", 65'537, "Terminal metadata response exceeds memory limit."},
  };
  for (const Case& c : cases) {
    Json registry = registry_value();
    // Rows without an edit hold an empty function, and calling one would throw.
    if (c.edit) c.edit(registry);
    peer.set_provider_registry(registry, c.pad_to);
    EXPECT_EQ(error_of(fetch("router", "anthropic/claude", c.capability)), c.expected) << c.name;
  }
  peer.clear_requests();
  // The space makes the tenant id invalid. The scope is checked before anything is sent, which the
  // empty request list confirms.
  EXPECT_EQ(error_of(fetch("router", "anthropic/claude", "stream", {"tenant 1", "w"})),
            "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ProviderSelection, SavedSelectionIsReResolvedExactly) {
  using Edit = std::function<void(SelectedProfile&, Json&)>;
  struct Case {
    const char* name;
    // An edit receives both sides, the saved selection and the registry that the peer will serve,
    // and a row changes one of them.
    Edit edit;
    std::string expected;
    // False for rows whose saved selection is already unusable: these must fail before any request
    // goes out.
    bool sends = true;
  };
  // Edits to the saved side are refused locally, and edits to the registry are found after one
  // fetch. A new generation alone is enough to count as a change, even when the provider and model
  // are the same as before.
  const Case cases[] = {
      {"unchanged", [](SelectedProfile&, Json&) {}, ""},
      {"two models saved",
       [](SelectedProfile& s, Json&) { s.profile.models.push_back(s.profile.models[0]); },
       kSavedInvalid, false},
      {"no model saved", [](SelectedProfile& s, Json&) { s.profile.models.clear(); }, kSavedInvalid,
       false},
      {"saved generation 0", [](SelectedProfile& s, Json&) { s.registry_generation = 0; },
       kSavedInvalid, false},
      {"saved generation 2^53",
       [](SelectedProfile& s, Json&) { s.registry_generation = 9'007'199'254'740'992ull; },
       kSavedInvalid, false},
      {"saved capability not offered",
       [](SelectedProfile& s, Json&) { s.profile.models[0].capabilities.stream = false; },
       kSavedInvalid, false},
      {"new generation", [](SelectedProfile&, Json& r) { r["generation"] = 5; }, kChanged},
      {"label", [](SelectedProfile&, Json& r) { r["providers"][0]["label"] = "Router 2"; },
       kChanged},
      {"upstream",
       [](SelectedProfile&, Json& r) {
         r["providers"][0]["models"][1]["upstream"] = "https://api.anthropic.com/v2";
       },
       kChanged},
      {"slug removed",
       [](SelectedProfile&, Json& r) {
         r["providers"][0]["models"][1].erase("router_endpoint_slug");
       },
       kChanged},
      {"slug changed",
       [](SelectedProfile&, Json& r) {
         r["providers"][0]["models"][1]["router_endpoint_slug"] = "anthropic/bedrock";
       },
       kChanged},
      {"other flag gained",
       [](SelectedProfile&, Json& r) {
         // The saved capability is stream, so this flag does not matter to the request itself. It
         // still counts as a change, because the whole model is compared.
         r["providers"][0]["models"][1]["capabilities"]["tools"] = true;
       },
       kChanged},
      {"provider removed", [](SelectedProfile&, Json& r) { r["providers"].erase(0); },
       "Provider or model is not configured for this workspace."},
      {"saved flag cleared",
       [](SelectedProfile&, Json& r) {
         // The json flag stays set, so the registry remains valid and the lookup is what fails.
         // Compare the next row, where clearing all flags makes the model itself invalid and that
         // sentence comes first.
         r["providers"][0]["models"][1]["capabilities"]["stream"] = false;
       },
       "Requested model capability is not supported."},
      {"every flag cleared",
       [](SelectedProfile&, Json& r) {
         r["providers"][0]["models"][1]["capabilities"] = {
             {"stream", false}, {"json", false}, {"tools", false}};
       },
       "Invalid provider model."},
      {"another provider's endpoint",
       [](SelectedProfile&, Json& r) { r["providers"][1]["endpoint"] = "http://127.0.0.1:80/v1"; },
       "Invalid provider endpoint."},
  };
  for (const Case& c : cases) {
    // The peer still serves the registry edited in the round before. It must be valid again here,
    // because saved() fetches from it and takes the value without a check.
    peer.set_provider_registry(registry_value());
    SelectedProfile selection = saved();
    Json registry = registry_value();
    c.edit(selection, registry);
    peer.set_provider_registry(registry);
    // Drops the request that saved() made, so the count below belongs to the re-resolution alone.
    peer.clear_requests();
    const auto fresh = select_registry_provider(*client, desktop_api::kApiBase, kScope, selection);
    EXPECT_EQ(error_of(fresh), c.expected) << c.name;
    EXPECT_EQ(peer.requests().size(), c.sends ? 1u : 0u) << c.name;
    if (fresh) {
      // On success the fresh selection equals the saved one in full, not just in its ids.
      EXPECT_EQ(*fresh, selection) << c.name;
    }
  }
}

using ProviderCommandContext = ProviderPeerTest;

// The result type is written with its namespace because the alias just above gives the fixture the
// same short name.
Result<terminal_provider::ProviderCommandContext> prepare(desktop_api::DesktopApiClient& client,
                                                          bool require_role,
                                                          const char* model = "llama3") {
  // The capability is tools, which the runtime's one model offers and the router's models do not.
  return prepare_provider_command(client, desktop_api::kApiBase, kScope,
                                  {"runtime", model, "tools", require_role});
}

// An overload for the other result type, so both kinds of test read their tables alike.
std::string error_of(const Result<terminal_provider::ProviderCommandContext>& result) {
  return result ? "" : result.error().message;
}

TEST_F(ProviderCommandContext, SelectionIdentityAndMembership) {
  // Taken before the step, so the context can be shown to carry the account generation that was in
  // force when it began.
  const std::uint64_t account = client->account_generation();
  const auto context = prepare(*client, true);
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->user_id, "user-1");
  EXPECT_EQ(context->kind, "ollama");
  EXPECT_EQ(context->endpoint, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(context->upstream, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(context->registry_generation, 4u);
  EXPECT_EQ(context->account_generation, account);
  // The order is part of the contract: first the registry, then the signed-in user, then the
  // workspace membership.
  EXPECT_EQ(paths(), (std::vector<std::string>{kPrefix + "/providers", "/api/auth/me", kPrefix}));

  // A selection failure ends the step before any identity request.
  peer.clear_requests();
  EXPECT_EQ(error_of(prepare(*client, true, "missing")),
            "Provider or model is not configured for this workspace.");
  EXPECT_EQ(paths(), std::vector<std::string>{kPrefix + "/providers"});
}

// The membership answer itself succeeds but signs another account in (its
// Set-Cookie replaces the session): the step's own comparison refuses it.
TEST_F(ProviderCommandContext, AccountSwitchDuringTheStep) {
  // A valid session for another user, prepared in advance so that the route below can hand it out.
  const std::string other = peer.issue_session("user-2");
  peer.route(
      "GET", R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))",
      [&](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Set-Cookie", "quarrymint_session=" + other + "; Path=/");
        // The record echoes the tenant and workspace from the path and names an accepted role.
        // Nothing in it can be refused, which leaves the change of account as the sole cause of
        // the error.
        const nlohmann::json record = {{"schema_version", 1},
                                       {"tenant_id", request.matches[1].str()},
                                       {"workspace_id", request.matches[2].str()},
                                       {"role", "owner"}};
        response.set_content(nlohmann::json{{"workspace", record}}.dump(), "application/json");
      });
  const std::uint64_t before = client->account_generation();
  EXPECT_EQ(error_of(prepare(*client, true)), kPermission);
  // The generation has moved, which confirms that the cookie really replaced the session and that
  // the refusal was not for some other reason.
  EXPECT_NE(client->account_generation(), before);
  // All three requests were sent, so the refusal comes after the last answer and not before it.
  EXPECT_EQ(paths(), (std::vector<std::string>{kPrefix + "/providers", "/api/auth/me", kPrefix}));
}

TEST_F(ProviderCommandContext, WorkspaceRoleAndRecord) {
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* name;
    std::string role;
    Edit edit;
    // The same answer is judged twice. The role matters only when it is required, so a viewer, or
    // a role that is a number, passes here and fails in the other column.
    std::string without_role;  // require_role false
    std::string with_role;     // require_role true
  };
  // The record must name schema version 1 as an integer, so 1.0 is refused although the numbers
  // are equal. It must also name the tenant that was asked for. These checks hold whether or not a
  // role is required.
  const Case cases[] = {
      {"owner", "owner", {}, "", ""},
      {"requester", "requester", {}, "", ""},
      {"viewer", "viewer", {}, "", kPermission},
      {"role not a text", "owner", [](nlohmann::json& a) { a["workspace"]["role"] = 1; }, "",
       kPermission},
      {"schema version 1.0", "owner",
       [](nlohmann::json& a) { a["workspace"]["schema_version"] = 1.0; }, kPermission, kPermission},
      {"schema version \"2\"", "owner",
       [](nlohmann::json& a) { a["workspace"]["schema_version"] = "2"; }, kPermission, kPermission},
      {"schema version missing", "owner",
       [](nlohmann::json& a) { a["workspace"].erase("schema_version"); }, kPermission, kPermission},
      {"another tenant", "owner",
       [](nlohmann::json& a) { a["workspace"]["tenant_id"] = "tenant-2"; }, kPermission,
       kPermission},
      {"no workspace member", "owner",
       [](nlohmann::json& a) {
         a = nlohmann::json{{"workspaces", nlohmann::json::array()}};
       },
       kPermission, kPermission},
  };
  for (const Case& c : cases) {
    peer.set_workspace_role(c.role);
    // The editor sees each kind of answer, so it has to pick out the workspace one; changing the
    // identity answer would make the step fail earlier. It is replaced in every round because it
    // refers to the current row.
    peer.set_answer_editor([&](const std::string& kind, nlohmann::json& answer) {
      if (kind == "workspace" && c.edit) c.edit(answer);
    });
    EXPECT_EQ(error_of(prepare(*client, false)), c.without_role) << c.name;
    EXPECT_EQ(error_of(prepare(*client, true)), c.with_role) << c.name;
  }
  // The last editor refers to a row of this function's table, so it is removed before the table
  // goes away.
  peer.set_answer_editor({});
}

TEST_F(ProviderCommandContext, SignedInUserId) {
  // The identity answer as the test sets it: ids with a space or a slash
  // cannot be signed in to the peer, so its "/api/auth/me" is replaced.
  std::mutex mutex;
  // Kept as JSON and not as a string, so that a row can also serve an id of the wrong type.
  nlohmann::json user_id;
  peer.route("GET", "/api/auth/me", [&](const httplib::Request&, httplib::Response& response) {
    // The handler runs on one of the server's threads while the loop below changes user_id, so
    // both sides take the mutex.
    std::lock_guard hold(mutex);
    response.set_content(nlohmann::json{{"user", {{"id", user_id}}}}.dump(), "application/json");
  });
  // An id may be 128 bytes long, and dot, underscore, colon and hyphen are allowed in it. The
  // number 7 is refused and not turned into text.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {std::string(128, 'u'), ""},
      {"u.1_:-A", ""},
      {std::string(129, 'u'), "Invalid app identity."},
      {"user 1", "Invalid app identity."},
      {"user/1", "Invalid app identity."},
      {"", "Invalid app identity."},
      {7, "Invalid app identity."},
  };
  for (const auto& [id, expected] : cases) {
    {
      // The lock is held for the assignment alone. Keeping it during prepare would block the
      // handler, which needs the same mutex, and the request could not be answered.
      std::lock_guard hold(mutex);
      user_id = id;
    }
    const auto context = prepare(*client, false);
    EXPECT_EQ(error_of(context), expected) << id;
    if (context) {
      // Reached only for accepted ids, which are strings; asking the row with the number for a
      // string would throw.
      EXPECT_EQ(context->user_id, id.get<std::string>());
    }
  }
}

}  // namespace selection_test
}  // namespace
}  // namespace tessaline::terminal_provider
