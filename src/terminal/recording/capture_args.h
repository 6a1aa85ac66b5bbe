// The `action` arguments of terminal_capture (`CaptureAction`: start,
// pause, resume, stop) and of terminal_recording_storage (`StorageAction`:
// read, policy, hold, cleanup), both tagged by "kind".
//
// Readers only read: consent, the policy limits and whether a recording
// exists are judged by the commands that receive the actions.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/recording/storage_policy.h"

namespace tessaline::terminal {

// Consent defaults to false, so a start built without setting it carries none. The value is only
// transported here.
struct CaptureStart {
  bool consent = false;
  friend bool operator==(const CaptureStart&, const CaptureStart&) = default;
};
// Carries no data, yet needs its own equality: comparing two std::variant values requires every
// alternative to be comparable.
struct CapturePause {
  friend bool operator==(const CapturePause&, const CapturePause&) = default;
};
struct CaptureResume {
  friend bool operator==(const CaptureResume&, const CaptureResume&) = default;
};
struct CaptureStop {
  friend bool operator==(const CaptureStop&, const CaptureStop&) = default;
};

// Binds the JSON member "consent" to the struct's field. The first text is a label for the body,
// not the value found under "kind".
constexpr auto describe_record(records::RecordTag<CaptureStart>) {
  return records::variant_body<CaptureStart>("CaptureAction::Start",
                                             records::field("consent", &CaptureStart::consent));
}
constexpr auto describe_record(records::RecordTag<CapturePause>) {
  return records::variant_body<CapturePause>("CaptureAction::Pause");
}
constexpr auto describe_record(records::RecordTag<CaptureResume>) {
  return records::variant_body<CaptureResume>("CaptureAction::Resume");
}
constexpr auto describe_record(records::RecordTag<CaptureStop>) {
  return records::variant_body<CaptureStop>("CaptureAction::Stop");
}

using CaptureAction = std::variant<CaptureStart, CapturePause, CaptureResume, CaptureStop>;

// The names stand in the order of the variant's alternatives, so a new action needs its name at
// the same position as its type. For example, {"kind":"start","consent":true} stands for a
// CaptureStart whose consent is true.
constexpr auto describe_tagged(records::TaggedTag<CaptureAction>) {
  return records::tagged_enum<CaptureAction>("CaptureAction", "kind",
                                             {"start", "pause", "resume", "stop"});
}

struct StorageRead {
  friend bool operator==(const StorageRead&, const StorageRead&) = default;
};
// Carries a whole StoragePolicy, not a change to single limits.
struct StorageSetPolicy {
  StoragePolicy policy;
  friend bool operator==(const StorageSetPolicy&, const StorageSetPolicy&) = default;
};
// Names one recording and the hold state for it; `held` is false unless set. The id is plain text
// here, with no check of its form.
struct StorageHold {
  std::string recording_id;
  bool held = false;
  friend bool operator==(const StorageHold&, const StorageHold&) = default;
};
struct StorageCleanup {
  friend bool operator==(const StorageCleanup&, const StorageCleanup&) = default;
};

constexpr auto describe_record(records::RecordTag<StorageRead>) {
  return records::variant_body<StorageRead>("StorageAction::Read");
}
// The policy is a nested object under "policy", beside the "kind" member, so its own members are
// not mixed with the tag.
constexpr auto describe_record(records::RecordTag<StorageSetPolicy>) {
  return records::variant_body<StorageSetPolicy>(
      "StorageAction::Policy", records::field("policy", &StorageSetPolicy::policy));
}
// The member names are part of the JSON form; renaming one changes what is read and written.
constexpr auto describe_record(records::RecordTag<StorageHold>) {
  return records::variant_body<StorageHold>(
      "StorageAction::Hold", records::field("recording_id", &StorageHold::recording_id),
      records::field("held", &StorageHold::held));
}
constexpr auto describe_record(records::RecordTag<StorageCleanup>) {
  return records::variant_body<StorageCleanup>("StorageAction::Cleanup");
}

using StorageAction = std::variant<StorageRead, StorageSetPolicy, StorageHold, StorageCleanup>;

// The order again follows the variant. The second name is "policy" although its type is
// StorageSetPolicy, so the names cannot be derived from the types.
constexpr auto describe_tagged(records::TaggedTag<StorageAction>) {
  return records::tagged_enum<StorageAction>("StorageAction", "kind",
                                             {"read", "policy", "hold", "cleanup"});
}

}  // namespace tessaline::terminal
