#include "terminal-policy/src/records/policy_documents.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kTrustManifestFields = {
    field<&TrustManifest::kind>("kind"),
    field<&TrustManifest::scope>("scope"),
    field<&TrustManifest::version>("version"),
    field<&TrustManifest::issued_at>("issued_at"),
    field<&TrustManifest::activates_at>("activates_at"),
    field<&TrustManifest::expires_at>("expires_at"),
    field<&TrustManifest::keys>("keys"),
};
constexpr auto kTrustManifestNames = field_names(kTrustManifestFields);

constexpr std::array kBundleFields = {
    field<&Bundle::kind>("kind"),
    field<&Bundle::scope>("scope"),
    field<&Bundle::revision>("revision"),
    field<&Bundle::publication_id>("publication_id"),
    field<&Bundle::candidate_digest>("candidate_digest"),
    field<&Bundle::evaluator>("evaluator"),
    field<&Bundle::schema>("schema"),
    field<&Bundle::normalization_version>("normalization_version"),
    field<&Bundle::policy_source>("policy_source"),
    field<&Bundle::issued_at>("issued_at"),
    field<&Bundle::activates_at>("activates_at"),
    field<&Bundle::expires_at>("expires_at"),
};
constexpr auto kBundleNames = field_names(kBundleFields);

constexpr std::array kSyncFields = {
    field<&Sync::kind>("kind"),
    field<&Sync::scope>("scope"),
    field<&Sync::actor_id>("actor_id"),
    field<&Sync::device_id>("device_id"),
    field<&Sync::nonce>("nonce"),
    field<&Sync::trust_version>("trust_version"),
    field<&Sync::revision>("revision"),
    field<&Sync::bundle_digest>("bundle_digest", Presence::optional),
    field<&Sync::device_status>("device_status"),
    field<&Sync::policy_status>("policy_status"),
    field<&Sync::issued_at>("issued_at"),
    field<&Sync::expires_at>("expires_at"),
};
constexpr auto kSyncNames = field_names(kSyncFields);

}  // namespace

Result<void> read_value(PayloadReader& in, TrustManifest& out) {
  return read_record(in, out, kTrustManifestFields, kTrustManifestNames, "TrustManifest");
}

Result<void> read_value(PayloadReader& in, Bundle& out) {
  return read_record(in, out, kBundleFields, kBundleNames, "Bundle");
}

Result<void> read_value(PayloadReader& in, Sync& out) {
  return read_record(in, out, kSyncFields, kSyncNames, "Sync");
}

Result<std::size_t> match_trust_manifest_field(std::string_view name) {
  return match_field(name, kTrustManifestNames, "TrustManifest");
}

Result<std::size_t> match_policy_bundle_field(std::string_view name) {
  return match_field(name, kBundleNames, "Bundle");
}

Result<std::size_t> match_policy_sync_field(std::string_view name) {
  return match_field(name, kSyncNames, "Sync");
}

Json serialize_trust_manifest_value(const TrustManifest& manifest) {
  return write_record(manifest, kTrustManifestFields);
}

Json serialize_policy_bundle_value(const Bundle& bundle) {
  return write_record(bundle, kBundleFields);
}

Json serialize_policy_sync_value(const Sync& sync) {
  return write_record(sync, kSyncFields);
}

}  // namespace tessaline::policy
