// The recording storage policy record: how long recordings and their
// metadata are kept and how many bytes a workspace and one recording may
// hold. Read strictly in object and array form (the four fields, all
// required) and written as an object in declaration order. Reading applies
// none of the policy's limits; the storage index judges them.
//
// Plain data; safe from any thread.
#pragma once

#include <cstdint>

#include "src/records/record_reader.h"

namespace tessaline::terminal {

struct StoragePolicy {
  std::uint32_t raw_retention_days = 0;
  std::uint32_t metadata_retention_days = 0;
  std::uint64_t workspace_quota_bytes = 0;
  std::uint64_t recording_quota_bytes = 0;

  friend bool operator==(const StoragePolicy&, const StoragePolicy&) = default;
};

constexpr auto describe_record(records::RecordTag<StoragePolicy>) {
  using records::field;
  return records::record<StoragePolicy>(
      "StoragePolicy", field("raw_retention_days", &StoragePolicy::raw_retention_days),
      field("metadata_retention_days", &StoragePolicy::metadata_retention_days),
      field("workspace_quota_bytes", &StoragePolicy::workspace_quota_bytes),
      field("recording_quota_bytes", &StoragePolicy::recording_quota_bytes));
}

}  // namespace tessaline::terminal
