// The one wrapper around PCRE2: a compiled pattern and the per-search state
// that runs it.
//
// Every pattern is compiled for UTF-8 text with Unicode properties (UTF,
// UCP), `$` only at the very end of the subject (DOLLAR_ENDONLY) and, where
// the library offers it, JIT code. A search runs under explicit match,
// depth and heap limits and a private JIT stack, and reports a limit it hit
// as its own outcome, so that a caller can refuse the text instead of
// taking "no match" for an answer it never got.
//
// Thread-safety: a `Pattern` is immutable once built and may be searched
// from any number of threads at once. A `Searcher` holds the match data and
// JIT stack of one search at a time: one per thread (or per call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace tessaline::regex {

class Pattern {
 public:
  // The library's own message and offset when the pattern does not compile.
  static Result<Pattern> compile(std::string_view pattern);

  Pattern(Pattern&&) noexcept = default;
  Pattern& operator=(Pattern&&) noexcept = default;
  ~Pattern();

  std::uint32_t capture_count() const { return capture_count_; }
  bool jit_compiled() const { return jit_compiled_; }

 private:
  friend class Searcher;
  struct CodeDeleter {
    void operator()(pcre2_real_code_8* code) const noexcept;
  };
  Pattern() = default;

  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
  std::uint32_t capture_count_ = 0;
  bool jit_compiled_ = false;
};

enum class SearchOutcome { found, none, limit_exceeded };

// Byte offsets into the subject.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Searcher {
 public:
  // Bounds of one search: the match limit counts backtracking steps from one
  // start position (the JIT code counts its own way), the depth limit the
  // nesting of backtracking points, the heap limit the interpreter's frames
  // (KiB); the JIT stack grows up to `jit_stack_bytes`.
  struct Limits {
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 100'000;
    std::uint32_t heap_limit_kib = 65'536;
    std::size_t jit_stack_bytes = 1'048'576;
  };

  explicit Searcher(std::uint32_t most_captures, Limits limits);
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;
  ~Searcher();

  // The leftmost match at or after `from` (a code point boundary). The
  // subject must be well-formed UTF-8: it is not checked again, since
  // callers search one text many times. Text before `from` still counts for
  // lookbehind and word boundaries. Any failure of the library to finish
  // the search (a limit, memory, a pattern with more groups than this
  // searcher holds) is `limit_exceeded`.
  SearchOutcome find(const Pattern& pattern, std::string_view subject, std::size_t from);

  // Of the last match found: the whole match and capture group `n`
  // (nothing when the group did not take part).
  Span match() const;
  std::optional<Span> group(std::uint32_t n) const;

 private:
  struct MatchDataDeleter {
    void operator()(pcre2_real_match_data_8* data) const noexcept;
  };
  struct ContextDeleter {
    void operator()(pcre2_real_match_context_8* context) const noexcept;
  };
  struct StackDeleter {
    void operator()(pcre2_real_jit_stack_8* stack) const noexcept;
  };

  std::uint32_t most_captures_ = 0;
  std::uint32_t last_captures_ = 0;  // groups of the pattern last found
  std::unique_ptr<pcre2_real_match_data_8, MatchDataDeleter> data_;
  std::unique_ptr<pcre2_real_match_context_8, ContextDeleter> context_;
  std::unique_ptr<pcre2_real_jit_stack_8, StackDeleter> stack_;
};

}  // namespace tessaline::regex
