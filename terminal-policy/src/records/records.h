// Every signed policy record and its reader and writer, for callers that
// read whole payloads (read_payload_record<Record>) and write canonical
// forms (to_json / serialize_*).
#pragma once

#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/adapter.h"
#include "terminal-policy/src/records/approval.h"
#include "terminal-policy/src/records/authority.h"
#include "terminal-policy/src/records/batch_context.h"
#include "terminal-policy/src/records/consumption.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/packets.h"
#include "terminal-policy/src/records/policy_documents.h"
#include "terminal-policy/src/records/receipt.h"
#include "terminal-policy/src/records/request.h"
#include "terminal-policy/src/records/scope.h"
#include "terminal-policy/src/records/source.h"
#include "terminal-policy/src/records/targets.h"
