// A loopback stand-in for the maker's hosted API: password sign-in, the
// signed-in identity, sign-out, the native sign-in status operations and the
// workspace routes under "/api/terminal/tenants/{tenant_id}/workspaces/
// {workspace_id}", with the "quarrymint_session" cookie set and checked as
// the real service does. Tests can make it stall, answer garbage, go
// offline, or run a hook while a request is being answered (to change the
// account mid-request). A few "/api/test/..." routes answer fixed statuses,
// sizes and bytes for the client's edge cases; "/api/test/unknown-routes"
// lists the requests no route answered.
//
// Later issues add routes with route(); handlers run on the server's worker
// threads. Thread-safe: every control and observation takes state_mutex_.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/request.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::test_support::hosted_api {

// Every route's JSON answer: the status and the body as the client reads it.
void reply(httplib::Response& response, int status, const nlohmann::json& body);
// A 200 whose body stops after `start`: the client has the head and cannot
// read the rest, as when the API goes away mid-answer.
void reply_cut_off(httplib::Response& response, std::string start);

// The reviewed printf commands the development program serves for the
// latest registered session (revision 1 each): enough for a batch.
inline constexpr std::array<std::string_view, 3> kDevelopmentProposalIds = {
    "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d", "1c8fad2b-3e4a-4b6c-9d7e-8f9a0b1c2d3e",
    "2d90be3c-4f5b-4c7d-8e8f-9a0b1c2d3e4f"};

// The runbook revision the development program serves (below the
// workspace path), with its conditions and its step "step-1"'s first
// command's preparation.
inline constexpr std::string_view kDevelopmentRunbookPath =
    "runbooks/3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91/revisions/1";

struct Account {
  std::string id;
  std::string email;
  std::string password;
};

struct RecordedRequest {
  std::string method;
  std::string path;                                 // with the query
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;

  std::size_t header_count(const std::string& name) const;
  std::string header(const std::string& name) const;  // first value or ""
};

