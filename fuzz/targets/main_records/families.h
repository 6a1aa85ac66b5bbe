// The record families of the main library that the main_records target
// reads, one function per family (each in its own file, so the heavy table
// instantiations compile in parallel). The input's first byte picks the
// family; the order below is the selector's meaning, so the seeds of
// fuzz/corpus/main_records/ depend on it: add new families at the end.
#pragma once

#include "fuzz/support/record_checks.h"

namespace tessaline::fuzz::main_records {

void read_identity(const Parsed& input);
void read_review(const Parsed& input);
void read_desktop_api_request(const Parsed& input);
void read_provider(const Parsed& input);
void read_distribution(const Parsed& input);
void read_command_journal(const Parsed& input);
void read_context_consent(const Parsed& input);
void read_service_connections(const Parsed& input);
void read_sign_in_configuration(const Parsed& input);
void read_remote_profile_store(const Parsed& input);
void read_policy_types(const Parsed& input);
void read_grant_packets(const Parsed& input);
void read_frozen_batch(const Parsed& input);
void read_context_actions(const Parsed& input);
void read_provider_rules(const Parsed& input);

}  // namespace tessaline::fuzz::main_records
