// The one wrapper of libcurl: an HTTP/1.1 and HTTP/2 client over TLS that
// verifies servers against the system CA store, follows no redirect, never
// retries, and adds no request header of its own beyond the framing ones
// (Host and Content-Length): no Accept, no Expect, no User-Agent, no default
// Content-Type. Every request has a connect time limit and, unless its
// client turns it off for a whole-request limit instead, a low-speed abort,
// so a peer that stalls ends the request instead of holding it for ever.
//
// The reply head and body chunks are handed to a sink as they arrive, so a
// caller can refuse an announced or accumulated size before it holds it.
// Header values, sent and received, and the header lines handed to libcurl
// are kept in wiping buffers (a value may be the session cookie), and
// libcurl itself allocates through functions that wipe every block it frees
// or reallocates (its assembled request heads hold those values too).
//
// The program's exit abandons every transfer (abandon_every_transfer).
//
// A transfer that must notice a change of its caller's conditions quickly
// (a cancelled analysis, a superseded connection) is sent with a Recheck:
// its waits then last at most its interval and `abandon` is asked
// after every one, also while the peer says nothing; a Wakeup cuts a wait
// short from another thread. Without one, `abandon` is asked about once a
// second.
//
// Thread-safety: a Client is immutable after creation and may be used from
// any number of threads at once; each send() builds its own transfer handle.
// A Wakeup may be woken from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace tessaline::http_client {

// A value may be the session cookie (sent) or a Set-Cookie (received), so
// every value lives in a buffer that wipes itself.
struct Header {
  Header(std::string header_name, std::string_view header_value)
      : name(std::move(header_name)), value(header_value) {}

  std::string name;
  SecretString value;
};

// The most headers one request may carry. A request with more is refused
// before anything is sent; the hosted API takes this many.
inline constexpr std::size_t kMaxRequestHeaders = 10'000;

struct Settings {
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer slower than low_speed_bytes per second for low_speed_time is
  // aborted; this also bounds a peer that accepts and then says nothing. The
  // floor is 16 bytes a second rather than 1 so that a peer trickling a few
  // bytes a second cannot hold a request without a whole-request limit for
  // ever. 0 turns the abort off (the request's total_timeout must bound it
  // then).
  long low_speed_bytes = 16;
  std::chrono::seconds low_speed_time{60};

  // Test-only: a CA bundle used instead of the system store, and
  // "host:port:connect-host:connect-port" overrides of where a name connects,
  // so tests can reach an HTTPS peer on loopback under a real host name.
  std::string test_ca_file;
  std::vector<std::string> test_connect_to;

  // False: no proxy at all, neither configured nor from the environment.
  bool use_proxies = true;

  // HTTP/1.1 only: a client whose headers carry outside credentials keeps
  // them out of any HTTP/2 header compression table.
  bool http1_only = false;
};

// Ends the current wait of the transfer it is attached to at once, so its
// `abandon` hook is asked now rather than at the next re-check. A wake
// before the transfer starts waiting is kept and ends its first wait. One
// transfer at a time may use it.
class Wakeup {
 public:
  void wake();

 private:
  friend struct WakeupAccess;
  std::mutex mutex_;       // guards multi_ and woken_; a leaf lock
  void* multi_ = nullptr;  // the waiting transfer's multi handle, or null
  bool woken_ = false;     // a wake not yet consumed by a wait
};

// One end of a TCP connection as libcurl reports it: an IPv4 or IPv6
// address and its port (libcurl gives no IPv6 flow information; a scope
// id comes from a "%<id>" suffix of the address text). Equal when the family
// and every part are.
struct SocketAddress {
  enum class Family : std::uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The address of a numeric IP text (IPv4 dotted, or IPv6 with an optional
// numeric "%<scope>") and a port of 0 to 65535; nothing for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view ip, long port);

// The two ends of the connection that carried a request.
struct Connection {
  SocketAddress local;
  SocketAddress remote;
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Request {
  std::string method;  // sent exactly as written
  std::string url;
  std::vector<Header> headers;      // sent in order, repeated names repeated; at most
                                    // kMaxRequestHeaders
  std::optional<std::string> body;  // bytes; Content-Length framing
  // Bytes the caller keeps (a secret buffer), sent when `body` is absent;
  // they must outlive send().
  std::optional<std::string_view> body_view;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Asked while the transfer runs (at least about once a second, also
  // while it waits); true abandons it, reported as a failure of its phase.
  std::function<bool()> abandon;
  // Asked once the connection is open and before a byte of the request is
  // sent, with both of its ends; false fails the transfer there. Such a
  // request uses exactly one new connection, which is closed afterwards:
  // none is reused from or left to a pool.
  std::function<bool(const Connection&)> check_connection;
};

// How a transfer that must notice its caller's changes quickly waits: no
// wait lasts longer than `interval`, `abandon` is asked after each one, and
// a wake of `wakeup` (when set) ends the current wait at once.
struct Recheck {
  std::chrono::milliseconds interval{1'000};
  std::shared_ptr<Wakeup> wakeup;
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as received
  std::optional<std::uint64_t> content_length;
  // The connection that carried the reply (nothing when libcurl reports
  // no addresses) and the URL the reply answers, as libcurl writes it.
  std::optional<Connection> connection;
  std::string final_url;
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once when the final reply head has arrived; false stops the
  // transfer before any body byte is read.
  virtual bool on_head(const ResponseHead& head) = 0;
  // Called per body chunk; false stops the transfer.
  virtual bool on_chunk(std::span<const std::uint8_t> chunk) = 0;
};

struct Outcome {
  enum class Kind {
    complete,          // head and whole body received
    unreachable,       // failed before a reply head arrived
    body_read_failed,  // the head arrived, then the transfer failed
    stopped_by_sink,   // the sink refused the head or a chunk
  };
  Kind kind = Kind::unreachable;
  std::optional<ResponseHead> head;
  std::string description;  // libcurl's description of a failure
  // The failure was the connect or whole-request time limit, or the
  // low-speed abort.
  bool timed_out = false;
  // The transfer ended because `abandon` answered true.
  bool abandoned = false;
  // The transfer ended because `check_connection` refused the connection,
  // or a second connection was attempted.
  bool connection_refused = false;
};

// The size of an HTTP reply's header block: name, value and 4 bytes of wire
// form per header value.
std::size_t header_block_size(std::span<const std::pair<std::string, std::string>> headers);

// Ends every transfer of the process within about a second (each is then
// reported abandoned, as its own `abandon` would have it) and abandons every
// later one before it connects: the program's exit on a signal, which no
// peer may hold, whether it says nothing or trickles enough to pass the
// low-speed floor. There is no going back: the process is ending. Any
// thread.
void abandon_every_transfer();

class Client {
 public:
  static Result<std::shared_ptr<const Client>> create(Settings settings);

  Outcome send(const Request& request, BodySink& sink) const;
  Outcome send(const Request& request, BodySink& sink, const Recheck& recheck) const;

  const Settings& settings() const { return settings_; }

 private:
  explicit Client(Settings settings) : settings_(std::move(settings)) {}
  Outcome send_with(const Request& request, BodySink& sink, const Recheck* recheck) const;
  Settings settings_;
};

}  // namespace tessaline::http_client
