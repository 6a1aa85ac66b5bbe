/*
 * Answers a front-end request from the stored tables. The address is reduced to a table key, a few
 * candidate keys are tried in order, and the first file found decides the content type. Files
 * other than pages go out unchanged. In a page the nonce markers are replaced first, because the
 * policy header is then built from those same nonces plus the page's stored hashes; header and
 * page must agree or the browser refuses the inline code.
 */
#include "src/lib/protocol.h"

#include <array>
#include <optional>

#include "common/url.h"

namespace tessaline::lib {

namespace {

// Serves both as the key of an address that names nothing and as the last candidate for one that
// matches no file.
constexpr std::string_view kIndexKey = "/index.html";

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ";" and then on spaces and tabs, keeping the order. "script-src 'self' x; ; img-src *"
// gives script-src with two sources and img-src with one; the blank part has no name and is
// dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t at = 0;
  while (at <= policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(at, end - at);
    Directive directive;
    std::size_t token = 0;
    while (token < part.size()) {
      while (token < part.size() && (part[token] == ' ' || part[token] == '\t')) ++token;
      std::size_t stop = token;
      while (stop < part.size() && part[stop] != ' ' && part[stop] != '\t') ++stop;
      if (stop > token) {
        std::string word(part.substr(token, stop - token));
        if (directive.name.empty()) {
          directive.name = std::move(word);
        } else {
          directive.sources.push_back(std::move(word));
        }
      }
      token = stop;
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    at = end + 1;
  }
  return directives;
}

// Joins the directives back with "; " between them and single spaces inside, so the configured
// spacing is not preserved.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const Directive& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const std::string& source : directive.sources) text += ' ' + source;
  }
  return text;
}

// Replaces every marker in the page with its own fresh nonce and returns
// the nonces in page order; nothing when the random source fails, since a
// page must never go out with a guessable nonce.
std::optional<std::vector<std::string>> replace_markers(std::string& page, std::string_view marker,
                                                        RandomSource& random) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(marker, at)) != std::string::npos) {
    std::array<std::uint8_t, 8> bytes{};
    // A failure here can leave the page with some markers already replaced, so the caller must
    // discard it.
    if (!random.fill(bytes)) return std::nullopt;
    std::uint64_t value = 0;
    // The first byte ends up highest: bytes 0 0 0 0 0 0 1 2 give 258 and the nonce "258". Decimal
    // digits need no escaping in the page or in the header.
    for (std::uint8_t byte : bytes) value = (value << 8) | byte;
    std::string nonce = std::to_string(value);
    page.replace(at, marker.size(), nonce);
    // Continues after the inserted nonce, whose length usually differs from the marker's.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

void extend_directive(std::vector<Directive>& directives, std::string_view name,
                      const std::vector<std::string>& nonces,
                      const std::vector<std::string_view>& hashes) {
  // With nothing to add the policy stays as configured. Creating the directive anyway would stop
  // default-src from applying to this kind of content.
  if (nonces.empty() && hashes.empty()) return;
  Directive* directive = nullptr;
  for (Directive& candidate : directives) {
    if (candidate.name == name) directive = &candidate;
  }
  if (directive == nullptr) {
    directives.push_back(Directive{std::string(name), {}});
    // The pointer is taken after push_back, which may move the vector's elements.
    directive = &directives.back();
  }
  bool has_self = false;
  for (const std::string& source : directive->sources) has_self |= source == "'self'";
  // A newly created directive replaces default-src rather than adding to it, so without 'self' the
  // page's own script or style files would be blocked.
  if (!has_self) directive->sources.emplace_back("'self'");
  for (const std::string& nonce : nonces) directive->sources.push_back("'nonce-" + nonce + "'");
  for (std::string_view hash : hashes) directive->sources.emplace_back(hash);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes from 0x80 up pass, so UTF-8 counts as text, and so does an empty body; one NUL or other
// unlisted control byte below 0x20 is enough to refuse.
bool reads_as_text(std::span<const std::uint8_t> body) {
  for (std::uint8_t byte : body) {
    if (byte == 0) return false;
    if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t' && byte != '\f') return false;
  }
  return true;
}

ProtocolResponse not_found() {
  ProtocolResponse response;
  response.status = 404;
  response.headers.emplace_back("Content-Type", "text/plain");
  const std::string_view text = "Not found";
  response.body.assign(text.begin(), text.end());
  return response;
}

}  // namespace

// The returned view points into this response's headers and is valid only while they are
// unchanged.
std::string_view ProtocolResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// "/docs//./a%20b/?x=1" is cut to "/docs//./a%20b", decoded to "/docs//./a b" and rebuilt as
// "/docs/a b".
std::string request_key(std::string_view request_path) {
  // Cutting comes before decoding, so an encoded "%3F" stays part of the file name instead of
  // starting a query.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = url::percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  std::string key;
  std::size_t at = 0;
  while (at <= decoded.size()) {
    std::size_t end = decoded.find('/', at);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view component(decoded.data() + at, end - at);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    at = end + 1;
  }
  // An address such as "/./" has only dropped components and ends up here with an empty key.
  return key.empty() ? std::string(kIndexKey) : key;
}

std::string_view content_type(std::string_view key, std::span<const std::uint8_t> body) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".map", "application/json"},
      {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},  {".env", "application/octet-stream"},
      {".ktx2", "image/ktx2"},       {".hdr", "image/vnd.radiance"},
  };
  const std::size_t slash = key.rfind('/');
  const std::string_view name = key.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension: "prod.env" is looked up as ".env", while a file
  // named just ".env" is judged by its bytes.
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return type;
    }
  }
  return reads_as_text(body) ? "text/plain" : "application/octet-stream";
}

