// The registry rules, each table one rule set against a registry of one
// router, one local proxy and one local runtime profile: every mutation is
// applied to that valid registry and must give exactly its sentence.
#include "src/terminal_provider/records/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessaline::terminal_provider {
namespace {
namespace registry_test {

// Many rules share a sentence: count, generation, schema version, provider id and label all answer
// with this one. A failing row is therefore identified by its name, not by the message.
constexpr char kRegistry[] = "Invalid provider registry.";
constexpr char kEndpoint[] = "Invalid provider endpoint.";
constexpr char kPin[] = "Invalid router endpoint pin.";
constexpr char kModel[] = "Invalid provider model.";
constexpr char kUpstream[] = "Invalid provider upstream.";
constexpr char kNotConfigured[] = "Provider or model is not configured for this workspace.";
constexpr char kUnsupported[] = "Requested model capability is not supported.";
// The first generation that is refused. The tables test it together with the value one below,
// which is the largest accepted.
constexpr std::uint64_t kTwoTo53 = 9'007'199'254'740'992ull;

// The flags are given in the order stream, json, tools, so the default offers stream and json but
// not tools. The slug starts out absent, and a caller that wants a pin sets it afterwards.
Model model(std::string id, std::string upstream, Capabilities flags = {true, true, false}) {
  return Model{std::move(id), std::move(upstream), flags, {}};
}

// The first model is pinned and the second is not, so the valid registry covers both. Later tests
// rely on these positions: router_model takes the first, and the capability lookup expects to find
// the second at index 1.
Profile router() {
  Model pinned = model("openai/gpt-4o", "https://api.openai.com/v1");
  pinned.router_endpoint_slug = "openai/azure";
  return Profile{1,
                 "router",
                 "openrouter",
                 "Router",
                 std::string(kRouterApiEndpoint),
                 {pinned, model("anthropic/claude", "https://api.anthropic.com/v1")}};
}

// The upstream is deliberately unlike the endpoint, since a profile of this kind is refused when
// the two are equal. The model offers stream alone, which gives the lookup test a flag that is not
// set.
Profile proxy() {
  return Profile{1,
                 "proxy",
                 "vibeproxy",
                 "Proxy",
                 "http://127.0.0.1:8317/v1",
                 {model("claude-sonnet", "https://api.anthropic.com/v1", {true, false, false})}};
}

// For this kind the upstream has to match the profile's own endpoint, the reverse of the proxy.
// The IPv6 loopback host and the closing slash show two further accepted spellings. This is the
// one profile whose model offers tools.
Profile runtime() {
  return Profile{1,
                 "runtime",
                 "ollama",
                 "Runtime",
                 "http://[::1]:11434/v1/",
                 {model("llama3:8b", "http://[::1]:11434/v1/", {false, true, true})}};
}

// The cases address profiles by position: 0 is the router, 1 the proxy and 2 the runtime. A new
// value is built on every call, so a caller may change it freely.
Registry base() {
  return Registry{{router(), proxy(), runtime()}, 1};
}

// Success becomes the empty text, so one column of a table can hold both the valid rows and the
// expected sentences.
std::string outcome(const Result<void>& result) {
  return result ? "" : result.error().message;
}

// Returns a reference into the given registry, so an assignment through it changes that registry.
// It needs at least one profile with at least one model, which base() provides.
Model& router_model(Registry& r) {
  return r.providers[0].models[0];
}

TEST(ProviderRegistryRules, WholeRegistryInRuleOrder) {
  using Mutation = std::function<void(Registry&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    const char* sentence;  // "" when the registry stays valid
  };
  // The base already has three profiles, so filling to 16 adds 13 copies, proxy-3 to proxy-15.
  // Taking the id from the current size keeps the ids distinct; otherwise the repeated id would be
  // refused and the row would no longer test the count.
  const auto fill_to = [](std::size_t count) {
    return [count](Registry& r) {
      while (r.providers.size() < count) {
        Profile extra = proxy();
        extra.provider_id = "proxy-" + std::to_string(r.providers.size());
        r.providers.push_back(extra);
      }
    };
  };
  // Replaces the proxy's models with m0, m1 and so on. Ids are distinct and the upstream differs
  // from the proxy's endpoint, so the number of models is the one thing that can make the registry
  // invalid. Zero is refused as well as 33.
  const auto models_of = [](std::size_t count) {
    return [count](Registry& r) {
      r.providers[1].models.clear();
      for (std::size_t i = 0; i < count; ++i)
        r.providers[1].models.push_back(
            model("m" + std::to_string(i), "https://api.example.com/v1"));
    };
  };
  // The text is captured by value because the returned function runs later, in the loop, when this
  // call's parameter is gone. The helpers around it do the same with their arguments.
  const auto endpoint = [](std::string text) {
    return [text](Registry& r) { r.providers[1].endpoint = text; };
  };
  // Acts on the router's pinned model. A slug on a profile of another kind is a separate rule with
  // a row of its own.
  const auto slug = [](std::string text) {
    return [text](Registry& r) { router_model(r).router_endpoint_slug = text; };
  };
  const auto model_id = [](std::string text) {
    return [text](Registry& r) { router_model(r).model_id = text; };
  };
  // Limits come in pairs, the last accepted value beside the first refused: 16 and 17 profiles,
  // 128 and 129 bytes of id, 80 and 81 bytes of label, 32 and 33 models. Rows named "before" break
  // two rules at once to see which sentence is given. Model ids must be unique within a profile
  // but may recur in another one.
  const Case cases[] = {
      {"valid as given", [](Registry&) {}, ""},
      {"16 profiles", fill_to(16), ""},
      {"17 profiles", fill_to(17), kRegistry},
      {"no profiles", [](Registry& r) { r.providers.clear(); }, ""},
      {"generation 0", [](Registry& r) { r.generation = 0; }, kRegistry},
      {"generation 2^53", [](Registry& r) { r.generation = kTwoTo53; }, kRegistry},
      {"generation 2^53 - 1", [](Registry& r) { r.generation = kTwoTo53 - 1; }, ""},
      {"count before generation",
       [&](Registry& r) {
         // fill_to(17) returns a function, which is applied to the registry at once; the
         // generation is then broken in the same registry.
         fill_to(17)(r);
         r.generation = 0;
       },
       kRegistry},
      {"schema version 2", [](Registry& r) { r.providers[2].schema_version = 2; }, kRegistry},
      {"empty provider id", [](Registry& r) { r.providers[1].provider_id = ""; }, kRegistry},
      {"128-byte provider id",
       [](Registry& r) { r.providers[1].provider_id = std::string(128, 'p'); }, ""},
      {"129-byte provider id",
       [](Registry& r) { r.providers[1].provider_id = std::string(129, 'p'); }, kRegistry},
      {"provider id with /", [](Registry& r) { r.providers[1].provider_id = "a/b"; }, kRegistry},
      {"provider id may start with -", [](Registry& r) { r.providers[1].provider_id = "-p:1"; },
       ""},
      {"repeated provider id", [](Registry& r) { r.providers[2].provider_id = "router"; },
       kRegistry},
      {"80-byte label", [](Registry& r) { r.providers[1].label = std::string(80, 'l'); }, ""},
      {"81-byte label", [](Registry& r) { r.providers[1].label = std::string(81, 'l'); },
       kRegistry},
      {"empty label", [](Registry& r) { r.providers[1].label = ""; }, kRegistry},
      {"label with tab", [](Registry& r) { r.providers[1].label = "a\tb"; }, kRegistry},
      {"label with U+0085",
       [](Registry& r) {
         // The literal is split because b is a hexadecimal digit: joined, the escape would run on
         // and take it in. The bytes C2 85 are the UTF-8 form of U+0085, a control character
         // beyond ASCII, so the label check has to look at characters and not just at bytes below
         // 0x20.
         r.providers[1].label =
             "a\xC2\x85"
             "b";
       },
       kRegistry},
      {"label with DEL", [](Registry& r) { r.providers[1].label = "a\x7F"; }, kRegistry},
      {"label with U+00A0",
       [](Registry& r) {
         // U+00A0, the no-break space, also starts with the byte C2 but lies past the control
         // characters, which end at U+009F. It is accepted, so refusing by the first byte alone
         // would be too strict. The literal is split for the same reason as above.
         r.providers[1].label =
             "a\xC2\xA0"
             "b";
       },
       ""},
      {"label before endpoint",
       [](Registry& r) {
         // Label and endpoint are both bad. Getting the registry sentence and not the endpoint one
         // shows that the label is checked first.
         r.providers[1].label = "";
         r.providers[1].endpoint = "x";
       },
       kRegistry},
      {"32 models", models_of(32), ""},
      {"33 models", models_of(33), kRegistry},
      {"no models", models_of(0), kRegistry},
      {"[::1] with /v1/", endpoint("http://[::1]:8317/v1/"), ""},
      {"localhost", endpoint("http://localhost:8317/v1"), kEndpoint},
      {"127.0.0.2", endpoint("http://127.0.0.2:8317/v1"), kEndpoint},
      {"no port", endpoint("http://127.0.0.1/v1"), kEndpoint},
      {"port 80", endpoint("http://127.0.0.1:80/v1"), kEndpoint},
      {"https loopback", endpoint("https://127.0.0.1:8317/v1"), kEndpoint},
      {"path /v2", endpoint("http://127.0.0.1:8317/v2"), kEndpoint},
      {"empty path", endpoint("http://127.0.0.1:8317"), kEndpoint},
      {"user name", endpoint("http://u@127.0.0.1:8317/v1"), kEndpoint},
      {"bare ?", endpoint("http://127.0.0.1:8317/v1?"), kEndpoint},
      {"fragment", endpoint("http://127.0.0.1:8317/v1#"), kEndpoint},
      {"backslash", endpoint("http://127.0.0.1:8317\\v1"), kEndpoint},
      {"513 bytes", endpoint("http://127.0.0.1:8317/v1/" + std::string(488, 'a')), kEndpoint},
      {"other kind", [](Registry& r) { r.providers[1].kind = "openai"; }, kEndpoint},
      {"router with another endpoint",
       [](Registry& r) { r.providers[0].endpoint = std::string(kRouterApiEndpoint) + "/"; },
       kEndpoint},
      {"router on loopback",
       [](Registry& r) { r.providers[0].endpoint = "http://127.0.0.1:8317/v1"; }, kEndpoint},
      {"slug on a local runtime",
       [](Registry& r) { r.providers[2].models[0].router_endpoint_slug = "a"; }, kPin},
      {"slug a/b", slug("a/b"), ""},
      {"slug with . - _", slug("a.b-c_d"), ""},
      {"slug a//b", slug("a//b"), kPin},
      {"slug /a", slug("/a"), kPin},
      {"slug a/", slug("a/"), kPin},
      {"slug segment .", slug("a/./b"), kPin},
      {"slug segment ..", slug("a/.."), kPin},
      {"slug with :", slug("a:b"), kPin},
      {"empty slug", slug(""), kPin},
      {"slug before model id",
       [&](Registry& r) {
         // Slug and model id are both bad, and the pin sentence must win. Swapping these two
         // checks in the validator would turn the answer into the model sentence.
         slug("a//b")(r);
         model_id("")(r);
       },
       kPin},
      {"fixed local model id", model_id("qwen2.5:14b-instruct"), ""},
      {"model id starting with .", model_id(".m"), kModel},
      {"model id starting with -", model_id("-m"), kModel},
      {"empty model id", model_id(""), kModel},
      {"model id with space", model_id("a b"), kModel},
      {"129-byte model id", model_id(std::string(129, 'm')), kModel},
      {"model id twice in a profile",
       [](Registry& r) { r.providers[0].models[1].model_id = "openai/gpt-4o"; }, kModel},
      {"model id in two profiles",
       [](Registry& r) { r.providers[1].models[0].model_id = "openai/gpt-4o"; }, ""},
      {"no capability", [](Registry& r) { router_model(r).capabilities = {}; }, kModel},
      {"upstream not a URL", [](Registry& r) { router_model(r).upstream = "not a url"; },
       kEndpoint},
      {"upstream with query", [](Registry& r) { router_model(r).upstream += "?x"; }, kEndpoint},
      {"ollama upstream with one more /",
       [](Registry& r) { r.providers[2].models[0].upstream = "http://[::1]:11434/v1//"; },
       kUpstream},
      {"ollama upstream elsewhere",
       [](Registry& r) { r.providers[2].models[0].upstream = "https://api.example.com/v1"; },
       kUpstream},
      {"vibeproxy upstream is its endpoint",
       [](Registry& r) { r.providers[1].models[0].upstream = r.providers[1].endpoint; }, kUpstream},
      {"router upstream over http",
       [](Registry& r) { router_model(r).upstream = "http://api.openai.com/v1"; }, kUpstream},
      {"router upstream is its endpoint",
       [](Registry& r) { router_model(r).upstream = std::string(kRouterApiEndpoint); }, kUpstream},
  };
  for (const Case& c : cases) {
    // Each row gets its own registry, so one mutation cannot leak into the next row.
    Registry registry = base();
    c.mutate(registry);
    // The left side is a std::string, so the comparison with the const char pointer is by content
    // and not by address.
    EXPECT_EQ(outcome(validate_registry_profile(registry)), c.sentence) << c.name;
  }
}

// Parsing alone is looser than the registry rules. It reads a loopback address and a public host
// alike; which of them a profile may use depends on its kind and is decided by
// validate_registry_profile.
TEST(ProviderRegistryRules, EndpointParsing) {
  // The scheme, host and slash take 24 bytes, and 488 more make 512, the longest text that is
  // read. The assertion guards this sum, because the next row adds a single byte to get the first
  // refused length.
  const std::string long_path = "https://api.example.com/" + std::string(488, 'p');
  ASSERT_EQ(long_path.size(), 512u);
  // An empty user name with a password, a bare question mark and a fragment are refused, so the
  // check covers the presence of these parts and not merely their content.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.com/v1", true},
      {"http://127.0.0.1:11434/v1", true},
      {"HTTPS://API.example.com", true},  // read; callers compare parts or raw text
      {long_path, true},
      {long_path + "p", false},
      {"ftp://api.example.com/", false},
      {"api.example.com/v1", false},
      {"https://u:p@api.example.com/", false},
      {"https://:p@api.example.com/", false},
      {"https://api.example.com/?", false},
      {"https://api.example.com/#f", false},
      {"https://api.example.com\\v1", false},
      {"https://xn--nxasmq6b.example/", false},  // our parser refuses IDNA hosts
      {"", false},
  };
  for (const auto& [text, passes] : cases) {
    const auto parsed = parse_provider_endpoint(text);
    EXPECT_EQ(parsed.has_value(), passes) << text;
    if (!parsed) {
      // All refused texts get the same sentence, whatever the cause, and the error is read only
      // when there is one.
      EXPECT_EQ(parsed.error().message, kEndpoint) << text;
    }
  }
}

TEST(ProviderRegistryRules, ModelSlugs) {
  // The text is split at slashes, and a segment may be neither empty nor exactly one or two dots.
  // Dots inside a segment are fine, so "a..b" passes while "a/../b" does not. The first character
  // must be a letter or digit, which refuses "_a", and letters outside ASCII are refused too. The
  // length limit is 128 bytes for the whole slug.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"0/b", true},
      {"a.b/c-d_e", true},
      {"a..b", true},
      {std::string(128, 's'), true},
      {std::string(129, 's'), false},
      {"", false},
      {".a", false},
      {"_a", false},
      {"a/", false},
      {"/a", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/.", false},
      {"a:b", false},
      {"a b", false},
      {"a\xC3\xA9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_model_slug(text), valid) << text;
}

TEST(ProviderRegistryRules, CapabilityLookup) {
  const Registry registry = base();
  // Reduces a lookup to its sentence, empty when found. The registry is a parameter so that the
  // same lookup can also run on an empty and on a broken one.
  const auto lookup = [&](const Registry& r, const char* provider, const char* model_id,
                          const char* capability) {
    const auto found = check_profile_capability(r, provider, model_id, capability);
    return found ? std::string() : found.error().message;
  };
  EXPECT_EQ(lookup(registry, "router", "anthropic/claude", "json"), "");
  EXPECT_EQ(lookup(registry, "runtime", "llama3:8b", "tools"), "");
  EXPECT_EQ(lookup(registry, "proxy", "claude-sonnet", "json"), kUnsupported);
  // An unknown capability name gets the same answer as a known flag that is not set. Names are
  // compared with their case, so "JSON" is unknown as well.
  EXPECT_EQ(lookup(registry, "router", "anthropic/claude", "chat"), kUnsupported);
  EXPECT_EQ(lookup(registry, "router", "anthropic/claude", "JSON"), kUnsupported);
  // The model exists, but under the proxy. A model is searched for within the named provider
  // alone, and the answer does not tell a missing model from a missing provider.
  EXPECT_EQ(lookup(registry, "router", "claude-sonnet", "stream"), kNotConfigured);
  EXPECT_EQ(lookup(registry, "Router", "anthropic/claude", "stream"), kNotConfigured);
  // An empty registry is valid, so the lookup goes on and fails because nothing is configured.
  EXPECT_EQ(lookup(Registry{{}, 1}, "router", "anthropic/claude", "stream"), kNotConfigured);
  // The runtime is broken while the request names the intact router. The endpoint sentence shows
  // that the whole registry is validated before anything is looked up in it.
  Registry broken = base();
  broken.providers[2].endpoint = "http://localhost:11434/v1";
  EXPECT_EQ(lookup(broken, "router", "anthropic/claude", "stream"), kEndpoint);

  // The result holds pointers into the registry that was passed in, not copies; the addresses are
  // compared below. The registry must therefore outlive the result and keep its vectors unchanged
  // while it is in use.
  const auto found = check_profile_capability(registry, "router", "anthropic/claude", "stream");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->profile, &registry.providers[0]);
  EXPECT_EQ(found->model, &registry.providers[0].models[1]);
}

// A saved selection carries a profile cut down to its one chosen model. The resize keeps the
// first, the pinned one, whose stream flag is set as the saved capability requires. The generation
// 7 need not match the base registry's 1, since these tests do not compare the two.
SelectedProfile saved() {
  Profile profile = router();
  profile.models.resize(1);
  return SelectedProfile{profile, 7, "stream"};
}

// The check sees no registry, so it can judge only whether the selection is consistent in itself:
// one model, a generation from 1 to 2^53 - 1, an offered capability and a profile that passes the
// profile rules.
TEST(ProviderSelection, SavedSelectionOnItsOwn) {
  using Mutation = std::function<void(SelectedProfile&)>;
  const std::vector<std::tuple<const char*, Mutation, bool>> cases = {
      {"as saved", [](SelectedProfile&) {}, true},
      {"two models", [](SelectedProfile& s) { s.profile = router(); }, false},
      {"no model", [](SelectedProfile& s) { s.profile.models.clear(); }, false},
      {"generation 0", [](SelectedProfile& s) { s.registry_generation = 0; }, false},
      {"generation 2^53", [](SelectedProfile& s) { s.registry_generation = kTwoTo53; }, false},
      {"generation 2^53 - 1", [](SelectedProfile& s) { s.registry_generation = kTwoTo53 - 1; },
       true},
      {"capability not offered",
       [](SelectedProfile& s) { s.profile.models[0].capabilities.stream = false; }, false},
      {"unknown capability", [](SelectedProfile& s) { s.capability = "chat"; }, false},
      {"bad endpoint", [](SelectedProfile& s) { s.profile.endpoint = "https://r.example/"; },
       false},
  };
  for (const auto& [name, mutate, usable] : cases) {
    // A fresh selection for each row keeps the mutations apart.
    SelectedProfile selection = saved();
    mutate(selection);
    EXPECT_EQ(is_selected_profile_usable(selection), usable) << name;
  }
}

TEST(SelectionEquality, SelectedProfiles) {
  using Mutation = std::function<void(SelectedProfile&)>;
  // Each row changes one thing, so a field dropped from the comparison fails under its own name.
  // The row "model count" appends a copy of the first model: the first models still agree, and the
  // number of them is the sole difference. The label row differs only in the case of one letter.
  const std::vector<std::pair<const char*, Mutation>> differences = {
      {"generation", [](SelectedProfile& s) { ++s.registry_generation; }},
      {"capability", [](SelectedProfile& s) { s.capability = "json"; }},
      {"schema version", [](SelectedProfile& s) { s.profile.schema_version = 2; }},
      {"provider id", [](SelectedProfile& s) { s.profile.provider_id += "x"; }},
      {"kind", [](SelectedProfile& s) { s.profile.kind = "vibeproxy"; }},
      {"label case", [](SelectedProfile& s) { s.profile.label = "router"; }},
      {"endpoint", [](SelectedProfile& s) { s.profile.endpoint += "/"; }},
      {"model id", [](SelectedProfile& s) { s.profile.models[0].model_id += "x"; }},
      {"upstream", [](SelectedProfile& s) { s.profile.models[0].upstream += "/"; }},
      {"a flag", [](SelectedProfile& s) { s.profile.models[0].capabilities.tools = true; }},
      {"slug absent", [](SelectedProfile& s) { s.profile.models[0].router_endpoint_slug.reset(); }},
      {"slug text", [](SelectedProfile& s) { s.profile.models[0].router_endpoint_slug = "b"; }},
      {"model count", [](SelectedProfile& s) { s.profile.models.push_back(s.profile.models[0]); }},
  };
  // The baseline: two selections built separately are equal. Without it, a function that answered
  // true for everything would pass the whole table.
  EXPECT_FALSE(selected_profile_differs(saved(), saved()));
  for (const auto& [name, mutate] : differences) {
    SelectedProfile other = saved();
    mutate(other);
    EXPECT_TRUE(selected_profile_differs(saved(), other)) << name;
    // Both orders are tried because a comparison that walked just the first argument's models
    // would overlook an extra model in the second.
    EXPECT_TRUE(selected_profile_differs(other, saved())) << name;
  }
}

}  // namespace registry_test
}  // namespace
}  // namespace tessaline::terminal_provider
