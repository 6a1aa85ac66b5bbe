// The typed command table's toolkit: the parameter kinds and their
// readers, a row (`command(name, shell params, params...)` with its window
// rule) and the entry a row becomes once a body is attached (`runs(body)`,
// or `later()` for a body still to land). The rows themselves are in
// src/lib/command_rows.h, the table with its bodies in src/lib/dispatch.
//
// Constant data and stateless readers; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/secret_json.h"
#include "platform/shell/args.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/records/content.h"
#include "src/records/record_reader.h"

namespace tessaline::lib {

using command_call::ArgSource;
using command_call::CommandContext;

// The JSON form, or the source, of one parameter.
enum class ParamKind : std::uint8_t {
  kApp,            // the application handle
  kWindow,         // the calling window; fails for a view without one
  kClient,         // managed DesktopApiClient
  kAudit,          // managed AuditHost
  kCommandBroker,  // managed terminal_command_broker::Broker
  kBatchBroker,    // managed terminal_batch_broker::Broker
  kText,           // a JSON string
  kOptionalText,   // a JSON string, null or absent
  kOptionalBool,   // a boolean, null or absent
  kBytes,          // a JSON array of integers 0 to 255
  kRecord,         // a record or enumeration read by its owner's table
  kJsonRecord,     // a record whose reader has not landed: any JSON value, required
  kUntyped,        // typed by the body's owner, read by the owner's reader
};

// What the table says of one parameter: its kind, its front-end key (empty
// for the shell's and the managed ones) and the name of the type its body
// receives. `read_written` reads the argument as the body would receive it
// and writes it back as JSON (handles and secrets as null): how one
// argument of the table is shown and checked on its own.
struct ParamInfo {
  ParamKind kind;
  std::string_view key = {};
  std::string_view type_name = {};
  Result<Json> (*read_written)(const ArgSource&) = nullptr;
};

namespace detail {

template <class T>
Json written_form(const T& value) {
  if constexpr (std::is_same_v<T, SecretString>) {
    return Json();  // never written
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    return value.has_value() ? written_form(*value) : Json();
  } else if constexpr (records::Readable<T>) {
    return records::write_json(value);
  } else {
    return Json();  // a handle or a secret
  }
}

template <auto Read>
using ReadValue = typename std::invoke_result_t<decltype(Read), const ArgSource&>::value_type;

inline Result<Json> no_written_form(const ArgSource&) {
  return Json();
}

template <auto Read>
Result<Json> read_written(const ArgSource& source) {
  auto value = TRY(Read(source));
  return written_form(value);
}

// A member's text as a JSON value, read by the program's own tokenizer:
// its strings are built once at their size and its escape buffer wipes
// itself, so a password in a record leaves no stray copy behind.
// A name repeated in a request's JSON reads its last value: every object of
// the parsed value, nested ones included, keeps one member of a name, the
// last one given, and every argument, whatever record it holds, is read
// from that value, so no argument's reader meets a repeat (only the readers
// of records read straight from JSON text do, and refuse it).
inline Result<Json> parse_member(const ArgSource& source, std::string_view text) {
  records::JsonTextReader reader(text);
  auto value = records::Codec<Json>::read_text(reader);
  if (!value || !reader.end_document())
    return fail(shell::invalid_args(source.command, source.key, "invalid JSON value"));
  return std::move(*value);
}

// A record argument: the member's text parsed once and read by the
// record's table, every failure inside the invalid-argument wrapper. The
// parsed value's strings are wiped once the record is read: a sign-in
// record keeps its password in a wiping buffer of its own.
template <records::Readable T>
Result<T> read_record_text(const ArgSource& source, std::string_view text) {
  Json value = TRY(parse_member(source, text));
  const JsonWipe wipe(value);
  auto out = records::read_json_value<T>(value);
  if (!out) return fail(shell::invalid_args(source.command, source.key, out.error().message));
  return out;
}

// The member's text; a record's lookup failures, the missing key
// included, are inside the wrapper too.
inline Result<std::optional<std::string_view>> find_record_member(const ArgSource& source) {
  auto found = shell::find_arg(source.payload, source.command, source.key);
  if (!found) return fail(shell::invalid_args(source.command, source.key, found.error().message));
  return *found;
}

// The member's text of a required record; its absence is refused inside the
// wrapper.
inline Result<std::string_view> require_record_member(const ArgSource& source) {
  const auto text = TRY(find_record_member(source));
  if (!text) {
    return fail(shell::invalid_args(source.command, source.key,
                                    shell::missing_key(source.command, source.key)));
  }
  return *text;
}

template <records::Readable T>
Result<T> read_record(const ArgSource& source) {
  return read_record_text<T>(source, TRY(require_record_member(source)));
}

// Absent or null: nothing.
template <records::Readable T>
Result<std::optional<T>> read_optional_record(const ArgSource& source) {
  const auto text = TRY(find_record_member(source));
  if (!text || *text == "null") return std::optional<T>();
  return std::optional<T>(TRY(read_record_text<T>(source, *text)));
}

// A record whose owner reads it from a parsed value with its own texts.
template <auto ReadParsed>
Result<typename std::invoke_result_t<decltype(ReadParsed), const Json&>::value_type>
read_value_record(const ArgSource& source) {
  const std::string_view text = TRY(require_record_member(source));
  Json value = TRY(parse_member(source, text));
  const JsonWipe wipe(value);
  auto out = ReadParsed(value);
  if (!out) return fail(shell::invalid_args(source.command, source.key, out.error().message));
  return out;
}

inline Result<std::string> read_text(const ArgSource& s) {
  return shell::read_text_arg(s.payload, s.command, s.key);
}
inline Result<std::optional<std::string>> read_optional_text(const ArgSource& s) {
  return shell::read_optional_text_arg(s.payload, s.command, s.key);
}
inline Result<std::optional<bool>> read_optional_bool(const ArgSource& s) {
  return shell::read_optional_bool_arg(s.payload, s.command, s.key);
}
inline Result<std::vector<std::uint8_t>> read_bytes(const ArgSource& s) {
  return shell::read_bytes_arg(s.payload, s.command, s.key);
}
// A secret text leaves the argument reader in a buffer that wipes itself.
inline Result<SecretString> read_secret_text(const ArgSource& s) {
  auto text = TRY(shell::read_text_arg(s.payload, s.command, s.key));
  SecretString secret(text);
  OPENSSL_cleanse(text.data(), text.size());
  return secret;
}
inline Result<std::optional<Json>> read_untyped(const ArgSource& s) {
  return shell::read_optional_json_arg(s.payload, s.command, s.key);
}
// Required, any JSON value, for a record whose owner has no reader yet.
inline Result<Json> read_json(const ArgSource& s) {
  return parse_member(s, TRY(require_record_member(s)));
}

template <class S>
Result<std::reference_wrapper<S>> read_managed(const ArgSource& s) {
  // Cannot fail: start-up registers all six before any call.
  return std::ref(s.app.state<S>());
}

}  // namespace detail

// One parameter whose body receives a T, read by Read.
template <auto Read>
struct Param {
  using Value = detail::ReadValue<Read>;
  ParamInfo info;
  static Result<Value> read(const ArgSource& source) { return Read(source); }
};

template <auto Read>
constexpr Param<Read> param(ParamKind kind, std::string_view key, std::string_view type_name) {
  return {{kind, key, type_name, &detail::read_written<Read>}};
}

// The parameter kinds. Texts are the shell's; records are read by their
// owner's table; `owned` takes the owner's own reader of an argument that
// the table leaves untyped.
constexpr auto text(std::string_view key) {
  return param<&detail::read_text>(ParamKind::kText, key, "text");
}
constexpr auto secret_text(std::string_view key) {
  return param<&detail::read_secret_text>(ParamKind::kText, key, "secret text");
}
constexpr auto optional_text(std::string_view key) {
  return param<&detail::read_optional_text>(ParamKind::kOptionalText, key, "optional text");
}
constexpr auto optional_bool(std::string_view key) {
  return param<&detail::read_optional_bool>(ParamKind::kOptionalBool, key, "optional boolean");
}
constexpr auto bytes(std::string_view key) {
  return param<&detail::read_bytes>(ParamKind::kBytes, key, "bytes");
}
template <records::Readable T>
constexpr auto record(std::string_view key, std::string_view type_name) {
  return param<&detail::read_record<T>>(ParamKind::kRecord, key, type_name);
}
template <records::Readable T>
constexpr auto optional_record(std::string_view key, std::string_view type_name) {
  return param<&detail::read_optional_record<T>>(ParamKind::kRecord, key, type_name);
}
template <auto ReadParsed>
constexpr auto value_record(std::string_view key, std::string_view type_name) {
  return param<&detail::read_value_record<ReadParsed>>(ParamKind::kRecord, key, type_name);
}
// A record argument whose body has not landed: required, passed on as JSON.
constexpr auto json_record(std::string_view key, std::string_view type_name) {
  return param<&detail::read_json>(ParamKind::kJsonRecord, key, type_name);
}
template <auto Read>
constexpr auto owned(std::string_view key, std::string_view type_name) {
  return param<Read>(ParamKind::kUntyped, key, type_name);
}
// An untyped argument whose body has not landed (absent: nothing).
constexpr auto untyped(std::string_view key) {
  return param<&detail::read_untyped>(ParamKind::kUntyped, key, "JSON");
}
// A managed state has no written form; its entry says so without looking
// the state up, so that the parameter lists alone (the argument fuzzer)
// need none of the states' code.
template <class S>
constexpr auto managed(ParamKind kind, std::string_view type_name) {
  return Param<&detail::read_managed<S>>{{kind, {}, type_name, &detail::no_written_form}};
}

// The parameters the shell supplies; every row that reads them reads them
// first.
enum class ShellParams : std::uint8_t { kNone, kWindow, kAppAndWindow };

// Which window a row's body may be called from.
enum class WindowRule : std::uint8_t {
  kNone,       // the row reads no window: any view, with a window or without
  kAnyWindow,  // a view of any window; a view without one is refused
  // Only the window labelled "main": the table answers the row's sentence
  // for any other once every parameter is read, before the body runs.
  kMainWindow,
  // Only the window labelled "main", checked by the body itself after
  // checks of its own that come first; the row names the rule and its
  // sentence for the reference.
  kMainWindowInBody,
};

using Run =
    std::function<asio::awaitable<Result<Json>>(const shell::AppHandle&, const shell::Invoke&)>;

// A row's form for calls read in place (see shell::DirectCall): it answers
// from the arguments' text alone, or leaves the call untouched (kNotTaken)
// for the row's run. The table's window checks come first.
using DirectBody = shell::DirectAnswer (*)(const shell::AppHandle&, std::string_view args,
                                           std::string& value);
using Direct = std::function<shell::DirectAnswer(const shell::AppHandle&, const shell::DirectCall&,
                                                 std::string& value)>;
// Whether the row's direct form takes a call with these arguments: the
// call's order key (see shell::DirectTakes), a view into `args`, or nothing.
using DirectKey = std::optional<std::string_view> (*)(std::string_view args);

struct CommandEntry {
  std::string_view name;
  std::vector<ParamInfo> params;  // in the order they are read
  WindowRule window = WindowRule::kNone;
  std::string_view main_window_sentence;  // the answer to another window, with a main rule
  bool built = true;                      // false: the body answers not_yet_available
  Run run;                                // reads the parameters, then runs the body
  Direct direct;                          // empty: every call goes through run
  DirectKey direct_key = nullptr;         // set with direct
  // Its calls take a place in the order of the terminals' controls as the
  // handler receives them, before any argument is read (CommandContext::place).
  bool keeps_arrival_order = false;
};

using CommandTable = std::vector<CommandEntry>;

// What a view without a window is answered by a command that reads it.
inline std::string no_window(std::string_view command) {
  return "command " + std::string(command) + " was called from a web view without a window";
}

// The sentence of a command whose body has not landed in this build.
inline std::string not_yet_available(std::string_view command) {
  return "The command " + std::string(command) + " is not available in this build yet.";
}

namespace detail {

// The main-window sentence the table checks before the body, or nothing.
using TableWindowCheck = std::optional<std::string_view>;

template <class Body, class... P>
asio::awaitable<Result<Json>> read_and_run(std::string_view command, ShellParams shell_params,
                                           TableWindowCheck main_window, shell::AppHandle app,
                                           const shell::Invoke& invoke, Body body,
                                           std::tuple<P...> params) {
  CommandContext context{command, app, std::nullopt, invoke.place};
  if (shell_params != ShellParams::kNone) {
    if (!invoke.window) co_return fail(no_window(command));
    context.window = invoke.window;
  }
  // The first parameter that fails ends the call; no later one is read.
  std::tuple<std::optional<typename P::Value>...> values;
  std::optional<Error> failed;
  auto read_one = [&]<std::size_t I>() {
    using Spec = std::tuple_element_t<I, std::tuple<P...>>;
    auto value = Spec::read(ArgSource{command, std::get<I>(params).info.key, invoke.payload, app});
    if (!value) {
      failed = std::move(value.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(*value));
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_one.template operator()<I>() && ...);
  }
  (std::index_sequence_for<P...>{});
  if (failed) co_return fail(std::move(*failed));
  // Where the bodies would check it first: after the parameters, so that an
  // argument error from another window is still the argument's.
  if (main_window) CO_TRY(command_call::require_main_window(context.window, *main_window));
  co_return co_await std::apply([&](auto&... value) { return body(context, std::move(*value)...); },
                                values);
}

// The body of a row that has not landed: one sentence naming its command,
// so a call never succeeds silently.
inline constexpr auto later_body = [](CommandContext& call,
                                      auto&&...) -> asio::awaitable<Result<Json>> {
  co_return fail(not_yet_available(call.command));
};

}  // namespace detail

// A row under construction: name, shell parameters, typed parameters and
// its window rule; runs(body), or later() for a body still to land,
// completes it.
template <class... P>
struct CommandRow {
  std::string_view name;
  ShellParams shell_params;
  std::tuple<P...> params;
  WindowRule main_rule = WindowRule::kNone;  // kNone: no main-window rule
  std::string_view main_sentence = {};

