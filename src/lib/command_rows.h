// The parameter list of every application command, in the order of the
// command list: its name, the shell's parameters, the typed parameters with
// their readers, and its window rule. The dispatch table attaches a body to
// each row; whatever reads a command's arguments alone (the argument
// fuzzer) takes the rows from here and links no command body.
//
// Constant data; safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "src/desktop_api.h"
#include "src/desktop_api/records.h"
#include "src/desktop_api/service_connections.h"
#include "src/desktop_google/sign_in_args.h"
#include "src/desktop_oidc/sign_in_args.h"
#include "src/governed/batch/selection.h"
#include "src/governed/batch_broker/selection.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/selection.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/governed/proofs/selection.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/selection.h"
#include "src/lib/command_table.h"
#include "src/records/workspace_scope.h"
#include "src/service_connections/records.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/recording/capture_args.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/command_args.h"
#include "src/terminal/session/commands.h"
#include "src/terminal/session/control_args.h"
#include "src/terminal/session/remote_args.h"
#include "src/terminal_audit.h"
#include "src/terminal_audit/stream.h"
#include "src/terminal_command_audit/sync.h"
#include "src/terminal_distribution/commands.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_proposal/selection.h"

namespace tessaline::lib::command_rows {

namespace commands = terminal::commands;
namespace runbook = terminal_runbook;
using desktop_api::DesktopApiClient;
using terminal::session::SessionReference;

// Declares each application command as a compile-time row: its name, which shell parameters it
// gets, its parameters in reading order, and the sentence sent to a window other than the main
// one. Rows are assembled from the shared pieces in state, arg and window_sentence, so a change to
// one of those reaches every row that uses it. The tuple at the end gathers the rows in
// declaration order; a new row must be added there too, or code that walks the tuple misses it.
// Nothing here runs a command or holds mutable state.
constexpr ShellParams kNone = ShellParams::kNone;
constexpr ShellParams kWindow = ShellParams::kWindow;
constexpr ShellParams kAppAndWindow = ShellParams::kAppAndWindow;

// The managed states a row may name.
namespace state {
// A managed state is declared by kind and type name and has no argument key, unlike the entries in
// arg. It shares its short name with arg::client, which is a record read from the arguments, so
// the namespace prefix decides which of the two a row gets.
constexpr auto client = managed<DesktopApiClient>(ParamKind::kClient, "DesktopApiClient");
constexpr auto audit_host = managed<terminal_audit::AuditHost>(ParamKind::kAudit, "AuditHost");
// Two different classes are both called Broker, so the label keeps its namespace here and in
// batch_broker. Shortened to "Broker", the two would look alike wherever the label is shown,
// though their kinds and types differ.
constexpr auto command_broker = managed<terminal_command_broker::Broker>(
    ParamKind::kCommandBroker, "terminal_command_broker::Broker");
constexpr auto batch_broker = managed<terminal_batch_broker::Broker>(
    ParamKind::kBatchBroker, "terminal_batch_broker::Broker");

}  // namespace state

// The arguments most rows share.
namespace arg {
// Sharing these constants keeps the key and reader identical across rows: renaming the key here
// renames it for every command that takes an origin, and callers must then send the new key.
constexpr auto origin = text("origin");
// value_record and owned name their reader function as a template argument, while record names
// only the type to produce. The last string is a hand-written label, which the compiler does not
// check against the type, so change both together.
constexpr auto client = value_record<&desktop_api::read_client>("client", "Client");
constexpr auto scope = record<policy::Scope>("scope", "Scope");
constexpr auto reference = record<SessionReference>("reference", "SessionReference");
constexpr auto stream = record<terminal_audit::Stream>("stream", "Stream");
constexpr auto device_id = text("deviceId");
constexpr auto session_id = text("sessionId");
// Several parameters in this file use the key "selection" with different record types. The key
// alone therefore does not say what shape is expected; the command does. Pick the constant by type
// when adding a row.
constexpr auto history_selection =
    record<terminal_runbook::HistorySelection>("selection", "HistorySelection");
// Used by the execute, status and control rows of a batch. terminal_batch_prepare also reads
// "selection", but as terminal_batch::Selection, so this constant cannot stand in for it.
constexpr auto batch_review =
    record<terminal_batch_broker::Selection>("selection", "terminal_batch_broker::Selection");
// Shared by the two prepare rows that take a device and a session. terminal_runbook_execute reads
// the same key as terminal_runbook_broker::Selection and so spells out its own record.
constexpr auto runbook_selection =
    record<terminal_runbook::Selection>("selection", "terminal_runbook::Selection");
constexpr auto provider_id = text("providerId");
constexpr auto model_id = text("modelId");
constexpr auto capability = text("capability");
constexpr auto recording_id = text("recordingId");
// A function rather than a constant because the key varies while the reader and label stay fixed.
// For example, event_counter("limit") gives a required parameter read from "limit" by read_u64_arg
// and labelled "u64".
constexpr auto event_counter = [](std::string_view key) {
  return owned<&terminal::command_args::read_u64_arg>(key, "u64");
};

}  // namespace arg

// What the bodies still to land answer a window other than "main"; each
// sentence moves to its owner with the body.
namespace window_sentence {
// These strings are the reply a caller sees, so their wording is part of the command's behaviour.
// This one and kSourceDownload say "main app window" where others say "main window"; merging them
// would change a reply.
constexpr std::string_view kPlanExport = "Plan export requires the main app window.";
constexpr std::string_view kProcedureExport = "Procedure export requires the main window.";
constexpr std::string_view kProposal = "Proposal preparation requires the main window.";
constexpr std::string_view kCommandExecute = "Command execution requires the main window.";
// Unlike its neighbours, this reply does not mention the window, so a caller who gets it from
// terminal_command_cancel is not told that the window was the reason.
constexpr std::string_view kCommandCancel = "Invalid command cancellation.";
constexpr std::string_view kCommandHistory = "Command history requires the main window.";
constexpr std::string_view kBatchPrepare = "Batch preparation requires the main window.";
// One sentence for three rows: execute, status and control. A status request from another window
// is therefore also answered with the text about batch execution.
constexpr std::string_view kBatch = "Batch execution requires the main window.";
constexpr std::string_view kProviderStatus = "Provider status requires the main window.";
constexpr std::string_view kProviderCredential = "Provider credentials require the main window.";
constexpr std::string_view kModelInspection = "Model inspection requires the main window.";
constexpr std::string_view kSourceDownload = "Source download requires the main app window.";

}  // namespace window_sentence

// Rows are inline so that all files including this header share one object per row. The exportId
// key matches the one save_procedure_export reads, which is how a cancellation can name an export.
inline constexpr auto cancel_procedure_export =
    command("cancel_procedure_export", kWindow, text("exportId"))
        .main_window(window_sentence::kProcedureExport);
inline constexpr auto save_plan_export =
    command("save_plan_export", kAppAndWindow, text("fileName"), bytes("bytes"))
        .main_window(window_sentence::kPlanExport);
// Same start as save_plan_export, with exportId read last. The identifier is required here, so a
// caller must choose one even if it never intends to cancel.
inline constexpr auto save_procedure_export =
    command("save_procedure_export", kAppAndWindow, text("fileName"), bytes("bytes"),
            text("exportId"))
        .main_window(window_sentence::kProcedureExport);
// The three trailing parameters are optional and independent in this row: it cannot express that
// one needs another, so any such rule belongs to the body. requestId is optional here but required
// by terminal_audit_cancel.
inline constexpr auto terminal_audit_verify =
    command("terminal_audit_verify", kAppAndWindow, state::client, state::audit_host, arg::origin,
            arg::scope, arg::stream, optional_text("importedExport"), optional_bool("archiveMode"),
            optional_text("requestId"))
        .main_window(terminal_audit::kVerifyRequestInvalid);
// Takes the audit host but no client, origin or scope: the request is identified by requestId
// alone. It also asks the shell for the window only, where verify and recover ask for the app as
// well.
inline constexpr auto terminal_audit_cancel =
    command("terminal_audit_cancel", kWindow, state::audit_host, text("requestId"))
        .main_window(terminal_audit::kCancelWindowInvalid);
inline constexpr auto terminal_audit_recover =
    command("terminal_audit_recover", kAppAndWindow, state::client, state::audit_host, arg::origin,
            arg::scope, arg::stream, optional_text("reviewToken"))
        .main_window(terminal_audit::kRecoverRequestInvalid);
inline constexpr auto terminal_start =
    command("terminal_start", kAppAndWindow, state::client, arg::reference,
            record<terminal::Dimensions>("size", "Dimensions"), optional_text("remoteId"))
        .main_window(commands::kNeedsMainWindow);
// readOnly and output have dedicated readers instead of the general bool and text forms, so what
// counts as valid input for them is decided in command_args, not by this row.
inline constexpr auto terminal_attach =
    command("terminal_attach", kAppAndWindow, state::client, arg::reference,
            owned<&terminal::command_args::read_read_only_arg>("readOnly", "bool"),
            owned<&terminal::command_args::read_output_channel_arg>("output", "Channel"))
        .main_window(commands::kNeedsMainWindow);
// The limit may be left out: its reader handles absence itself, and the label says so by hand.
// terminal_recording_events has a parameter with the same key, but there it is a required u64.
inline constexpr auto terminal_host =
    command("terminal_host", kAppAndWindow, state::client, arg::origin, arg::scope,
            owned<&terminal::command_args::read_session_limit_arg>("limit", "optional u64"))
        .main_window(commands::kNeedsMainWindow);
// Needs an attachmentId besides the session reference, as terminal_capture does. The recording
// rows below take the reference without an attachment.
inline constexpr auto terminal_control =
    command("terminal_control", kAppAndWindow, state::client, arg::reference, text("attachmentId"),
            record<terminal::Control>("control", "Control"))
        .main_window(commands::kNeedsMainWindow);
// One command covers several operations, chosen by text. Both profile and id are optional because
// the row cannot tie them to an operation; the body has to decide which one a given operation
// needs. The window rule is likewise recorded here but checked by the body.
inline constexpr auto terminal_remote_profiles =
    command("terminal_remote_profiles", kAppAndWindow, state::client, arg::origin, arg::scope,
            text("operation"),
            optional_record<terminal::remote::Profile>("profile", "optional Profile"),
            optional_text("id"))
        .main_window_checked_by_body(service_connections::kNeedsMainWindow);
inline constexpr auto terminal_capture =
    command("terminal_capture", kAppAndWindow, state::client, arg::reference, text("attachmentId"),
            record<terminal::CaptureAction>("action", "CaptureAction"))
        .main_window(commands::kNeedsMainWindow);
inline constexpr auto terminal_recordings =
    command("terminal_recordings", kAppAndWindow, state::client, arg::reference)
        .main_window(commands::kNeedsMainWindow);
// Both counters are required. The keys are distinct from the snapshot row's "eventIndex": here the
// caller passes "afterEventIndex" and "limit", there a single index.
inline constexpr auto terminal_recording_events =
    command("terminal_recording_events", kAppAndWindow, state::client, arg::reference,
            arg::recording_id, arg::event_counter("afterEventIndex"), arg::event_counter("limit"))
        .main_window(commands::kNeedsMainWindow);
inline constexpr auto terminal_recording_snapshot =
    command("terminal_recording_snapshot", kAppAndWindow, state::client, arg::reference,
            arg::recording_id, arg::event_counter("eventIndex"))
        .main_window(commands::kNeedsMainWindow);
inline constexpr auto terminal_recording_search =
    command("terminal_recording_search", kAppAndWindow, state::client, arg::reference,
            arg::recording_id, text("query"))
        .main_window(commands::kNeedsMainWindow);
// The passphrase is declared with secret_text, the one use of that form among the rows. Declaring
// it with text would make it indistinguishable from ordinary arguments such as the recording id.
inline constexpr auto terminal_recording_export =
    command("terminal_recording_export", kAppAndWindow, state::client, arg::reference,
            arg::recording_id, secret_text("passphrase"))
        .main_window(commands::kNeedsMainWindow);
inline constexpr auto terminal_recording_storage =
    command("terminal_recording_storage", kAppAndWindow, state::client, arg::reference,
            record<terminal::StorageAction>("action", "StorageAction"))
        .main_window(commands::kNeedsMainWindow);
// This row and the two sign-in rows request no shell parameters and carry no window rule; every
// other row has one. Adding a rule here would also mean changing kNone, as each row with a rule
// asks for at least the window.
inline constexpr auto desktop_api_request =
    command("desktop_api_request", kNone, state::client,
            value_record<&desktop_api::read_desktop_api_request>("request", "DesktopApiRequest"));
// The label is the same as in the Google row, while the type argument differs and selects what is
// read. Go by the type, not the label, when changing either row.
inline constexpr auto desktop_organization_sign_in =
    command("desktop_organization_sign_in", kNone, state::client,
            record<desktop_oidc::Action>("action", "sign_in::Action"));
inline constexpr auto desktop_google_sign_in =
    command("desktop_google_sign_in", kNone, state::client,
            record<desktop_google::Action>("action", "sign_in::Action"));
inline constexpr auto terminal_enroll_device =
    command("terminal_enroll_device", kAppAndWindow, state::client, arg::origin, arg::scope)
        .main_window(terminal_identity::kNeedsMainWindow);
inline constexpr auto terminal_register_session =
    command("terminal_register_session", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::device_id)
        .main_window(terminal_identity::kNeedsMainWindow);
inline constexpr auto terminal_policy_sync =
    command("terminal_policy_sync", kAppAndWindow, state::client, arg::origin, arg::scope)
        .main_window(terminal_distribution::kNeedsMainWindow);
inline constexpr auto terminal_proposal_prepare =
    command("terminal_proposal_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::device_id, arg::session_id,
            record<terminal_proposal::Selection>("selection", "terminal_proposal::Selection"))
        .main_window(window_sentence::kProposal);
// Takes the command broker as well as the client. The cancel row takes the same broker and names
// its target by operationId, whereas the history row manages without the broker.
inline constexpr auto terminal_command_execute =
    command("terminal_command_execute", kAppAndWindow, state::client, state::command_broker,
            arg::origin, arg::scope,
            record<terminal_command_broker::Selection>("selection",
                                                       "terminal_command_broker::Selection"))
        .main_window(window_sentence::kCommandExecute);
inline constexpr auto terminal_command_cancel =
    command("terminal_command_cancel", kAppAndWindow, state::client, state::command_broker,
            arg::origin, arg::scope, text("operationId"))
        .main_window(window_sentence::kCommandCancel);
inline constexpr auto terminal_command_history =
    command("terminal_command_history", kAppAndWindow, state::client, arg::origin, arg::scope)
        .main_window(window_sentence::kCommandHistory);
// The refusal sentence comes from the audit module and not from window_sentence. afterGrantId is
// optional, so a caller with no earlier grant to name can leave it out.
inline constexpr auto terminal_command_sync_audit =
    command("terminal_command_sync_audit", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::device_id, optional_text("afterGrantId"))
        .main_window(terminal_command_audit::kInvalidDeviceAuditDelivery);
inline constexpr auto terminal_batch_prepare =
    command("terminal_batch_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::device_id,
            record<terminal_batch::Selection>("selection", "terminal_batch::Selection"))
        .main_window(window_sentence::kBatchPrepare);
// The only batch row that takes both brokers; status and control take just the batch broker. The
// order matters, since parameters are read in the order listed: client, batch broker, command
// broker, then the arguments.
inline constexpr auto terminal_batch_execute =
    command("terminal_batch_execute", kAppAndWindow, state::client, state::batch_broker,
            state::command_broker, arg::origin, arg::scope, arg::batch_review)
        .main_window(window_sentence::kBatch);
inline constexpr auto terminal_batch_status =
    command("terminal_batch_status", kAppAndWindow, state::client, state::batch_broker, arg::origin,
            arg::scope, arg::batch_review)
        .main_window(window_sentence::kBatch);
inline constexpr auto terminal_batch_control =
    command("terminal_batch_control", kAppAndWindow, state::client, state::batch_broker,
            arg::origin, arg::scope, arg::batch_review,
            record<terminal_batch_broker::Control>("control", "terminal_batch_broker::Control"))
        .main_window(window_sentence::kBatch);
inline constexpr auto terminal_runbook_prepare =
    command("terminal_runbook_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::device_id, arg::session_id, arg::runbook_selection)
        .main_window(runbook::kRunbookSourceRefusal);
// Repeats the parameters of terminal_runbook_prepare in the same order and appends the
// compensation record under its own key, so "selection" keeps one meaning across both commands.
inline constexpr auto terminal_runbook_compensation_prepare =
    command("terminal_runbook_compensation_prepare", kAppAndWindow, state::client, arg::origin,
            arg::scope, arg::device_id, arg::session_id, arg::runbook_selection,
            record<runbook::CompensationSelection>("compensation", "CompensationSelection"))
        .main_window(runbook::kRunbookSourceRefusal);
inline constexpr auto terminal_runbook_grant_prepare =
    command("terminal_runbook_grant_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::device_id, record<runbook::GrantSelection>("selection", "GrantSelection"))
        .main_window(runbook::kRefreshRunbookAuthority);
inline constexpr auto terminal_runbook_execute =
    command("terminal_runbook_execute", kAppAndWindow, state::client, state::command_broker,
            arg::origin, arg::scope,
            record<terminal_runbook_broker::Selection>("selection",
                                                       "terminal_runbook_broker::Selection"))
        .main_window(runbook::kSavedRunbookAuthorization);
// Lists the same parameters as terminal_command_cancel, but requests only the window from the
// shell and refuses with the runbook sentence. The two rows are not interchangeable.
inline constexpr auto terminal_runbook_cancel =
    command("terminal_runbook_cancel", kWindow, state::client, state::command_broker, arg::origin,
            arg::scope, text("operationId"))
        .main_window(runbook::kSavedRunbookAuthorization);
inline constexpr auto terminal_runbook_history =
    command("terminal_runbook_history", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::history_selection)
        .main_window(runbook::kSavedRunbookAuthorization);
// Takes the command broker in addition to what terminal_runbook_history takes; otherwise both read
// the same history selection.
inline constexpr auto terminal_runbook_sync_audit =
    command("terminal_runbook_sync_audit", kAppAndWindow, state::client, state::command_broker,
            arg::origin, arg::scope, arg::history_selection)
        .main_window(runbook::kSavedRunbookAuthorization);
inline constexpr auto terminal_runbook_process_reconcile_review =
    command("terminal_runbook_process_reconcile_review", kAppAndWindow, state::client, arg::origin,
            arg::scope, arg::history_selection)
        .main_window(runbook::kSavedRunbookAuthorization);
// The review row reads a HistorySelection, while the commit reads its own CommitSelection from the
// same key. Sending the review's argument unchanged therefore does not match what this row
// declares.
inline constexpr auto terminal_runbook_process_reconcile_commit =
    command("terminal_runbook_process_reconcile_commit", kAppAndWindow, state::client, arg::origin,
            arg::scope, record<runbook::CommitSelection>("selection", "CommitSelection"))
        .main_window(runbook::kSavedRunbookAuthorization);
inline constexpr auto terminal_runbook_audit_reconcile_review =
    command("terminal_runbook_audit_reconcile_review", kAppAndWindow, state::client, arg::origin,
            arg::scope, arg::history_selection)
        .main_window(runbook::kSavedRunbookAuthorization);
// Parallel to the process commit above but with AckCommitSelection, so the two commits stay
// distinct types even though keys and refusal sentence agree.
inline constexpr auto terminal_runbook_audit_reconcile_commit =
    command("terminal_runbook_audit_reconcile_commit", kAppAndWindow, state::client, arg::origin,
            arg::scope, record<runbook::AckCommitSelection>("selection", "AckCommitSelection"))
        .main_window(runbook::kSavedRunbookAuthorization);
inline constexpr auto terminal_runbook_audit_reconcile_check =
    command("terminal_runbook_audit_reconcile_check", kAppAndWindow, state::client, arg::origin,
            arg::scope, arg::history_selection)
        .main_window(runbook::kSavedRunbookAuthorization);
// Window checking is left to the body, as in terminal_remote_profiles and
// desktop_service_connection. Switching to main_window would move the check out of the body, so
// the two have to change together.
inline constexpr auto terminal_context =
    command("terminal_context", kAppAndWindow, state::client, arg::reference,
            value_record<&terminal::ipc::read_context_action_tag>("action", "ContextAction"))
        .main_window_checked_by_body(commands::kNeedsMainWindow);
inline constexpr auto terminal_provider_status =
    command("terminal_provider_status", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::provider_id, arg::model_id, arg::capability)
        .main_window(window_sentence::kProviderStatus);
// registryGeneration is untyped: the row promises nothing about its form, and whoever receives it
// must check it before use. It is read ahead of operation; terminal_provider_status has neither.
inline constexpr auto terminal_provider_credential =
    command("terminal_provider_credential", kAppAndWindow, state::client, arg::origin, arg::scope,
            arg::provider_id, arg::model_id, arg::capability, untyped("registryGeneration"),
            text("operation"))
        .main_window(window_sentence::kProviderCredential);
inline constexpr auto terminal_provider_inspect =
    command("terminal_provider_inspect", kWindow, state::client, arg::origin, arg::scope,
            arg::provider_id, arg::model_id, arg::capability, untyped("registryGeneration"))
        .main_window(window_sentence::kModelInspection);
// The payload is optional for every operation as far as the row goes, so an operation that needs
// one must have its absence handled by the body.
inline constexpr auto desktop_service_connection =
    command("desktop_service_connection", kAppAndWindow, state::client, arg::origin,
            record<service_connections::Configuration>("configuration", "Configuration"),
            text("operation"),
            optional_record<service_connections::Mutation>("payload", "optional Mutation"))
        .main_window_checked_by_body(service_connections::kNeedsMainWindow);
// Takes both clients: state::client is the managed API client, arg::client the record read from
// the "client" key. Dropping a prefix or swapping them changes which one is meant.
inline constexpr auto desktop_client_status =
    command("desktop_client_status", kWindow, state::client, arg::origin, arg::client,
            optional_text("profile"))
        .main_window(service_connections::kNeedsMainWindow);
inline constexpr auto desktop_client_open =
    command("desktop_client_open", kAppAndWindow, state::client, arg::origin, arg::client,
            text("action"), optional_text("profile"))
        .main_window(service_connections::kNeedsMainWindow);
inline constexpr auto desktop_secure_network =
    command("desktop_secure_network", kWindow, state::client, arg::origin)
        .main_window(service_connections::kNeedsMainWindow);
inline constexpr auto desktop_secure_network_open =
    command("desktop_secure_network_open", kWindow, state::client, arg::origin)
        .main_window(service_connections::kNeedsMainWindow);
// The client is listed last here, while in the other rows that use it the client comes first.
// Since list order is reading order, the two identifiers are read before it; moving it changes
// that order.
inline constexpr auto save_project_source =
    command("save_project_source", kAppAndWindow, text("projectId"), text("uploadId"),
            state::client)
        .main_window(window_sentence::kSourceDownload);

// Every row, in the order of the command list.
inline constexpr auto all = std::tuple{
    cancel_procedure_export,
    save_plan_export,
    save_procedure_export,
    terminal_audit_verify,
    terminal_audit_cancel,
    terminal_audit_recover,
    terminal_start,
    terminal_attach,
    terminal_host,
    terminal_control,
    terminal_remote_profiles,
    terminal_capture,
    terminal_recordings,
    terminal_recording_events,
    terminal_recording_snapshot,
    terminal_recording_search,
    terminal_recording_export,
    terminal_recording_storage,
    desktop_api_request,
    desktop_organization_sign_in,
    desktop_google_sign_in,
    terminal_enroll_device,
    terminal_register_session,
    terminal_policy_sync,
    terminal_proposal_prepare,
    terminal_command_execute,
    terminal_command_cancel,
    terminal_command_history,
    terminal_command_sync_audit,
    terminal_batch_prepare,
    terminal_batch_execute,
    terminal_batch_status,
    terminal_batch_control,
    terminal_runbook_prepare,
    terminal_runbook_compensation_prepare,
    terminal_runbook_grant_prepare,
    terminal_runbook_execute,
    terminal_runbook_cancel,
    terminal_runbook_history,
    terminal_runbook_sync_audit,
    terminal_runbook_process_reconcile_review,
    terminal_runbook_process_reconcile_commit,
    terminal_runbook_audit_reconcile_review,
    terminal_runbook_audit_reconcile_commit,
    terminal_runbook_audit_reconcile_check,
    terminal_context,
    terminal_provider_status,
    terminal_provider_credential,
    terminal_provider_inspect,
    desktop_service_connection,
    desktop_client_status,
    desktop_client_open,
    desktop_secure_network,
    desktop_secure_network_open,
    save_project_source,
};

}  // namespace tessaline::lib::command_rows
