/*
 * Reads saved context items back from their stores and lets a result through only when the fresh
 * read equals what was saved. The whole-context recheck, the destination gate and the citation
 * resolver validate the preview first, then send each item through `reopen_context_item`, passing
 * one scan counter by reference through the call. A source that is gone or has changed comes back
 * as NoItem, which each caller turns into its own answer, while a reader's failure ends the call
 * with that reader's sentence. Attaching a destination reads no source: it works on a copy and
 * gives that copy a new id.
 */
#include "src/terminal/context/reopen.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/crypto.h"
#include "src/terminal/context/context_sources.h"

namespace tessaline::terminal::context {

namespace {

using Reopened = std::variant<ContextItem, NoItem>;

// Answers only for items that came back as NoItem; a reader that fails keeps its own sentence.
constexpr std::string_view kDestinationSourceUnavailable =
    "An exact context source is unavailable. Build a new preview before reviewing a destination.";

// The recording behind a citation whose sealed flag may change after the
// save: a recording range, the range of a summary, the recording of a
// command range.
template <class Cited>
auto* sealed_recording(Cited& citation) {
  using Out = std::conditional_t<std::is_const_v<Cited>, const Citation, Citation>;
  // Each return is cast to the same pointer type because `auto*` needs one deduced type. Out
  // follows the constness of the argument, so a saved citation yields a pointer that cannot be
  // written through.
  if (auto* c = std::get_if<Citation>(&citation)) return static_cast<Out*>(c);
  if (auto* c = std::get_if<SummaryCitation>(&citation)) return static_cast<Out*>(&c->recording);
  if (auto* c = std::get_if<CommandCitation>(&citation))
    return static_cast<Out*>(&c->command_recording);
  // Other citation kinds have no such flag. The cast is needed because a bare nullptr would not
  // deduce as a pointer type.
  return static_cast<Out*>(nullptr);
}

// A recording sealed since the save still matches: the fresh item takes
// over the saved flag when both citations are of one kind.
void take_over_sealed_flag(ContextItem& fresh, const ContextItem& saved) {
  // With different kinds the flag stays as read, and the comparison in `reopen_context_item`
  // decides on the items as they are.
  if (fresh.citation.index() != saved.citation.index()) return;
  Citation* to = sealed_recording(fresh.citation);
  const Citation* from = sealed_recording(saved.citation);
  if (to != nullptr && from != nullptr) to->recording_sealed = from->recording_sealed;
}

// Keeps one entry per item in preview order, NoItem included, so an unavailable source does not
// stop the walk. A failing reader does: if the second of three items fails, the third is not read
// and no partial list is returned.
Result<std::vector<Reopened>> reopen_every_item(const ContextStores& stores,
                                                const session::Binding& binding,
                                                std::span<const std::uint8_t> master_key,
                                                const ContextPreview& preview,
                                                const GraphItemMap& graph_items) {
  SourceScanCounter counter;
  std::vector<Reopened> reopened;
  reopened.reserve(preview.items.size());
  for (const ContextItem& item : preview.items)
    reopened.push_back(TRY(reopen_context_item(stores, binding, master_key, preview.schema_version,
                                               item, graph_items, counter)));
  return reopened;
}

}  // namespace

// Three outcomes must stay apart: an error when the item is live or its reader fails, NoItem when
// the source is excluded, cannot be projected or differs, and the fresh item when it matches.
Result<Reopened> reopen_context_item(const ContextStores& stores, const session::Binding& binding,
                                     std::span<const std::uint8_t> master_key,
                                     std::uint8_t schema_version, const ContextItem& saved,
                                     const GraphItemMap& graph_items, SourceScanCounter& counter) {
  // Checked before any reading, so a single live item makes a walk over the whole context fail
  // rather than count as unavailable.
  if (std::holds_alternative<LiveCitation>(saved.citation))
    return fail(std::string(kLiveSourcesRequireReread));
  const ContextSource source = citation_source(saved.citation);
  auto outcome = TRY(read_source_outcome(stores, binding, master_key, source, graph_items, counter,
                                         kLiveSourcesRequireReread));
  if (std::holds_alternative<Excluded>(outcome)) return Reopened(NoItem{});
  ContextItem fresh = std::get<ContextItem>(std::move(outcome));
  // Projection has to come before the comparison, since the saved text of these versions is
  // projected too. A summary skips it here; `resolve_context_citation` projects the range behind
  // it instead. At version 3 the text is compared as read, at version 4 it is projected first.
  if (schema_version > 3 && !std::holds_alternative<SummaryCitation>(fresh.citation) &&
      !project_redacted_source(fresh))
    return Reopened(NoItem{});
  // Must precede the equality test. If the save holds false and the recording has since been
  // sealed, the fresh flag goes from true back to false and the items can match; the returned item
  // then carries the saved flag, not the current one.
  take_over_sealed_flag(fresh, saved);
  if (!(fresh == saved)) return Reopened(NoItem{});
  return Reopened(std::move(fresh));
}

// g++ 12 under the sanitizers takes the moved variant of an item's answer for
// uninitialised; every alternative is constructed before it is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<std::vector<bool>> recheck_context_item_sources(const ContextStores& stores,
                                                       const session::Binding& binding,
                                                       std::span<const std::uint8_t> master_key,
                                                       const ContextPreview& preview,
                                                       const GraphItemMap& graph_items) {
  // Validation comes before the items are used, so a preview that fails it causes no source read.
  TRY(validate_saved_context(preview, binding, preview.context_id));
  SourceScanCounter counter;
  return recheck_each_item_source(
      std::span<const ContextItem>(preview.items),
      [&](const ContextItem& item) -> Result<ItemRecheck<ContextItem>> {
        auto reopened = TRY(reopen_context_item(stores, binding, master_key, preview.schema_version,
                                                item, graph_items, counter));
        // An unavailable or changed source is passed on as an answer, not an error, so it can
        // become a false flag while the remaining items are still checked.
        if (std::holds_alternative<NoItem>(reopened)) return ItemRecheck<ContextItem>(NoItem{});
        return ItemRecheck<ContextItem>(std::in_place_index<0>,
                                        std::get<ContextItem>(std::move(reopened)));
      });
}
#pragma GCC diagnostic pop