  // Only the window labelled "main" reaches the body; the table answers
  // `sentence` to any other. The row must read the window.
  constexpr CommandRow main_window(std::string_view sentence) const {
    return with_main_rule(WindowRule::kMainWindow, sentence);
  }
  // The body refuses another window with `sentence` after checks of its own.
  constexpr CommandRow main_window_checked_by_body(std::string_view sentence) const {
    return with_main_rule(WindowRule::kMainWindowInBody, sentence);
  }

  template <class Body>
  CommandEntry runs(Body body) const {
    static_assert(std::is_invocable_r_v<asio::awaitable<Result<Json>>, const Body&, CommandContext&,
                                        typename P::Value&&...>,
                  "the body takes the context and the row's parameters in order");
    CommandEntry entry;
    entry.name = name;
    entry.window = window_rule();
    entry.main_window_sentence = main_sentence;
    if (shell_params == ShellParams::kAppAndWindow)
      entry.params.push_back({ParamKind::kApp, {}, "CommandContext::app"});
    if (shell_params != ShellParams::kNone)
      entry.params.push_back({ParamKind::kWindow, {}, "CommandContext::window"});
    std::apply([&](const auto&... p) { (entry.params.push_back(p.info), ...); }, params);
    detail::TableWindowCheck check;
    if (main_rule == WindowRule::kMainWindow) check = main_sentence;
    entry.run = [name = name, shell_params = shell_params, check, params = params,
                 body = std::move(body)](const shell::AppHandle& app, const shell::Invoke& invoke) {
      return detail::read_and_run(name, shell_params, check, app, invoke, body, params);
    };
    return entry;
  }

