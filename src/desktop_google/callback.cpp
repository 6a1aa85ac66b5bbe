/*
 * Takes the browser's redirect back to this machine and turns it into an authorization code. The
 * listener is bound first so that its port can go into the redirect URI; serve_google_callback
 * then owns it and polls for connections, checking the attempt on each turn. Every connection gets
 * its own buffer, which read_request fills and judge_google_callback accepts or refuses, and the
 * browser is sent a fixed page either way. A refusal goes back to polling until the rejection
 * budget is spent, while an invalid attempt or a failing accept ends the loop.
 */
#include "src/desktop_google/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/unicode_text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "src/desktop_api/pkce.h"

namespace tessaline::desktop_google {
namespace {

// Tested before each read, not after, so a buffer of 8,191 bytes still takes one more piece and
// can end at 9,215.
constexpr std::size_t kReadStop = 8'192;
constexpr std::size_t kReadSize = 1'024;
constexpr int kRejectionsSurvived = 7;
constexpr auto kIdlePause = std::chrono::milliseconds(20);
constexpr auto kReadWindow = std::chrono::seconds(3);

// Content-Length is written by hand in both answers and must equal the byte count of the body: 38
// here, 44 below. Change it together with the text.
constexpr std::string_view kAccepted =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "Content-Length: 38\r\n\r\n"
    "Return to Tessaline to finish sign-in.";
constexpr std::string_view kRejected =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "Content-Length: 44\r\n\r\n"
    "This sign-in callback could not be accepted.";

// Never returns an empty vector: text without the separator, even empty text, comes back as one
// part, so callers may use front(). Adjacent separators give an empty part between them.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

bool is_host_name(std::string_view name) {
  // The exact length keeps both index expressions below in range and rules out longer names that
  // merely begin with "host".
  if (name.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "host"[i]) return false;
  }
  return true;
}

void write_all(int fd, std::string_view answer) {
  while (!answer.empty()) {
    // MSG_NOSIGNAL turns a browser that has already hung up into an error return; without it
    // SIGPIPE could end the process. A send may also be partial, hence the loop.
    const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // a failed answer does not change the result
    answer.remove_prefix(static_cast<std::size_t>(sent));
  }
}

enum class Read { complete, attempt_invalid };

// Reads one request into `buffer` within the window; on an invalid attempt
// `why` holds the attempt's sentence.
Read read_request(int fd, SecretString& buffer, const GoogleSignInAttempt& attempt, Error& why) {
  // The window is tested only between reads, and one read can block for the 2 s receive timeout
  // set by the caller. A silent peer is therefore dropped after about 2 s, one that trickles bytes
  // after at most about 5 s.
  const auto window_end = std::chrono::steady_clock::now() + kReadWindow;
  std::array<char, kReadSize> piece{};
  for (;;) {
    if (buffer.size() >= kReadStop) break;
    // Searches the whole buffer because the blank line that ends the headers may be split across
    // two reads.
    if (buffer.size() >= 4 && buffer.view().find("\r\n\r\n") != std::string_view::npos) break;
    if (auto valid = check_google_sign_in_attempt(attempt); !valid) {
      why = valid.error();
      // The piece has held the code and the state, so it is wiped on both ways out of the
      // function.
      OPENSSL_cleanse(piece.data(), piece.size());
      return Read::attempt_invalid;
    }
    if (std::chrono::steady_clock::now() >= window_end) break;
    const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream, a timeout and a read error all count as complete: whatever arrived is judged,
    // and a fragment is refused there.
    if (got <= 0) break;
    buffer.append(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  OPENSSL_cleanse(piece.data(), piece.size());
  return Read::complete;
}

}  // namespace

Result<CallbackListener> bind_google_callback_listener() {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(kListenerUnavailable);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 16) != 0)
    return fail(kListenerUnavailable);
  // Non-blocking mode lets the accept loop return to its attempt check while no browser connects.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(kPreservedAccount);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return fail(kPreservedAccount);
  return CallbackListener{std::move(socket), ntohs(bound.sin_port)};
}

