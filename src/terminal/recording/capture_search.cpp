/*
 * Finds a byte string in a recording's decrypted output while the file is scanned event by event.
 * `search_recording` checks the query first, then access to the file, and passes each event to
 * `feed_search_event`. One SearchState carries the automaton's state, the window of runs and the
 * totals from event to event, so events must arrive in stream order. Positions are kept twice: as
 * a count of bytes scanned since the last gap, which finds a match's start, and as stream offsets,
 * which the hits report.
 */
#include "src/terminal/recording/capture_search.h"

#include <algorithm>
#include <cstring>

#include "src/terminal/recording/capture_query.h"

namespace tessaline::terminal::capture_search {

using capture_records::RecordHeader;
using capture_records::RecordKind;

Json write_search_hits(const std::vector<SearchHit>& hits) {
  Json out = Json::array();
  for (const SearchHit& hit : hits) out.push_back(records::write_json(hit));
  return out;
}

Result<SearchState> new_search_state(std::span<const std::uint8_t> query, std::uint64_t budget) {
  if (query.empty() || query.size() > kMaxQueryBytes || budget == 0 ||
      std::find(query.begin(), query.end(), std::uint8_t{0}) != query.end())
    return fail("Recording search query invalid.");
  SearchState state;
  state.query_.assign(query.begin(), query.end());
  state.failure_.assign(query.size(), 0);
  // `failure_[i]` is the length of the longest proper prefix of the query that also ends at byte
  // i: "abab" gives 0, 0, 1, 2.
  for (std::size_t i = 1; i < query.size(); ++i) {
    std::uint32_t k = state.failure_[i - 1];
    while (k > 0 && query[i] != query[k]) k = state.failure_[k - 1];
    if (query[i] == query[k]) k += 1;
    state.failure_[i] = k;
  }
  state.budget_ = budget;
  return state;
}

// The runs hold positions counted by `scanned_`, so both must restart together. The hits and
// `searched_bytes_` stay, since the budget covers the whole search.
void SearchState::reset_window() {
  matched_ = 0;
  runs_.clear();
  scanned_ = 0;
}

// `scanned_` must already count the match's last byte, and `offset` is that byte's stream offset.
// With a 3-byte query and `scanned_` at 10, the match began at count 7; in a run with first count
// 5 and first offset 100, that is stream offset 102.
Result<void> SearchState::record_match(const RecordHeader& header, std::uint64_t offset) {
  // The first matched byte was scanned query-length - 1 bytes before this one.
  const std::uint64_t first = scanned_ - query_.size();
  if (runs_.empty() || runs_.front().first_count > first)
    return fail("Recording search boundary invalid.");
  // A match past the limit only sets the flag; scanning goes on, so `searched_bytes_` still grows.
  if (hits_.size() >= kMaxHits) {
    more_matches_ = true;
    return {};
  }
  // Runs follow each other without holes in the count, so the first one ending after `first` holds
  // it.
  auto run = std::find_if(runs_.begin(), runs_.end(),
                          [first](const Run& r) { return first < r.first_count + r.length; });
  hits_.push_back(
      {run->sequence, header.sequence, run->first_offset + (first - run->first_count), offset + 1});
  return {};
}

Result<std::size_t> SearchState::step_automaton(const RecordHeader& header, std::uint64_t base,
                                                const std::uint8_t* bytes, std::size_t from,
                                                std::size_t to, std::size_t matched) {
  const std::size_t m = query_.size();
  for (std::size_t k = from; k < to; ++k) {
    const std::uint8_t b = bytes[k];
    while (matched > 0 && b != query_[matched]) matched = failure_[matched - 1];
    if (b == query_[matched]) matched += 1;
    if (matched == m) {
      scanned_ = base + k + 1;
      TRY(record_match(header, header.start_offset + k));
      // Falling back instead of restarting at 0 finds overlaps ("aa" twice in "aaa") and keeps the
      // state below m, so `query_[matched]` stays in range.
      matched = failure_[m - 1];
    }
  }
  return matched;
}

Result<void> feed_search_event(SearchState& state, const RecordHeader& header,
                               std::span<const std::uint8_t> content) {
  switch (header.kind) {
    case RecordKind::gap:
      state.reset_window();
      return {};
    case RecordKind::snapshot:
    case RecordKind::end:
      return {};
    case RecordKind::output:
      break;
  }
  if (content.empty()) return {};
  const std::uint64_t room = state.budget_ - state.searched_bytes_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, content.size()));
  // Set only when bytes are really left out; a stream that ends exactly on the budget is not
  // truncated.
  if (n < content.size()) state.truncated_ = true;
  if (n == 0) return {};
  if (header.start_offset > UINT64_MAX - (n - 1)) return fail("Recording search offset invalid.");
  state.searched_bytes_ += n;

  // This event's bytes join the window; runs that fell out of its reach
  // (more than query-length bytes back) are dropped.
  const std::uint64_t base = state.scanned_;
  // Added before matching, because `record_match` looks up matches that start in this event too.
  state.runs_.push_back({header.sequence, header.start_offset, base, n});
  const std::size_t m = state.query_.size();
  const std::uint8_t* bytes = content.data();
  // A match that began in an earlier event ends within this event's first
  // m - 1 bytes, where the automaton carries it over; every later match lies
  // wholly in this event, where memmem finds it far faster than stepping the
  // automaton byte by byte; the state carried on depends only on the last
  // m - 1 bytes.
  const std::size_t head = std::min(n, m - 1);
  std::size_t matched = TRY(state.step_automaton(header, base, bytes, 0, head, state.matched_));
  if (n > head) {
    for (std::size_t from = 0; from + m <= n;) {
      const void* found = ::memmem(bytes + from, n - from, state.query_.data(), m);
      if (found == nullptr) break;
      const auto start = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
      // `record_match` derives the start from `scanned_`, so it is moved to each match's end here
      // and set to the event's end after the loop.
      state.scanned_ = base + start + m;
      TRY(state.record_match(header, header.start_offset + start + m - 1));
      // One byte on, not m, so that overlapping matches are found.
      from = start + 1;
    }
    // Starting from 0 over m - 1 bytes cannot complete a match, so this reports no hit twice. With
    // m = 3 and n = 10 it steps bytes 8 and 9.
    matched = TRY(state.step_automaton(header, base, bytes, n - head, n, 0));
  }
  state.matched_ = matched;
  state.scanned_ = base + n;
  while (state.runs_.size() > 1 &&
         state.runs_.front().first_count + state.runs_.front().length + m <= state.scanned_)
    state.runs_.pop_front();
  return {};
}

