// A URL parser and serialiser that follows the WHATWG URL Standard for
// absolute URLs (no base URL): scheme and host lower-cased, default ports
// dropped, dot segments resolved, IPv4 and IPv6 hosts in their canonical
// text, components percent-encoded with the standard's encode sets. Every
// origin and endpoint check of the program reads URLs through this one
// parser so that they all agree with what a browser would send.
//
// Internationalised domain names are refused: a host that holds a non-ASCII
// character after percent-decoding, or a label that begins with "xn--", fails
// to parse instead of being mapped through IDNA. The program's own hosts are
// plain ASCII, so refusing is the safe side for an origin check.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace tessaline::url {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // The serialised host (IPv6 in brackets), or nothing for URLs without an
  // authority ("mailto:x").
  std::optional<std::string> host;
  HostKind host_kind = HostKind::empty;
  std::optional<std::uint16_t> port;  // nothing when absent or the default
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;  // segments when the path is not opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob URLs
  // that wrap one of those); "null" for every other URL.
  std::string origin() const;
  std::string pathname() const;
  // The host with ":port" when a port is present (the "host" getter).
  std::string host_and_port() const;
};

// Parses an absolute URL; fails with "Invalid URL." when the standard's
// parser returns failure.
Result<Url> parse(std::string_view input);

// True when parsing keeps every segment of the path as written: no segment
// is "." or ".." in any of their percent-encoded spellings, and there is no
// backslash, which the special schemes read as "/". A route built from
// outside values is sent only when it names the path it was built as.
bool keeps_path_segments(std::string_view path);

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The one percent-decoder. "%" followed by two hexadecimal digits (either
// case) becomes that byte; any other byte, a lone "%" included, is kept;
// with `plus_is_space` (form encoding) "+" becomes a space.
std::string percent_decode(std::string_view input, bool plus_is_space = false);
// The strict form: nothing when a "%" is not followed by two hexadecimal
// digits.
std::optional<std::string> percent_decode_strict(std::string_view input);

// application/x-www-form-urlencoded parsing of a query (without "?"):
// name/value pairs in order, "+" as space, percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Its serializer: the pairs in order joined by "&" as name "=" value, every
// byte but ASCII letters, digits and "*-._" as "%XX" (upper-case hex), the
// space as "+". The text is built in a wiping buffer: values may be client
// secrets and refresh tokens.
SecretString encode_form_body(std::span<const std::pair<std::string_view, std::string_view>> pairs);

}  // namespace tessaline::url