Result<ContextPreview> attach_destination_review(const session::Binding& binding,
                                                 const ContextPreview& saved,
                                                 const SelectedProfile& destination) {
  // The saved context must hold under its own id before anything is copied from it.
  TRY(validate_saved_context(saved, binding, saved.context_id));
  if (saved.schema_version <= 3 || saved.items.empty())
    return fail(
        "Build a current redacted context with at least one source before reviewing a "
        "destination.");
  ContextPreview reviewed = saved;
  const auto any = [&](auto is) {
    return std::any_of(saved.request.sources.begin(), saved.request.sources.end(), is);
  };
  // The order of the tests matters: a live selection outranks a command selection. A request with
  // both becomes version 10, one with commands but nothing live becomes 8, and any other becomes
  // 6, whatever version the saved context had.
  const std::uint8_t version =
      any([](const ContextSource& s) { return std::holds_alternative<LiveSelection>(s); })      ? 10
      : any([](const ContextSource& s) { return std::holds_alternative<CommandSelection>(s); }) ? 8
                                                                                                : 6;
  reviewed.schema_version = version;
  // Derived from the same number as the schema version so that the two cannot drift apart.
  reviewed.compiler_version = std::string(kCompilerVersionPrefix) + std::to_string(version);
  // The destination record is built from the id of the saved context, not from the new id assigned
  // below.
  reviewed.inference = TRY(build_prepared_inference(saved.context_id, destination));
  // Comes after every field change, so the id is assigned to the finished content; the validation
  // that follows then checks the copy under that new id.
  TRY(assign_context_id(reviewed));
  TRY(validate_saved_context(reviewed, binding, reviewed.context_id));
  return reviewed;
}