class Peer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 8787;  // 0: a free port chosen by the system
    // HTTPS with this certificate chain and key when both are set.
    std::string cert_file;
    std::string key_file;
    // The development program's data (development_data.cpp): every
    // registered session also has a hosted target, an unbound local target,
    // three reviewed printf commands and a reviewed runbook revision, so
    // each journey of the desktop reaches its end; requests no route
    // answers are also logged on standard error.
    bool development = false;
    // Where the sign-ins are kept between runs of the program (a JSON file
    // it reads at start and rewrites at each sign-in and sign-out), so a
    // window restarted over the same data directory stays signed in. Empty:
    // the sign-ins last as long as the peer.
    std::string sign_in_file = {};
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Peer(Options options);
  Peer() : Peer(Options{}) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Binds and starts serving; false when the port cannot be bound.
  bool start();
  // Stops serving (the API goes offline) and joins the server thread.
  void stop();
  int port() const { return port_; }
  std::string base_url() const;

  // Registers a handler; patterns are regular expressions over the whole
  // path, their groups in request.matches. A later registration for a path
  // wins over an earlier one, so tests and later issues can override the
  // built-in routes.
  void route(const std::string& method, const std::string& pattern, Handler handler);

  void add_account(Account account);
  // Holds every reply back this long (interrupted by stop()).
  void set_stall(std::chrono::milliseconds stall);
  // Answers every request with a body that is not JSON (and not UTF-8).
  void set_garbage(bool garbage);
  // Runs before each request is answered, on the server thread.
  void set_request_hook(std::function<void(const httplib::Request&)> hook);
  // Runs after a route has answered a request, before the reply is sent, on
  // the server thread: it may add to the reply (a Set-Cookie that switches
  // the account, as a real reply can).
  using ReplyHook = std::function<void(const httplib::Request&, httplib::Response&)>;
  void set_reply_hook(ReplyHook hook);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // "METHOD path" of every request no route answered (answered 404), in
  // order; also served as {"routes": [...]} by GET "/api/test/unknown-routes".
  std::vector<std::string> unknown_routes() const;

  // The account whose session the request's cookie names, if any.
  std::optional<Account> signed_in_account(const httplib::Request& request) const;
  // Issues a new session for the account and returns its cookie value.
  std::string issue_session(const std::string& account_id);
  void revoke_all_sessions();

  // Device enrolment and terminal sessions (device_routes.cpp). The editor
  // may change each answer ("challenge", "device", "devices", "session")
  // just before it is sent, for the client's edge cases.
  using AnswerEditor = std::function<void(const std::string& kind, nlohmann::json& answer)>;
  void set_answer_editor(AnswerEditor editor);
  std::vector<nlohmann::json> enrolled_devices() const;
  std::vector<nlohmann::json> registered_sessions() const;

  // The runbook command grants (runbook_grant_routes.cpp): the grant view
  // ("{base}/runbook-command-grants/{grant_id}") and the grant request view
  // (".../request") a test sets for a grant id, served to a signed-in
  // account whatever its workspace; an unset one is a 404. The editor's
  // kinds are "runbook_grant" and "runbook_grant_request".
  void set_runbook_grant(const std::string& grant_id, nlohmann::json grant_view,
                         std::optional<nlohmann::json> request_view = std::nullopt);

  // Runbook step commands under review and their grants' consumption
  // (runbook_command_grant_routes.cpp), for a signed-in account:
  // "{base}/runbooks/{id}/revisions/{n}/commands/{proposal_id}" answers
  // {"entry": ...} with the entry set for the proposal id, ".../approvals"
  // the approval view set for it, and a POST to
  // "{base}/runbook-command-grants/{grant_id}/consume" the answer set for
  // the grant, whatever its body (for a grant issue_runbook_grant issued,
  // the consumption it signs); else a 404. A status set with
  // fail_runbook_route (0 clears it) answers every request of that kind
  // instead. The kinds, also the editor's: "runbook_command",
  // "runbook_approvals", "runbook_consume". The log holds every request of
  // these routes, in order.
  void set_runbook_command(const std::string& proposal_id, nlohmann::json entry);
  void set_runbook_approvals(const std::string& proposal_id, nlohmann::json view);
  void set_runbook_consume_answer(const std::string& grant_id, nlohmann::json answer);
  void fail_runbook_route(const std::string& kind, int status);
  std::vector<RecordedRequest> runbook_command_grant_log() const;

  // A runbook command grant the service issues at `at`: the test names the
  // terms the service takes from its own records of the reviewed command
  // (request, review, target, policy and approvals); the peer adds issuer,
  // grant trust, nonce and a 200-second lifetime, signs it with the test
  // policy service's grant key (grant trust under its command signing root
  // "root-1") and answers its packet {envelope, trust, digest}. A consume
  // request for the grant signed by its device is then answered, once, with
  // a consumption issued at `at` with a 10-second dispatch window, carrying
  // the policy authority of the served policy revision for `operation`'s
  // adapter and target and the service's own receipt for `operation`. A
  // consume answer set for the grant wins; a second consume request is a
  // 409.
  nlohmann::json issue_runbook_grant(policy::runbook::Grant grant,
                                     policy::boundary::Request operation, std::uint64_t at);

  // What the policy-distribution route serves (policy_routes.cpp): documents
  // signed with the test policy service's keys (root "root-1" over the trust
  // document, "policy-1" over bundle and sync), the receipt worked out from
  // these settings. The editor's kind is "policy".
  struct PolicyDistribution {
    std::uint64_t trust_version = 1;
    std::uint64_t revision = 1;
    std::string policy_status = "current";
    std::string device_status = "active";
    bool with_bundle = true;
    // When the documents are signed and the sync record issued (0: this
    // peer's start and each request's own time), so a test's clock can
    // stand still while the policy stays fresh.
    std::uint64_t at = 0;
  };
  void set_policy_distribution(PolicyDistribution distribution);

  // The workspace record and the registered-session list of a workspace
  // (terminal_routes.cpp), as the session binding checks read them. Every
  // workspace the signed-in account names exists with this role; the
  // editor's kinds are "workspace" and "sessions".
  void set_workspace_role(std::string role);

  // What "{prefix}/providers" answers to a signed-in account
  // (provider_routes.cpp): this value as set, registry or not (generation 0
  // with no providers until set), padded with trailing spaces to `pad_to`
  // bytes when it is shorter. The editor's kind is "providers". A POST of
  // an update made from the current generation replaces the providers and
  // advances the generation (409 for a stale one).
  void set_provider_registry(nlohmann::json registry, std::size_t pad_to = 0);

  // Provider consents after they were recorded (consent_routes.cpp), for a
  // signed-in account: "{prefix}/providers/consents/{id}" answers
  // {"consent": record} for a consent seeded here or recorded by the first
  // ".../policy" request for it (else 404). A POST of the consent's signed
  // proof to ".../policy" answers the service's preflight for the served
  // policy distribution and the local target set for the intent's session
  // and device, else the session's hosted target (409 without either or
  // for a closed consent): signed when the policy allows the request, the
  // plain denial (no authority, trust, configuration or expiry) when not;
  // ".../consume" consumes a recorded consent once ({"consent": record},
  // then 409); ".../local-result-policy" and ".../local-retained-state"
  // answer for a consumed one. "{prefix}/sessions/{id}/local-target/
  // {device_id}" answers the local target set (else 404); a POST of the
  // claim to ".../sessions/{id}/local-target" turns an "unbound" one into
  // the account's "current" local shell target (else 409). The editor's
  // kinds: "consent", "consent_policy", "consume", "local_result_policy",
  // "local_retained_state", "local_target".
  void set_provider_consent(const std::string& consent_id, nlohmann::json record);
  std::optional<nlohmann::json> provider_consent(const std::string& consent_id) const;
  void set_local_target(const std::string& session_id, const std::string& device_id,
                        nlohmann::json answer);

  // Governed commands (command_routes.cpp). The published policy
  // ("{base}/policies") is the served policy distribution's revision. The
  // session targets ("{base}/sessions/{id}/target") and command reviews
  // ("{base}/proposals/{id}/revisions/{n}", answered {"entry": ...}) are
  // what the tests set; an unknown one is a 404. A grant request signed by
  // the account's enrolled device for a served review is answered with a
  // grant packet signed with the test policy service's grant key (grant
  // trust under its command signing root "root-1"); a consume request for
  // that grant, once, with the consumption, the policy authority and the
  // service's own receipt for the reviewed command on the current target.
  // The editor's kinds are "target", "policies", "review", "grant" and
  // "consumption".
  void set_session_target(const std::string& session_id, nlohmann::json answer);
  void set_command_review(const std::string& proposal_id, std::uint64_t revision,
                          nlohmann::json entry);
  enum class ConsumeAnswer { consumption, conflict, replayed };
  void set_consume_answer(ConsumeAnswer answer);
  // Every grant and consume request received, in order.
  std::vector<RecordedRequest> command_grant_log() const;

  // Batches (batch_routes.cpp), for a signed-in account. "{base}/targets"
  // answers the workspace's accepted source object the tests set
  // ({"revision": {tenant_id, workspace_id, revision_id, facts}}; {"revision":
  // null} until then);
  // "{base}/batches/{id}" answers {"entry": ...} with the frozen batch set
  // for that id (its request signed with the enrolled device's key by the
  // test), else 404. The editor's kinds are "targets" and "batch".
  void set_accepted_source(nlohmann::json source);
  void set_frozen_batch(const std::string& batch_id, nlohmann::json entry);
  // "{base}/targets/revisions/{id}" answers the graph context response set
  // for that revision id ({"revision": ..., "digest": ...}), else 404. The
  // editor's kind is "target_revision".
  void set_target_revision(const std::string& revision_id, nlohmann::json response);
  // That revision is answered with a head and a cut body from now on: the
  // client cannot read it, as when the API goes away mid-answer.
  void set_target_revision_offline(const std::string& revision_id);

  // Provider consents (consent_record_routes.cpp), for a signed-in account: a
  // POST of a proof {intent, signature} to "{base}/providers/consents"
  // records the consent under its consent_id ("recorded" at its issue time;
  // a second one with that id is a 409) and a POST of the same proof to
  // ".../{consent_id}/revoke" revokes it (404 for an unknown id, 409 for
  // another intent); both answer {"consent": record}. A proof that is not a
  // provider consent of the path's workspace is a 422. Offline, both routes
  // answer a head and a cut body. The editor's kind is "consent".
  void set_consents_offline(bool offline);

  // The runbook documents a step command's preparation reads
  // (runbook_prepare_routes.cpp): the revision
  // ("runbooks/{id}/revisions/{n}"), its "/conditions", and a step
  // command's ".../steps/{step}/commands/{i}/preparation",
  // ".../compensation/{grant_id}/{receipt_digest}" and "/dependencies". The
  // path is the route below "{base}/"; the peer serves what the test set for
  // it to a signed-in account (else 404), or the status of a failure set
  // for it. The editor's kind is "runbook".
  void set_runbook_document(const std::string& path, nlohmann::json answer);
  void set_runbook_failure(const std::string& path, int status);

  // Project sources (source_routes.cpp): "/api/projects/{p}/uploads/{u}"
  // answers the metadata record and its "/content" the bytes, to a signed-in
  // account (else 401); an unset upload is a 404. Everything a reply says is
  // settable: the record as JSON, the statuses, the content types (empty:
  // none), extra headers, and the body itself, which may be a byte more or
  // fewer than the record's size. A chunked body states no length; the
  // content hook runs after the first chunk was sent (a sign-out mid-stream).
  // The uploaded source the development program serves (project, upload).
  static constexpr const char* kDevelopmentProjectId = "7a1c3e5f-2b4d-4e6f-8a0b-1c2d3e4f5a6b";
  static constexpr const char* kDevelopmentUploadId = "8b2d4f6a-3c5e-4f7a-9b1c-2d3e4f5a6b7c";
  struct ProjectSourceReply {
    nlohmann::json metadata;  // the whole answer, {"upload": {...}}
    int metadata_status = 200;
    std::string metadata_type = "application/json";
    std::vector<std::pair<std::string, std::string>> metadata_headers;
    std::string content;
    int content_status = 200;
    std::string content_type;  // empty: the record's mime
    std::vector<std::pair<std::string, std::string>> content_headers;
    bool chunked = false;
    std::size_t chunk_size = 4;
    std::function<void()> after_first_chunk;
  };
  void set_project_source(const std::string& project_id, const std::string& upload_id,
                          ProjectSourceReply reply);

 private:
  void install_routes();
  void install_runbook_grant_routes();
  void install_runbook_command_grant_routes();
  void install_device_routes();
  void install_policy_routes();
  void install_terminal_routes();
  void install_provider_routes();
  void install_consent_routes();
  void install_command_routes();
  void install_batch_routes();
  void install_runbook_prepare_routes();
  // {status, answer} of a consume request for an issued runbook grant.
  std::pair<int, nlohmann::json> runbook_consumption(const std::string& grant_id,
                                                     const std::string& account_id,
                                                     const nlohmann::json& body);
  void install_source_routes();
  void install_consent_record_routes();
  // With Options::development: the records a newly registered session
  // brings along (development_data.cpp).
  void seed_development_session(const nlohmann::json& session);
  void edit_answer(const std::string& kind, nlohmann::json& answer) const;
  void stall_if_asked();
  void dispatch(const httplib::Request& request, httplib::Response& response);

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;  // runs the listen loop; joined by stop()
  int port_ = 0;

  mutable std::mutex state_mutex_;  // guards everything below; a leaf lock
  std::condition_variable stall_wake_;
  bool stopping_ = false;
  std::chrono::milliseconds stall_{0};
  bool garbage_ = false;
  std::function<void(const httplib::Request&)> hook_;
  ReplyHook reply_hook_;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> sessions_;  // cookie value -> account id
  std::uint64_t next_session_ = 1;
  // Options::sign_in_file: the kept sign-ins read at construction, and
  // written again (under state_mutex_) whenever sessions_ changes.
  void read_kept_sign_ins();
  void keep_sign_ins_locked() const;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> unknown_routes_;  // "METHOD path" answered by no route
  std::vector<Route> routes_;
  AnswerEditor answer_editor_;
  std::map<std::string, nlohmann::json> challenges_;  // open challenges by id
  std::vector<nlohmann::json> devices_;               // enrolled Device records
  std::vector<nlohmann::json> sessions_registered_;
  struct RunbookGrantDocuments {
    nlohmann::json grant_view;
    std::optional<nlohmann::json> request_view;
  };
  std::map<std::string, RunbookGrantDocuments> runbook_grants_;    // by grant id
  std::map<std::string, nlohmann::json> runbook_commands_;         // {"entry": ...} by proposal id
  std::map<std::string, nlohmann::json> runbook_approvals_;        // by proposal id
  std::map<std::string, nlohmann::json> runbook_consume_answers_;  // by grant id
  std::map<std::string, int> runbook_route_failures_;              // status by route kind
  std::vector<RecordedRequest> runbook_grant_log_;
  PolicyDistribution policy_;
  std::uint64_t revoked_through_ = 0;  // highest revision served as revoked
  // When this peer's trust documents and bundles were issued: one version or
  // revision is always the same signed document.
  std::uint64_t policy_epoch_ = 0;
  std::string workspace_role_ = "owner";
  nlohmann::json provider_registry_ = {{"providers", nlohmann::json::array()}, {"generation", 0}};
  std::size_t provider_registry_pad_ = 0;
  std::map<std::string, nlohmann::json> session_targets_;  // by session id
  std::map<std::string, nlohmann::json> command_reviews_;  // by "proposal/revision"
  ConsumeAnswer consume_answer_ = ConsumeAnswer::consumption;
  nlohmann::json accepted_source_ = {{"revision", nullptr}};
  std::map<std::string, nlohmann::json> frozen_batches_;    // entries by batch id
  std::map<std::string, nlohmann::json> target_revisions_;  // responses by revision id
  std::set<std::string> offline_revisions_;
  bool consents_offline_ = false;
  struct IssuedGrant {
    policy::command::Grant grant;  // as signed
    std::string digest;
    policy::Envelope authority;  // the policy authority its consumption carries
    bool consumed = false;
  };
  std::map<std::string, IssuedGrant> issued_grants_;  // by grant id
  struct IssuedRunbookGrant {
    policy::runbook::Grant grant;  // as signed
    std::string digest;
    policy::boundary::Request operation;
    std::uint64_t at = 0;
    bool consumed = false;
  };
  std::map<std::string, IssuedRunbookGrant> issued_runbook_grants_;  // by grant id
  std::map<std::string, nlohmann::json> runbook_documents_;          // by path below "{base}/"
  std::map<std::string, int> runbook_failures_;                      // status by the same path
  std::map<std::string, ProjectSourceReply> project_sources_;        // by "project/upload"

  std::map<std::string, nlohmann::json> provider_consents_;  // consent records by consent id
  std::map<std::string, nlohmann::json> local_targets_;      // by "session_id/device_id"
  std::size_t local_target_claims_ = 0;                      // binding ids issued so far
};

}  // namespace tessaline::test_support::hosted_api
