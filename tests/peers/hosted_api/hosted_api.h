// A loopback stand-in for the maker's hosted API: password sign-in, the
// signed-in identity, sign-out, the native sign-in status operations and the
// workspace routes under "/api/terminal/tenants/{tenant_id}/workspaces/
// {workspace_id}", with the "quarrymint_session" cookie set and checked as
// the real service does. Tests can make it stall, answer garbage, go
// offline, or run a hook while a request is being answered (to change the
// account mid-request). A few "/api/test/..." routes answer fixed statuses,
// sizes and bytes for the client's edge cases.
//
// Later issues add routes with route(); handlers run on the server's worker
// threads. Thread-safe: every control and observation takes state_mutex_.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::testing::hosted_api {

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

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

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
  // bytes when it is shorter. The editor's kind is "providers".
  void set_provider_registry(nlohmann::json registry, std::size_t pad_to = 0);

 private:
  void install_routes();
  void install_device_routes();
  void install_policy_routes();
  void install_terminal_routes();
  void install_provider_routes();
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
  std::vector<Account> accounts_;
  std::map<std::string, std::string> sessions_;  // cookie value -> account id
  std::uint64_t next_session_ = 1;
  std::vector<RecordedRequest> requests_;
  std::vector<Route> routes_;
  AnswerEditor answer_editor_;
  std::map<std::string, nlohmann::json> challenges_;  // open challenges by id
  std::vector<nlohmann::json> devices_;               // enrolled Device records
  std::vector<nlohmann::json> sessions_registered_;
  PolicyDistribution policy_;
  std::uint64_t revoked_through_ = 0;  // highest revision served as revoked
  // When this peer's trust documents and bundles were issued: one version or
  // revision is always the same signed document.
  std::uint64_t policy_epoch_ = 0;
  std::string workspace_role_ = "owner";
  nlohmann::json provider_registry_ = {{"providers", nlohmann::json::array()}, {"generation", 0}};
  std::size_t provider_registry_pad_ = 0;
};

}  // namespace tessaline::testing::hosted_api