  // runs(body), with calls answered where they are read by `direct` once
  // the window checks the table makes before `body` pass; a call they would
  // refuse, like any call `direct` does not take, reaches `body`, which
  // answers it. A body that checks the window itself has no direct form.
  // `key` says which calls `direct` takes and in which order (see DirectKey).
  template <class Body>
  CommandEntry runs(Body body, DirectBody direct, DirectKey key) const {
    CommandEntry entry = runs(std::move(body));
    if (main_rule == WindowRule::kMainWindowInBody) return entry;
    entry.direct_key = key;
    entry.direct = [needs_window = shell_params != ShellParams::kNone,
                    main_only = main_rule == WindowRule::kMainWindow,
                    direct](const shell::AppHandle& app, const shell::DirectCall& call,
                            std::string& value) {
      if (needs_window && !call.window) return shell::DirectAnswer::kNotTaken;
      if (main_only && (!call.window || !command_call::is_main_window(*call.window)))
        return shell::DirectAnswer::kNotTaken;
      return direct(app, call.args, value);
    };
    return entry;
  }

  // A row whose body has not landed: its parameters and window rule hold
  // as they will, then the call answers not_yet_available.
  CommandEntry later() const {
    CommandEntry entry = runs(detail::later_body);
    entry.built = false;
    return entry;
  }

 private:
  constexpr CommandRow with_main_rule(WindowRule rule, std::string_view sentence) const {
    CommandRow row = *this;
    row.main_rule = rule;
    row.main_sentence = sentence;
    return row;
  }
  constexpr WindowRule window_rule() const {
    if (main_rule != WindowRule::kNone) return main_rule;
    return shell_params == ShellParams::kNone ? WindowRule::kNone : WindowRule::kAnyWindow;
  }
};

template <class... P>
constexpr CommandRow<P...> command(std::string_view name, ShellParams shell_params, P... params) {
  return {name, shell_params, {params...}};
}

}  // namespace tessaline::lib
