/*
 * Checks by table which capability class a terminal command falls under and whether a request to a
 * model provider may leave. The helpers build an accepted base from PolicyService; a case alters a
 * copy and compares one string, the class or "ok" on success and the error code on refusal.
 * Authority and operation state many of the same facts, so a change to one side tests their
 * agreement, while the same change to both tests the value itself. Consent is bound last, over the
 * finished provider request. Path, name and endpoint rules are tested directly on texts.
 */
#include "terminal-policy/src/adapters.h"

#include <gtest/gtest.h>

#include <functional>

#include "terminal-policy/src/envelope.h"
#include "tests/support/policy_service.h"

namespace tessaline::policy {
namespace {
namespace adapters_test {

using tessaline::test_support::PolicyService;
constexpr std::uint64_t kNow = PolicyService::kNow;

const std::string kKubeConfig = "/etc/kube/config";

// The authority and the command it is meant to cover, kept together so that a case can alter
// either or both before classify() hands them to the policy.
struct Shape {
  Authority authority;
  boundary::CommandOperation command;
};

Shape printf_shape(const std::string& classification = "production") {
  const PolicyService service;
  Shape shape{service.authority(),
              std::get<boundary::CommandOperation>(service.request().operation)};
  // Written to both targets, so that they still agree and the result depends on the classification
  // itself.
  std::get<boundary::Target>(shape.authority.target).classification = classification;
  shape.command.target.classification = classification;
  return shape;
}

Shape kubectl_shape(const std::string& classification, std::vector<std::string> verb) {
  Shape shape = printf_shape(classification);
  shape.authority.adapter = Adapter{"kubectl-static-v1",     "/usr/local/bin/kubectl",
                                    std::string(64, '1'),    "/",
                                    {{"LC_ALL", "C.UTF-8"}}, kKubeConfig,
                                    std::string(64, '2'),    "static-token-no-exec",
                                    "credential:cluster-1"};
  // Copied so that both sides hold equal adapters; the "handle on one side" case below shows that
  // a difference is refused.
  shape.command.adapter = *shape.authority.adapter;
  // The layout is fixed: element 1 is the config path and element 3 the endpoint, which
  // KubectlVerbs edits by index, and the verb starts at element 4. An empty verb leaves just these
  // four.
  shape.command.argv = {"--kubeconfig", kKubeConfig, "--server", shape.command.target.endpoint};
  shape.command.argv.insert(shape.command.argv.end(), verb.begin(), verb.end());
  return shape;
}

std::string classify(const Shape& shape) {
  const Result<std::string_view> result =
      classify_command_capability(shape.authority, boundary::Operation{shape.command});
  return result ? std::string(*result) : result.error().message;
}

// The change applied to both sides' adapter, as a matching authority would
// carry it.
std::string classify_with_adapter(Shape shape, const std::function<void(Adapter&)>& change) {
  // The authority's adapter is changed first and then copied over the command's, so a refusal
  // comes from the new value and not from a difference. The authority must hold an adapter, as the
  // optional is dereferenced.
  change(*shape.authority.adapter);
  shape.command.adapter = *shape.authority.adapter;
  return classify(shape);
}

TEST(CommandShape, PrintfLiteral) {
  EXPECT_EQ(classify(printf_shape("production")), "observational");
  EXPECT_EQ(classify(printf_shape("development")), "observational");
  // One literal follows the %s format; it may be empty and may hold up to 256 bytes. The C1 case
  // holds the bytes C2 85, the UTF-8 form of U+0085, so a control character must be caught outside
  // ASCII too.
  const std::vector<std::tuple<const char*, std::vector<std::string>, const char*>> argvs = {
      {"third element", {"%s", "a", "b"}, "unsupported_capability"},
      {"other format", {"%d", "1"}, "unsupported_capability"},
      {"line feed", {"%s", "a\nb"}, "unsupported_capability"},
      {"C1 control", {"%s", "a\xC2\x85"}, "unsupported_capability"},
      {"256 bytes", {"%s", std::string(256, 'x')}, "observational"},
      {"257 bytes", {"%s", std::string(257, 'x')}, "unsupported_capability"},
      {"empty literal", {"%s", ""}, "observational"},
  };
  for (const auto& [name, argv, code] : argvs) {
    Shape shape = printf_shape();
    shape.command.argv = argv;
    EXPECT_EQ(classify(shape), code) << name;
  }
}

TEST(CommandShape, KubectlVerbs) {
  // The class depends on both verb and target: restarting a deployment is destructive in
  // production but mutating in development, while deleting a pod is destructive in both. A name
  // may have 128 characters, not 129, and may not start with a dash, which a command line could
  // take for an option. The words must match element by element, so --output=json passes and the
  // same option split in two does not.
  const std::vector<std::tuple<const char*, std::string, std::vector<std::string>, const char*>>
      cases = {
          {"get pods", "production", {"get", "pods", "--output=json"}, "observational"},
          {"rollout prod",
           "production",
           {"rollout", "restart", "deployment", "web"},
           "destructive"},
          {"rollout dev", "development", {"rollout", "restart", "deployment", "web"}, "mutating"},
          {"delete prod", "production", {"delete", "pod", "web-1", "--wait=false"}, "destructive"},
          {"delete dev", "development", {"delete", "pod", "web-1", "--wait=false"}, "destructive"},
          {"name 128",
           "production",
           {"delete", "pod", std::string(128, 'p'), "--wait=false"},
           "destructive"},
          {"name 129",
           "production",
           {"delete", "pod", std::string(129, 'p'), "--wait=false"},
           "unsupported_capability"},
          {"name dash",
           "production",
           {"delete", "pod", "-web", "--wait=false"},
           "unsupported_capability"},
          {"name underscore",
           "production",
           {"rollout", "restart", "deployment", "_web"},
           "unsupported_capability"},
          {"reordered", "production", {"pods", "get", "--output=json"}, "unsupported_capability"},
          {"joined option",
           "production",
           {"get", "pods", "--output", "json"},
           "unsupported_capability"},
          {"no verb", "production", {}, "unsupported_capability"},
      };
  for (const auto& [name, classification, verb, code] : cases)
    EXPECT_EQ(classify(kubectl_shape(classification, verb)), code) << name;

  Shape shape = kubectl_shape("production", {"get", "pods", "--output=json"});
  shape.command.argv[1] = "/etc/kube/other";
  EXPECT_EQ(classify(shape), "unsupported_capability");
  shape = kubectl_shape("production", {"get", "pods", "--output=json"});
  shape.command.argv[3].pop_back();  // the endpoint without its "/"
  EXPECT_EQ(classify(shape), "unsupported_capability");
  // The next three checks edit both adapters alike, so what is refused is the value: a handle
  // without its credential: prefix, another config mode, another executable.
  const Shape get = kubectl_shape("production", {"get", "pods", "--output=json"});
  EXPECT_EQ(classify_with_adapter(get, [](Adapter& a) { a.credential_handle = "cluster-1"; }),
            "unsupported_capability");
  EXPECT_EQ(classify_with_adapter(get, [](Adapter& a) { a.config_mode = "static-token"; }),
            "unsupported_capability");
  EXPECT_EQ(classify_with_adapter(get, [](Adapter& a) { a.executable = "/usr/bin/kubectl2"; }),
            "unsupported_capability");
}

TEST(CommandShape, SharedRules) {
  const Shape base = printf_shape();
  // Limits are tested at the last accepted value and one past it: 300 seconds pass and 301 fail,
  // 1048576 bytes pass and 1048577 fail, and zero fails for both. Among the later cases, some
  // alter both sides to test a value and others alter one side to test agreement.
  const std::vector<std::tuple<const char*, std::function<void(Shape&)>, const char*>> cases = {
      {"timeout 300", [](Shape& s) { s.command.timeout_seconds = 300; }, "observational"},
      {"timeout 0", [](Shape& s) { s.command.timeout_seconds = 0; }, "unsupported_capability"},
      {"timeout 301", [](Shape& s) { s.command.timeout_seconds = 301; }, "unsupported_capability"},
      {"output 1048576", [](Shape& s) { s.command.output_limit_bytes = 1'048'576; },
       "observational"},
      {"output 0", [](Shape& s) { s.command.output_limit_bytes = 0; }, "unsupported_capability"},
      {"output 1048577", [](Shape& s) { s.command.output_limit_bytes = 1'048'577; },
       "unsupported_capability"},
      {"bounded stdin",
       [](Shape& s) {
         s.command.standard_input = boundary::BoundedStdin{std::string(64, 'a'), 1};
       },
       "unsupported_capability"},
      {"17 arguments", [](Shape& s) { s.command.argv.resize(17, "x"); }, "unsupported_capability"},
      {"classification",
       [](Shape& s) {
         // Both targets say staging and so agree; the refusal shows that agreement is not enough
         // and the classification must be one the policy accepts.
         std::get<boundary::Target>(s.authority.target).classification = "staging";
         s.command.target.classification = "staging";
       },
       "unsupported_capability"},
      {"not accepted",
       [](Shape& s) {
         std::get<boundary::Target>(s.authority.target).accepted = false;
         s.command.target.accepted = false;
       },
       "unsupported_capability"},
      {"other target", [](Shape& s) { s.command.target.asset_id = "asset-2"; },
       "unsupported_capability"},
      {"handle on one side", [](Shape& s) { s.command.adapter.credential_handle = "credential:x"; },
       "unsupported_capability"},
      {"no adapter", [](Shape& s) { s.authority.adapter.reset(); }, "unsupported_capability"},
      {"local target", [](Shape& s) { s.authority.target = LocalTarget{}; },
       "unsupported_capability"},
  };
  for (const auto& [name, change, code] : cases) {
    Shape shape = base;
    change(shape);
    EXPECT_EQ(classify(shape), code) << name;
  }
  const std::vector<std::tuple<const char*, std::function<void(Adapter&)>, const char*>> adapters =
      {
          {"LANG C",
           [](Adapter& a) {
             // Assigning replaces the whole environment, so LANG=C stands alone here. The next
             // case passes with no variables at all, so none is required.
             a.environment = {{"LANG", "C"}};
           },
           "observational"},
          {"empty environment", [](Adapter& a) { a.environment.clear(); }, "observational"},
          {"other name",
           [](Adapter& a) {
             a.environment = {{"PATH", "C"}};
           },
           "unsupported_capability"},
          {"other value",
           [](Adapter& a) {
             // The kubectl shape is accepted with LC_ALL set to C.UTF-8, so here it is the value
             // that is refused, not the name.
             a.environment = {{"LC_ALL", "en_US.UTF-8"}};
           },
           "unsupported_capability"},
          {"relative cwd", [](Adapter& a) { a.cwd = "tmp"; }, "unsupported_capability"},
          {"upper digest", [](Adapter& a) { a.config_digest[0] = 'A'; }, "unsupported_capability"},
          {"other id", [](Adapter& a) { a.id = "printf-literal-v2"; }, "unsupported_capability"},
      };
  for (const auto& [name, change, code] : adapters)
    EXPECT_EQ(classify_with_adapter(base, change), code) << name;
}

TEST(CommandShape, CleanAbsolutePathsAndNames) {
  // Segments are judged whole: "..." and ".hidden" pass although they begin with a dot, while an
  // empty segment, "." or ".." does not. A trailing slash is allowed.
  for (const char* path : {"/", "/usr/bin/", "/usr/bin/printf", "/a/.../b", "/a/.hidden"})
    EXPECT_TRUE(is_clean_absolute_path(path)) << path;
  for (const char* path : {"", "usr/bin", "/usr//bin", "/usr/./bin", "/usr/..", "/usr/.", "/a\tb"})
    EXPECT_FALSE(is_clean_absolute_path(path)) << path;
  EXPECT_TRUE(is_credential_handle("credential:a"));
  // The limit counts the part after the prefix: 128 characters pass and 129 fail, although the
  // whole handle is longer by the 11 characters of credential:.
  EXPECT_TRUE(is_credential_handle("credential:" + std::string(128, 'a')));
  EXPECT_FALSE(is_credential_handle("credential:" + std::string(129, 'a')));
  EXPECT_FALSE(is_credential_handle("credential:"));
  EXPECT_FALSE(is_credential_handle("credential:-a"));
  EXPECT_FALSE(is_resource_name(""));
  EXPECT_TRUE(is_resource_name("web.v1_2-3"));
}

TEST(EndpointRule, SerialisedHttpsOrLoopbackHttp) {
  for (const char* text : {"http://127.0.0.1:11435/v1", "http://[::1]:8080/", "http://localhost/",
                           "https://api.example.com/v1", "https://api.example.com:8443/"})
    EXPECT_TRUE(is_allowed_endpoint(text)) << text;
  // Several of these are valid URLs that a URL parser would write differently: scheme and host in
  // lower case, the default port 443 dropped, /a/../b reduced to /b, a slash added after a bare
  // host. An accepted endpoint is therefore already in its serialised form. Others carry user
  // information, a fragment or a query, and a bare question mark counts as a query.
  for (const char* text :
       {"http://example.com/", "https://user@api.example.com/", "https://:pw@api.example.com/",
        "https://api.example.com/?q=1", "https://api.example.com/?", "https://api.example.com/#f",
        "https://api.example.com", "HTTPS://api.example.com/", "https://API.example.com/",
        "https://api.example.com:443/", "ftp://api.example.com/", "not a url",
        "https://api.example.com/a/../b"})
    EXPECT_FALSE(is_allowed_endpoint(text)) << text;
}

// A provider request under a remote-target authority with a matching rule
// and a consent bound to the exact operation.
struct Egress {
  Authority authority;
  boundary::ProviderOperation provider;