std::optional<SecretString> judge_google_callback(std::string_view request, std::uint16_t port,
                                                  std::string_view expected_state) {
  if (!is_valid_utf8(request)) return std::nullopt;
  const std::vector<std::string_view> lines = split_on(request, "\r\n");
  const std::vector<std::string_view> parts = split_on(lines.front(), " ");
  // Two spaces in a row would yield an empty fourth part, so only single spaces between the three
  // tokens pass.
  if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1") return std::nullopt;
  const std::string_view target = parts[1];
  // The path is 16 bytes long, so index 16 must be the question mark and the query starts at 17.
  // "/google/callbackx?code=1" fails here; an empty query passes and is refused later for lack of
  // a state.
  if (target.size() < 17 || !target.starts_with(kCallbackPath) || target[16] != '?')
    return std::nullopt;
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  int hosts = 0;
  bool host_matches = false;
  for (std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_host_name(line.substr(0, colon))) continue;
    ++hosts;
    host_matches = unicode_text::trim_whitespace(line.substr(colon + 1)) == authority;
  }
  if (hosts != 1 || !host_matches) return std::nullopt;
  // The query is read where it stands in the request, never copied into a
  // URL: it carries the code and the state. A browser sends it as an
  // origin-form target; one with the bytes a URL parser would drop or trim
  // (tab, line breaks, trailing controls) or a fragment is not such a
  // target.
  std::string_view query = target.substr(17);
  if (query.find_first_of("\t\n\r#") != std::string_view::npos ||
      (!query.empty() && static_cast<unsigned char>(query.back()) <= 0x20))
    return std::nullopt;
  auto pairs = url::parse_form_urlencoded(query);
  // The decoded pairs hold the code; they are wiped on every way out.
  struct Wipe {
    // A reference, so the strings are wiped in place. The guard is declared after the vector and
    // is thus destroyed first, while the strings still exist.
    std::vector<std::pair<std::string, std::string>>& pairs;
    ~Wipe() {
      for (auto& [name, value] : pairs) OPENSSL_cleanse(value.data(), value.size());
    }
  } wipe{pairs};
  // These point into `pairs`, which must not grow or be reordered while they are in use.
  const std::string* state = nullptr;
  const std::string* code = nullptr;
  const std::string* issuer = nullptr;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Applies to unknown names as well: "x=1&x=2" is refused even though x is otherwise ignored.
    for (std::size_t j = 0; j < i; ++j) {
      if (pairs[j].first == pairs[i].first) return std::nullopt;
    }
    const auto& [name, value] = pairs[i];
    if (name == "error") return std::nullopt;
    if (name == "state") state = &value;
    if (name == "code") code = &value;
    if (name == "iss") issuer = &value;
  }
  auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // Compared in constant time so that the duration does not reveal how much of a guessed state was
  // right.
  if (!state || !crypto::constant_time_equal(bytes(*state), bytes(expected_state)))
    return std::nullopt;
  if (issuer && *issuer != kGoogleIssuer) return std::nullopt;
  if (!code || !desktop_api::is_acceptable_authorization_code(*code)) return std::nullopt;
  // The copy is made before the guard wipes the decoded value.
  return SecretString(*code);
}

Result<SecretString> serve_google_callback(CallbackListener listener, SecretString expected_state,
                                           GoogleSignInAttempt attempt) {
  const int listening = listener.socket.get();
  int rejections = 0;
  for (;;) {
    TRY(check_google_sign_in_attempt(attempt));
    platform::UniqueFd connection(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // No connection waiting, an interrupted call, or a peer that left before being accepted:
      // none of these says anything about the listener, so the loop pauses 20 ms and tries again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      return fail(kPreservedAccount);
    }
    // Linux accepts blocking sockets from a non-blocking listener; the
    // timeouts bound every read and write on them.
    const timeval read_limit{2, 0};
    const timeval write_limit{1, 0};
    if (::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) !=
            0 ||
        ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) !=
            0)
      return fail(kPreservedAccount);
    SecretString buffer;
    Error why;
    if (read_request(connection.get(), buffer, attempt, why) == Read::attempt_invalid)
      return fail(std::move(why));
    auto code = judge_google_callback(buffer.view(), listener.port, expected_state.view());
    write_all(connection.get(), code ? kAccepted : kRejected);
    if (!code) {
      // Seven rejections are survived; the eighth makes the count 8 > 7 and ends the flow.
      if (++rejections > kRejectionsSurvived) return fail(kPreservedAccount);
      continue;
    }
    // Reading and answering can take seconds, so the attempt is checked again before the code is
    // handed on.
    TRY(check_google_sign_in_attempt(attempt));
    return std::move(*code);
  }
}

}  // namespace tessaline::desktop_google