Result<ContextPreview> require_sources_for_destination_review(
    const ContextStores& stores, const session::Binding& binding,
    std::span<const std::uint8_t> master_key, const ContextPreview& saved,
    const SelectedProfile& destination, const GraphItemMap& graph_items) {
  TRY(validate_saved_context(saved, binding, saved.context_id));
  // Every item is reopened before any is judged. A context without items passes the test below and
  // is refused by `attach_destination_review`; one with a live item fails here.
  const std::vector<Reopened> reopened =
      TRY(reopen_every_item(stores, binding, master_key, saved, graph_items));
  if (std::any_of(reopened.begin(), reopened.end(),
                  [](const Reopened& r) { return std::holds_alternative<NoItem>(r); }))
    return fail(std::string(kDestinationSourceUnavailable));
  return attach_destination_review(binding, saved, destination);
}

Result<CitationResolution> resolve_context_citation(const ContextStores& stores,
                                                    const session::Binding& binding,
                                                    std::span<const std::uint8_t> master_key,
                                                    const ContextPreview& saved,
                                                    std::size_t item_index,
                                                    const GraphItemMap& graph_items) {
  TRY(validate_saved_context(saved, binding, saved.context_id));
  if (saved.schema_version <= 3)
    return fail("Recompile this historical context before reopening redacted source ranges.");
  // Guards the indexing below: with three items 0 to 2 are accepted, and with none every index is
  // refused.
  if (item_index >= saved.items.size()) return fail("Context citation index invalid.");
  // Shared by both reads of a summary, the item itself and the range behind it.
  SourceScanCounter counter;
  auto reopened = TRY(reopen_context_item(stores, binding, master_key, saved.schema_version,
                                          saved.items[item_index], graph_items, counter));
  if (std::holds_alternative<NoItem>(reopened)) return CitationResolution(UnavailableResolution{});
  ContextItem item = std::get<ContextItem>(std::move(reopened));
  // Points into `item`, which is moved away only when this is null. On the summary path `cited`
  // also refers into it, so `item` must stay untouched until the last comparison.
  const auto* summary = std::get_if<SummaryCitation>(&item.citation);
  if (summary == nullptr) return CitationResolution(VerifiedResolution{std::move(item)});

  // A summary resolves to the whole projected range it was cut from.
  const Citation& cited = summary->recording;
  // The reopened summary proves only its own text. The range it names is read separately, because
  // that is the evidence handed back.
  auto range = TRY(context_sources::resolve_recording_source(
      stores.recordings_dir, binding, master_key,
      SourceSelection{cited.recording_id, cited.first_event, cited.last_event, false}, counter));
  if (std::holds_alternative<Excluded>(range)) return CitationResolution(UnavailableResolution{});
  ContextItem projected = std::get<ContextItem>(std::move(range));
  // The saved byte count and digest describe projected text, so projecting has to happen before
  // either is compared.
  if (!project_redacted_source(projected)) return CitationResolution(UnavailableResolution{});
  auto* recording = std::get_if<Citation>(&projected.citation);
  if (recording == nullptr) return fail("Context source type invalid.");
  // The same allowance as in `take_over_sealed_flag`: without it, a recording sealed after the
  // save would fail the citation comparison below.
  recording->recording_sealed = cited.recording_sealed;
  // The citation, length and digest must all agree. The digest is computed last, only when the
  // cheaper comparisons have passed.
  if (!(*recording == cited) || projected.text.size() != summary->source_projection_bytes ||
      crypto::sha256_hex(projected.text.view()) != summary->source_projection_digest)
    return CitationResolution(UnavailableResolution{});
  return CitationResolution(VerifiedResolution{std::move(projected)});
}

}  // namespace tessaline::terminal::context
