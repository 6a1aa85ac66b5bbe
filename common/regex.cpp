#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <string>

namespace tessaline::regex {

void Pattern::CodeDeleter::operator()(pcre2_code* code) const noexcept {
  pcre2_code_free(code);
}

Pattern::~Pattern() = default;

Result<Pattern> Pattern::compile(std::string_view text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    return fail(std::string(reinterpret_cast<const char*>(message.data())) + " at offset " +
                std::to_string(offset));
  }
  Pattern pattern;
  pattern.code_.reset(code);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &pattern.capture_count_);
  // Without JIT support in the library the interpreter runs the same
  // pattern under the depth and heap limits instead.
  pattern.jit_compiled_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return pattern;
}

void Searcher::MatchDataDeleter::operator()(pcre2_match_data* data) const noexcept {
  pcre2_match_data_free(data);
}
void Searcher::ContextDeleter::operator()(pcre2_match_context* context) const noexcept {
  pcre2_match_context_free(context);
}
void Searcher::StackDeleter::operator()(pcre2_jit_stack* stack) const noexcept {
  pcre2_jit_stack_free(stack);
}

Searcher::Searcher(std::uint32_t most_captures, Limits limits)
    : most_captures_(most_captures),
      data_(pcre2_match_data_create(most_captures + 1, nullptr)),
      context_(pcre2_match_context_create(nullptr)),
      stack_(pcre2_jit_stack_create(32 * 1024, limits.jit_stack_bytes, nullptr)) {
  if (!context_) return;
  pcre2_set_match_limit(context_.get(), limits.match_limit);
  pcre2_set_depth_limit(context_.get(), limits.depth_limit);
  pcre2_set_heap_limit(context_.get(), limits.heap_limit_kib);
  // Without a stack of its own the JIT code runs on 32 KiB of the thread's
  // stack, which is the smaller bound, never an unbounded one.
  if (stack_) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
}

Searcher::~Searcher() = default;

SearchOutcome Searcher::find(const Pattern& pattern, std::string_view subject, std::size_t from) {
  if (!data_ || !context_ || !pattern.code_ || pattern.capture_count_ > most_captures_)
    return SearchOutcome::limit_exceeded;
  const int rc = pcre2_match(pattern.code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), from, PCRE2_NO_UTF_CHECK, data_.get(), context_.get());
  if (rc == PCRE2_ERROR_NOMATCH) return SearchOutcome::none;
  // rc 0 would mean the ovector was too small, which the capture check
  // above rules out; it and every error are a search that did not finish.
  if (rc <= 0) return SearchOutcome::limit_exceeded;
  last_captures_ = pattern.capture_count_;
  return SearchOutcome::found;
}

Span Searcher::match() const {
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
  return Span{ovector[0], ovector[1]};
}

std::optional<Span> Searcher::group(std::uint32_t n) const {
  // Pairs past the last pattern's groups keep what an earlier search left.
  if (n > last_captures_) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
  if (ovector[2 * n] == PCRE2_UNSET) return std::nullopt;
  return Span{ovector[2 * n], ovector[2 * n + 1]};
}

}  // namespace tessaline::regex