  void bind_consent() {
    // The digest covers the provider request as it stands now, so this must run after the last
    // edit to it; a later edit leaves the consent tied to the old request. The expiry lies 60 past
    // kNow, so the consent is still live at the check.
    authority.consent = Consent{digest_operation(boundary::Operation{provider}).value(),
                                provider.redacted_content_digest, kNow + 60};
  }
  std::string check() const {
    const Result<void> result =
        check_provider_egress(authority, boundary::Operation{provider}, kNow);
    return result ? "ok" : result.error().message;
  }
};

Egress remote_egress() {
  Egress egress{PolicyService().authority(), {}};
  egress.provider = {
      "provider-1", "model-1",  "https://api.example.com/v1", "https://upstream.example.com/v1",
      {},           "internal", std::string(64, 'd'),         false};
  egress.authority.adapter.reset();
  // One rule that repeats the request's provider, model, endpoint, upstream and empty redirect
  // list. Its last field lists the classifications it admits: internal, used above, is among them
  // and confidential is not.
  egress.authority.providers = {{"provider-1",
                                 "model-1",
                                 "https://api.example.com/v1",
                                 "https://upstream.example.com/v1",
                                 {},
                                 {"public", "internal"}}};
  egress.bind_consent();
  return egress;
}

Egress local_egress(std::uint64_t window) {
  Egress egress = remote_egress();
  const PolicyService service;
  egress.authority.target = LocalTarget{2,
                                        "local_shell",
                                        service.scope,
                                        "bb000000-0000-4000-8000-000000000000",
                                        1,
                                        egress.authority.actor_id,
                                        egress.authority.device_id,
                                        "cc000000-0000-4000-8000-000000000000",
                                        "development"};
  // The window is the authority's whole lifetime: LocalProfile expects 60 to pass and 61 to be
  // denied. The consent's expiry does not move with it, being counted from kNow.
  egress.authority.expires_at = egress.authority.issued_at + window;
  egress.provider = {std::string(kLocalProviderId),
                     std::string(kLocalModelId),
                     std::string(kLocalEndpoint),
                     std::string(kLocalEndpoint),
                     {},
                     "restricted",
                     std::string(64, 'd'),
                     false};
  egress.authority.providers = {{egress.provider.provider_id,
                                 egress.provider.model_id,
                                 egress.provider.endpoint,
                                 egress.provider.upstream,
                                 {},
                                 {"restricted"}}};
  // Needed a second time, because the consent made in remote_egress() holds the digest of the
  // remote request that has just been replaced.
  egress.bind_consent();
  return egress;
}

TEST(ProviderEgress, RulesAndConsent) {
  EXPECT_EQ(remote_egress().check(), "ok");
  // Cases that alter the request do not bind consent again, yet they expect egress_denied: the
  // egress rules take precedence over a consent that no longer fits. The consent cases leave the
  // request alone and so reach consent_required. An expiry equal to kNow already counts as
  // expired.
  const std::vector<std::tuple<const char*, std::function<void(Egress&)>, const char*>> cases = {
      {"fallback", [](Egress& e) { e.provider.fallback = true; }, "egress_denied"},
      {"five redirects",
       [](Egress& e) {
         // The rule gets the same five redirects, so the denial is not caused by a difference
         // between request and rule.
         e.provider.redirects.assign(5, "https://r.example.com/");
         e.authority.providers[0].redirects = e.provider.redirects;
       },
       "egress_denied"},
      {"upper content digest", [](Egress& e) { e.provider.redacted_content_digest[0] = 'D'; },
       "egress_denied"},
      {"http endpoint", [](Egress& e) { e.provider.endpoint = "http://api.example.com/v1"; },
       "egress_denied"},
      {"secret classification", [](Egress& e) { e.provider.classification = "secret"; },
       "egress_denied"},
      {"unlisted classification", [](Egress& e) { e.provider.classification = "confidential"; },
       "egress_denied"},
      {"no rule", [](Egress& e) { e.authority.providers.clear(); }, "egress_denied"},
      {"local under remote target",
       [](Egress& e) { e.provider.provider_id = std::string(kLocalProviderId); }, "egress_denied"},
      {"no consent", [](Egress& e) { e.authority.consent.reset(); }, "consent_required"},
      {"expired consent", [](Egress& e) { e.authority.consent->expires_at = kNow; },
       "consent_required"},
      {"other content",
       [](Egress& e) { e.authority.consent->redacted_content_digest = std::string(64, 'e'); },
       "consent_required"},
      {"other operation",
       [](Egress& e) { e.authority.consent->operation_digest = std::string(64, '0'); },
       "consent_required"},
  };
  for (const auto& [name, change, code] : cases) {
    Egress egress = remote_egress();
    change(egress);
    EXPECT_EQ(egress.check(), code) << name;
  }
  // A command is never egress.
  EXPECT_EQ(
      check_provider_egress(remote_egress().authority, PolicyService().request().operation, kNow)
          .error()
          .message,
      "egress_denied");
}

TEST(ProviderEgress, LocalProfile) {
  EXPECT_EQ(local_egress(60).check(), "ok");
  EXPECT_EQ(local_egress(61).check(), "egress_denied");
  Egress egress = local_egress(60);
  // The counterpart of the remote case: another provider's id is denied under a local target, as
  // the local id is under a remote one.
  egress.provider.provider_id = "provider-1";
  EXPECT_EQ(egress.check(), "egress_denied");
  egress = local_egress(60);
  // A command adapter has no place in a local egress authority; adding one denies a request that
  // otherwise passes.
  egress.authority.adapter = PolicyService().authority().adapter;
  EXPECT_EQ(egress.check(), "egress_denied");
  egress = local_egress(60);
  egress.authority.consent.reset();  // the local profile needs consent too
  EXPECT_EQ(egress.check(), "consent_required");
}

}  // namespace adapters_test
}  // namespace
}  // namespace tessaline::policy
