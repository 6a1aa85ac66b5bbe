// Enum vocabularies: the variant texts of the shared enums that records
// store and exchange, and the one reader and writer of an enum value.
//
// An enum value is a string naming the variant, or an object with that name
// as its single member and null as its value. Matching is exact (no case
// folding, trimming or aliases); the variant's index is its position in the
// vocabulary, which is also its C++ enumerator value.
//
// Describing an enum (next to it, in its owner's namespace):
//
//   enum class DocumentKind { file, runbook };
//   constexpr auto describe_enum(records::EnumTag<DocumentKind>) {
//     return records::vocabulary<DocumentKind>("DocumentKind", {"file", "runbook"});
//   }
//
// after which DocumentKind is a field type of any record table, and
// records::enum_text(DocumentKind::runbook) is "runbook".
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/records/record_reader.h"

namespace tessaline::records {

template <class E>
struct EnumTag {};

template <class E, std::size_t N>
struct EnumSpec {
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <class E, std::size_t N>
constexpr EnumSpec<E, N> vocabulary(std::string_view name, const std::string_view (&names)[N]) {
  EnumSpec<E, N> spec{name, {}};
  for (std::size_t i = 0; i < N; ++i) spec.names[i] = names[i];
  return spec;
}

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  describe_enum(EnumTag<E>{});
};

template <DescribedEnum E>
constexpr std::span<const std::string_view> enum_names() {
  static constexpr auto kSpec = describe_enum(EnumTag<E>{});
  return kSpec.names;
}

template <DescribedEnum E>
constexpr std::string_view enum_text(E value) {
  return enum_names<E>()[static_cast<std::size_t>(value)];
}

namespace detail {
// The three shapes of one enum value; the index on success. `names` is the
// vocabulary in declaration order.
Result<std::size_t> read_enum_text(JsonTextReader& reader, std::span<const std::string_view> names);
Result<std::size_t> read_enum_tree(TreeRef value, std::span<const std::string_view> names);
}  // namespace detail

// Rule A alone: a variant name against a vocabulary.
Result<std::size_t> match_variant(std::span<const std::string_view> names, std::string_view name);

// A variant identifier in each shape (the tag of a tagged enum): a string,
// or on buffered content also a non-negative integer taken as the index.
Result<std::size_t> read_variant_identifier_text(JsonTextReader& reader,
                                                 std::span<const std::string_view> names);
Result<std::size_t> read_variant_identifier_tree(TreeRef value,
                                                 std::span<const std::string_view> names);

template <DescribedEnum E>
struct Codec<E> {
  static std::string expecting() { return "string or map"; }
  static Result<E> read_text(JsonTextReader& reader) {
    return detail::map_ok(detail::read_enum_text(reader, enum_names<E>()),
                          [](std::size_t i) { return static_cast<E>(i); });
  }
  static Result<E> read_tree(TreeRef value) {
    return detail::map_ok(detail::read_enum_tree(value, enum_names<E>()),
                          [](std::size_t i) { return static_cast<E>(i); });
  }
  static Json write(E value) { return std::string(enum_text(value)); }
};

// Writes a variant text under `member` into an object being built.
template <DescribedEnum E>
void write_enum_member(Json& object, std::string_view member, E value) {
  object[std::string(member)] = std::string(enum_text(value));
}

// ---------------------------------------------------------------------------
// The shared vocabularies. Their records live with their owners; the variant
// lists are fixed here once for the whole program.

enum class DocumentKind { file, runbook };
constexpr auto describe_enum(EnumTag<DocumentKind>) {
  return vocabulary<DocumentKind>("DocumentKind", {"file", "runbook"});
}

enum class RecordKind { output, snapshot, gap, end };
constexpr auto describe_enum(EnumTag<RecordKind>) {
  return vocabulary<RecordKind>("RecordKind", {"output", "snapshot", "gap", "end"});
}

enum class GapReason { before_consent, paused, secret_input, inferred_boundary };
constexpr auto describe_enum(EnumTag<GapReason>) {
  return vocabulary<GapReason>("GapReason",
                               {"before_consent", "paused", "secret_input", "inferred_boundary"});
}

enum class Provider { openai, anthropic, xai, ollama, lmstudio, codex, grok };
constexpr auto describe_enum(EnumTag<Provider>) {
  return vocabulary<Provider>(
      "Provider", {"openai", "anthropic", "xai", "ollama", "lmstudio", "codex", "grok"});
}

enum class Permission { read, create, update, delete_ };
constexpr auto describe_enum(EnumTag<Permission>) {
  return vocabulary<Permission>("Permission", {"read", "create", "update", "delete"});
}

// Variant names of the internally tagged enums (tag "kind"); their bodies
// are read by their owners through records/tagged_enum.h.
inline constexpr std::array<std::string_view, 3> kDesktopRequestBodyVariants = {"text", "bytes",
                                                                                "multipart"};
inline constexpr std::array<std::string_view, 7> kLiveActionVariants = {
    "select", "start", "disable", "review", "send", "cancel", "freshness"};
inline constexpr std::array<std::string_view, 10> kPersonalActionVariants = {
    "select", "status",   "cancel",  "save", "restore",
    "remove", "discover", "preview", "send", "freshness"};

}  // namespace tessaline::records

namespace tessaline::terminal_command_journal {

enum class Phase { received, consume_pending, consumed, dispatch_boundary, started, finished };
constexpr auto describe_enum(records::EnumTag<Phase>) {
  return records::vocabulary<Phase>("Phase", {"received", "consume_pending", "consumed",
                                              "dispatch_boundary", "started", "finished"});
}

enum class Outcome { succeeded, failed, timed_out, cancelled, unknown };
constexpr auto describe_enum(records::EnumTag<Outcome>) {
  return records::vocabulary<Outcome>("Outcome",
                                      {"succeeded", "failed", "timed_out", "cancelled", "unknown"});
}

}  // namespace tessaline::terminal_command_journal

namespace tessaline::service_connections {

enum class Source { github, google_drive, grok, grafana, clickup, mcp };
constexpr auto describe_enum(records::EnumTag<Source>) {
  return records::vocabulary<Source>(
      "Source", {"github", "google_drive", "grok", "grafana", "clickup", "mcp"});
}

}  // namespace tessaline::service_connections