Result<capture_file::ScanOutcome> scan_recording_search(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const capture_records::WrapBinding& expected, std::uint64_t size_bound, SearchState& state) {
  return capture_file::scan_recording_events(
      path, wrapping_key, expected, size_bound,
      [&state](const RecordHeader& header, std::span<const std::uint8_t> plain) {
        return feed_search_event(state, header, plain);
      });
}

// Hits gathered before a failed scan are dropped with the state: the caller gets either the error
// or a full answer.
Result<Json> search_recording(const std::filesystem::path& path, std::string_view recording_id,
                              std::span<const std::uint8_t> wrapping_key,
                              const capture_store::RecordingKeyScope& scope,
                              std::span<const std::uint8_t> query) {
  SearchState state = TRY(new_search_state(query, kSearchScanBudget));
  const capture_records::WrapBinding binding =
      TRY(capture_query::check_recording_access(path, recording_id, scope));
  const capture_file::ScanOutcome outcome = TRY(scan_recording_search(
      path, wrapping_key, binding, capture_query::kRecordingFileLimit, state));
  Json result = capture_query::recording_result_head(recording_id, binding, outcome.complete);
  result["searched_bytes"] = state.searched_bytes();
  result["truncated"] = state.truncated();
  result["more_matches"] = state.more_matches();
  result["hits"] = write_search_hits(state.hits());
  return result;
}

}  // namespace tessaline::terminal::capture_search
