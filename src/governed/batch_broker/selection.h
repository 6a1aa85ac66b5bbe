// The batch broker's command arguments: `Selection` names a prepared batch
// (device, batch and review digest) for terminal_batch_execute, _status and
// _control; `Control` is the requested change of a running batch. Reading
// checks types only; the commands check the values.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_batch_broker {

struct Selection {
  std::string device_id;
  std::string batch_id;
  std::string review_digest;

  friend bool operator==(const Selection&, const Selection&) = default;
};

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  return records::record<Selection>("Selection", field("device_id", &Selection::device_id),
                                    field("batch_id", &Selection::batch_id),
                                    field("review_digest", &Selection::review_digest));
}

enum class Control { pause, resume, cancel };
constexpr auto describe_enum(records::EnumTag<Control>) {
  return records::vocabulary<Control>("Control", {"pause", "resume", "cancel"});
}

}  // namespace tessaline::terminal_batch_broker
