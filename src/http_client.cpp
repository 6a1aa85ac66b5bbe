#include "src/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/thread_check.h"

namespace tessaline::http_client {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using StringList = std::unique_ptr<curl_slist, ListDeleter>;

// Appends to a list owned by `list`; false when libcurl is out of memory.
bool append(StringList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// The request's header lines as libcurl takes them, built in wiping buffers
// of our own instead of curl_slist_append's copies: a line may carry the
// session cookie. libcurl only reads the list, which lives until the
// transfer is cleaned up.
class HeaderLines {
 public:
  void add(std::string_view name, std::string_view separator, std::string_view value) {
    SecretString line;
    line.reserve(name.size() + separator.size() + value.size());
    line.append(name);
    line.append(separator);
    line.append(value);
    lines_.push_back(std::move(line));
  }
  curl_slist* list() {
    nodes_.assign(lines_.size(), curl_slist{});
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      nodes_[i].data = const_cast<char*>(lines_[i].data());
      nodes_[i].next = i + 1 < lines_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::vector<SecretString> lines_;
  std::vector<curl_slist> nodes_;
};

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool has_header(const Request& request, std::string_view name) {
  return std::ranges::any_of(request.headers,
                             [&](const Header& h) { return same_name(h.name, name); });
}

// The two ends of the transfer's current connection, as libcurl reports
// them.
std::optional<Connection> connection_of(CURL* handle) {
  char* remote_ip = nullptr;
  char* local_ip = nullptr;
  long remote_port = -1;
  long local_port = -1;
  if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &remote_ip) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &remote_port) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_LOCAL_IP, &local_ip) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK)
    return std::nullopt;
  if (remote_ip == nullptr || local_ip == nullptr) return std::nullopt;
  auto remote = parse_socket_address(remote_ip, remote_port);
  auto local = parse_socket_address(local_ip, local_port);
  if (!remote || !local) return std::nullopt;
  return Connection{*local, *remote};
}

struct Transfer {
  BodySink* sink = nullptr;
  CURL* handle = nullptr;
  const Request* request = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  bool stopped_by_sink = false;
  // How many connections the connection check has been asked about.
  int connections_checked = 0;
  bool connection_refused = false;

