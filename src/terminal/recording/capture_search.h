// Byte search over one recording's decrypted output stream: matches run
// across event boundaries (and over snapshot and end events) but never
// across a gap, overlapping matches are all found, and the search is bounded
// in the bytes it scans (64 MiB) and the hits it keeps (100), saying so in
// its answer. The hit record is written here as well.
//
// One pass, Knuth-Morris-Pratt over the stream, constant amortised work per
// byte (memchr skips the stretches where nothing has matched yet) and
// memory bounded by the query plus the hits.
//
// Thread-safety: a SearchState belongs to one search on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/capture_store.h"

namespace tessaline::terminal::capture_search {

inline constexpr std::uint64_t kSearchScanBudget = 67'108'864;
inline constexpr std::size_t kMaxQueryBytes = 256;
inline constexpr std::size_t kMaxHits = 100;

struct SearchHit {
  std::uint64_t start_sequence = 0;
  std::uint64_t end_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

constexpr auto describe_record(records::RecordTag<SearchHit>) {
  using records::field;
  return records::record<SearchHit>(
      "SearchHit", field("start_sequence", &SearchHit::start_sequence),
      field("end_sequence", &SearchHit::end_sequence),
      field("start_offset", &SearchHit::start_offset), field("end_offset", &SearchHit::end_offset));
}

// The hits as the JSON array of the search answer, in the order found.
Json write_search_hits(const std::vector<SearchHit>& hits);

class SearchState {
 public:
  const std::vector<SearchHit>& hits() const { return hits_; }
  std::uint64_t searched_bytes() const { return searched_bytes_; }
  bool truncated() const { return truncated_; }
  bool more_matches() const { return more_matches_; }

 private:
  // The scanned bytes since the last reset, one entry per run of bytes from
  // one event: the window of positions a match may start in, kept as runs
  // instead of one entry per byte.
  struct Run {
    std::uint64_t sequence;
    std::uint64_t first_offset;  // stream offset of the run's first byte
    std::uint64_t first_count;   // `scanned_` when that byte was scanned
    std::uint64_t length;
  };

  friend Result<SearchState> new_search_state(std::span<const std::uint8_t> query,
                                              std::uint64_t budget);
  friend Result<void> feed_search_event(SearchState& state,
                                        const capture_records::RecordHeader& header,
                                        std::span<const std::uint8_t> content);
  Result<void> record_match(const capture_records::RecordHeader& header, std::uint64_t offset);
  // The matching automaton over bytes[from, to) of an event whose first
  // byte was scanned at `base`, from state `matched`: the state after.
  Result<std::size_t> step_automaton(const capture_records::RecordHeader& header,
                                     std::uint64_t base, const std::uint8_t* bytes,
                                     std::size_t from, std::size_t to, std::size_t matched);
  void reset_window();

  std::vector<std::uint8_t> query_;
  std::vector<std::uint32_t> failure_;
  std::deque<Run> runs_;
  std::uint64_t scanned_ = 0;  // bytes scanned since the last reset
  std::size_t matched_ = 0;
  std::vector<SearchHit> hits_;
  std::uint64_t budget_ = 0;
  std::uint64_t searched_bytes_ = 0;
  bool truncated_ = false;
  bool more_matches_ = false;
};

// "Recording search query invalid." for a query that is empty, longer than
// 256 bytes or holds a zero byte, or a zero budget.
Result<SearchState> new_search_state(std::span<const std::uint8_t> query, std::uint64_t budget);

Result<void> feed_search_event(SearchState& state, const capture_records::RecordHeader& header,
                               std::span<const std::uint8_t> content);

// The whole-file validation with every event fed to the search.
Result<capture_file::ScanOutcome> scan_recording_search(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const capture_records::WrapBinding& expected, std::uint64_t size_bound, SearchState& state);

// {"recording_id","session_id","verification","searched_bytes","truncated",
//  "more_matches","hits"}.
Result<Json> search_recording(const std::filesystem::path& path, std::string_view recording_id,
                              std::span<const std::uint8_t> wrapping_key,
                              const capture_store::RecordingKeyScope& scope,
                              std::span<const std::uint8_t> query);

}  // namespace tessaline::terminal::capture_search