ProtocolResponse serve_front_end(const StoredFrontEnd& assets, std::string_view request_path,
                                 std::string_view policy, RandomSource& random) {
  const std::string path = request_key(request_path);
  // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html"; the last
  // lets the client-side router handle addresses that name no file.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string(kIndexKey)};
  std::optional<std::vector<std::uint8_t>> body;
  std::string found;
  for (const std::string& candidate : candidates) {
    body = assets.get(candidate);
    if (body) {
      found = candidate;
      break;
    }
  }
  // Reached only when the index page is absent as well.
  if (!body) return not_found();

  ProtocolResponse response;
  // The type follows the key that was found, not the one requested, so a fallback page is sent as
  // text/html. It is also read before the body is moved out below.
  response.headers.emplace_back("Content-Type", std::string(content_type(found, *body)));
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kFrontEndOrigin));
  if (!found.ends_with(".html")) {
    response.body = std::move(*body);
    return response;
  }

  std::string page(body->begin(), body->end());
  auto script_nonces = replace_markers(page, kScriptNonceMarker, random);
  auto style_nonces = replace_markers(page, kStyleNonceMarker, random);
  if (!script_nonces || !style_nonces) {
    // The failure is a fresh response with no headers or body, so no part of the half-prepared
    // page goes out.
    ProtocolResponse failure;
    failure.status = 500;
    return failure;
  }
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  // The two lists above hold only views, so this vector has to stay in scope until
  // extend_directive has copied them into strings.
  const std::vector<CspHashSource> hashes = assets.csp_hashes(found);
  for (const CspHashSource& hash : hashes) {
    (hash.kind == CspHashKind::script ? script_hashes : style_hashes).push_back(hash.source);
  }
  std::vector<Directive> directives = parse_policy(policy);
  // Script and style nonces stay apart, so a style nonce does not permit a script.
  extend_directive(directives, "script-src", *script_nonces, script_hashes);
  extend_directive(directives, "style-src", *style_nonces, style_hashes);
  response.headers.emplace_back("Content-Security-Policy", write_policy(directives));
  const auto bytes = as_bytes(page);
  response.body.assign(bytes.begin(), bytes.end());
  return response;
}

}  // namespace tessaline::lib