  bool deliver_head() {
    if (head_delivered) return true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    head.connection = connection_of(handle);
    char* final_url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
      head.final_url = final_url;
    head_delivered = true;
    if (!sink->on_head(head)) {
      stopped_by_sink = true;
      return false;
    }
    return true;
  }
};

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an informational reply (100, 103) came before.
    transfer->head.headers.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 0) {
      if (!transfer->deliver_head()) return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->head.headers.empty()) {
    // Obsolete line folding continues the previous value.
    auto& previous = transfer->head.headers.back().value;
    previous.append(" ");
    previous.append(trim_ows(line));
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                      trim_ows(line.substr(colon + 1)));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (!transfer->sink->on_chunk({reinterpret_cast<const std::uint8_t*>(data), length})) {
    transfer->stopped_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// libcurl calls this once a connection is open (or reused) and before the
// request goes out on it. A checked request allows one connection only: a
// second call (a reused or second connection) is refused unasked.
int on_connection_ready(void* user, char* remote_ip, char* local_ip, int remote_port,
                        int local_port) {
  auto* transfer = static_cast<Transfer*>(user);
  if (++transfer->connections_checked != 1) {
    transfer->connection_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  auto remote = remote_ip ? parse_socket_address(remote_ip, remote_port) : std::nullopt;
  auto local = local_ip ? parse_socket_address(local_ip, local_port) : std::nullopt;
  if (!remote || !local || !transfer->request->check_connection(Connection{*local, *remote})) {
    transfer->connection_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Set once, by abandon_every_transfer.
std::atomic<bool> g_every_transfer_abandoned{false};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abandon = static_cast<const std::function<bool()>*>(user);
  return g_every_transfer_abandoned.load() || (*abandon)() ? 1 : 0;
}

// libcurl's memory, wiped whole before it goes back to the heap: libcurl
// assembles each request head (session cookie, tokens, keys) and keeps
// reply headers in blocks of its own, which the C library's free would leave
// readable in freed memory. The block's usable size is wiped, not only what
// was asked for, and a reallocation moves the bytes to a new block so that
// the old one is wiped too rather than released or shrunk in place.
void wipe_and_free(void* block) {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

void* wiping_malloc(size_t size) {
  return std::malloc(size);
}

void* wiping_calloc(size_t count, size_t size) {
  return std::calloc(count, size);
}

void* wiping_realloc(void* block, size_t size) {
  if (block == nullptr) return std::malloc(size);
  // A block of one byte stands for zero, so a null answer always means that
  // nothing was allocated and the old block is still the caller's.
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  wipe_and_free(block);
  return moved;
}

char* wiping_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// How long one wait lasts when the request names no re-check interval:
// libcurl's own rhythm, about a second.
constexpr int kDefaultWaitMs = 1'000;

}  // namespace

struct WakeupAccess {
  static void attach(Wakeup& wakeup, CURLM* multi) {
    std::lock_guard<std::mutex> hold(wakeup.mutex_);
    wakeup.multi_ = multi;
  }
  static void detach(Wakeup& wakeup) {
    std::lock_guard<std::mutex> hold(wakeup.mutex_);
    wakeup.multi_ = nullptr;
  }
  static bool take_wake(Wakeup& wakeup) {
    std::lock_guard<std::mutex> hold(wakeup.mutex_);
    return std::exchange(wakeup.woken_, false);
  }
};

void Wakeup::wake() {
  std::lock_guard<std::mutex> hold(mutex_);
  woken_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

namespace {

// The multi handle of one transfer: the easy handle is added for the
// transfer's life and the Wakeup points at the handle only while it may
// wait, so a wake never reaches a handle that is gone.
class MultiTransfer {
 public:
  MultiTransfer(CURL* easy, Wakeup* wakeup)
      : multi_(curl_multi_init()), easy_(easy), wakeup_(wakeup) {
    if (multi_ && curl_multi_add_handle(multi_.get(), easy_) == CURLM_OK) added_ = true;
    if (added_ && wakeup_) WakeupAccess::attach(*wakeup_, multi_.get());
  }
  ~MultiTransfer() {
    if (added_ && wakeup_) WakeupAccess::detach(*wakeup_);
    if (added_) curl_multi_remove_handle(multi_.get(), easy_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

  bool ready() const { return added_; }
  CURLM* get() const { return multi_.get(); }

 private:
  MultiHandle multi_;
  CURL* easy_;
  Wakeup* wakeup_;
  bool added_ = false;
};

bool abandoned(const Request& request) {
  return g_every_transfer_abandoned.load() || (request.abandon && request.abandon());
}

// Runs the transfer on a multi handle of its own instead of
// curl_easy_perform, whose waits the caller can neither bound nor cut
// short: each wait lasts at most the re-check interval (else about a
// second), a wake ends it at once, and then `abandon` is asked. The
// progress callback still asks it while data flows.
CURLcode perform(CURL* easy, const Request& request, const Recheck* recheck) {
  Wakeup* wakeup = recheck ? recheck->wakeup.get() : nullptr;
  MultiTransfer transfer(easy, wakeup);
  if (!transfer.ready()) return CURLE_OUT_OF_MEMORY;
  const int wait_ms = recheck ? static_cast<int>(std::clamp<std::int64_t>(
                                    recheck->interval.count(), 1, std::numeric_limits<int>::max()))
                              : kDefaultWaitMs;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(transfer.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(transfer.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
          return message->data.result;
      }
      return CURLE_FAILED_INIT;
    }
    const bool woken = wakeup && WakeupAccess::take_wake(*wakeup);
    if ((woken || recheck) && abandoned(request)) return CURLE_ABORTED_BY_CALLBACK;
    // Asked after every wait, which lasts about a second at most, whether or
    // not the peer sends anything.
    if (g_every_transfer_abandoned.load()) return CURLE_ABORTED_BY_CALLBACK;
    if (woken) continue;
    if (curl_multi_poll(transfer.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK)
      return CURLE_FAILED_INIT;
  }
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view ip, long port) {
  if (port < 0 || port > 65'535 || ip.size() > 64) return std::nullopt;
  SocketAddress parsed;
  parsed.port = static_cast<std::uint16_t>(port);
  std::string text(ip);
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), parsed.address.data()) != 1) return std::nullopt;
    return parsed;
  }
  parsed.family = SocketAddress::Family::ipv6;
  const std::size_t percent = text.find('%');
  if (percent != std::string::npos) {
    const std::string_view scope = std::string_view(text).substr(percent + 1);
    if (scope.empty() || scope.size() > 10 ||
        !std::ranges::all_of(scope, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const unsigned long long id = std::stoull(std::string(scope));
    if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    parsed.scope_id = static_cast<std::uint32_t>(id);
    text.resize(percent);
  }
  if (inet_pton(AF_INET6, text.c_str(), parsed.address.data()) != 1) return std::nullopt;
  return parsed;
}

std::size_t header_block_size(std::span<const std::pair<std::string, std::string>> headers) {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) total += name.size() + value.size() + 4;
  return total;
}

Result<std::shared_ptr<const Client>> Client::create(Settings settings) {
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  // libcurl's global set-up is not thread-safe; run it exactly once, before
  // any other use of libcurl (this wrapper is its only user), so that every
  // block libcurl allocates goes through the wiping functions.
  std::call_once(init_once, [] {
    init_result = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wipe_and_free,
                                       wiping_realloc, wiping_strdup, wiping_calloc);
  });
  if (init_result != CURLE_OK)
    return fail(std::string("HTTP client unavailable: ") + curl_easy_strerror(init_result));
  return std::shared_ptr<const Client>(new Client(std::move(settings)));
}

Outcome Client::send(const Request& request, BodySink& sink) const {
  return send_with(request, sink, nullptr);
}

Outcome Client::send(const Request& request, BodySink& sink, const Recheck& recheck) const {
  return send_with(request, sink, &recheck);
}

Outcome Client::send_with(const Request& request, BodySink& sink, const Recheck* recheck) const {
  thread_check::check_may_use_network();
  Outcome outcome;
  if (g_every_transfer_abandoned.load()) {
    outcome.description = "the program is ending";
    outcome.abandoned = true;
    return outcome;
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) {
    outcome.description = "unable to create a transfer";
    return outcome;
  }
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.sink = &sink;
  transfer.handle = h;
  transfer.request = &request;

  if (request.headers.size() > kMaxRequestHeaders) {
    outcome.description =
        "the request has more than " + std::to_string(kMaxRequestHeaders) + " headers";
    return outcome;
  }
  HeaderLines headers;
  for (const auto& header : request.headers) {
    // libcurl reads "Name:" as "remove this header" and "Name;" as "send it
    // empty".
    if (header.value.empty()) {
      headers.add(header.name, ";", {});
    } else {
      headers.add(header.name, ": ", header.value.view());
    }
  }
  // Suppress the headers libcurl would otherwise add on its own.
  if (!has_header(request, "accept")) headers.add("Accept", ":", {});
  if (!has_header(request, "expect")) headers.add("Expect", ":", {});
  if (!has_header(request, "content-type")) headers.add("Content-Type", ":", {});

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
  if (request.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.test_ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, settings_.test_ca_file.c_str());
  StringList connect_to;
  for (const auto& mapping : settings_.test_connect_to) {
    if (!append(connect_to, mapping)) {
      outcome.description = "out of memory";
      return outcome;
    }
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  // An empty proxy text also overrides the proxy environment variables.
  if (!settings_.use_proxies) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (settings_.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

  if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Like browsers, a POST, PUT or PATCH without a body announces an empty
    // one, so the server does not wait for content.
    const bool expects_body =
        request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    std::optional<std::string_view> body;
    if (request.body) {
      body = *request.body;
    } else if (request.body_view) {
      body = *request.body_view;
    } else if (expects_body) {
      static constexpr char kEmpty[] = "";
      body = std::string_view(kEmpty, 0);  // a real pointer: libcurl reads null as "no body"
    }
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.check_connection) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connection_ready);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  }
  if (request.abandon) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.abandon);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = perform(h, request, recheck);
  if (code == CURLE_OK && !transfer.head_delivered) {
    // A reply without body and without a final blank line seen by the
    // header callback (HEAD, 204) still has its head.
    (void)transfer.deliver_head();
  }
  if (transfer.head_delivered) outcome.head = transfer.head;
  if (transfer.stopped_by_sink) {
    outcome.kind = Outcome::Kind::stopped_by_sink;
  } else if (code == CURLE_OK) {
    outcome.kind = Outcome::Kind::complete;
  } else {
    outcome.kind =
        transfer.head_delivered ? Outcome::Kind::body_read_failed : Outcome::Kind::unreachable;
    outcome.description = error_text[0] ? error_text : curl_easy_strerror(code);
    outcome.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    outcome.connection_refused = transfer.connection_refused;
    outcome.abandoned = code == CURLE_ABORTED_BY_CALLBACK && !transfer.connection_refused;
  }
  return outcome;
}

void abandon_every_transfer() {
  g_every_transfer_abandoned.store(true);
}

}  // namespace tessaline::http_client
