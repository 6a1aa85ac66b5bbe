#include "terminal-policy/src/records/policy_documents.h"

#include "terminal-policy/src/records/object_writer.h"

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
  return ObjectWriter(7)
      .add("kind", manifest.kind)
      .add("scope", serialize_scope(manifest.scope))
      .add("version", manifest.version)
      .add("issued_at", manifest.issued_at)
      .add("activates_at", manifest.activates_at)
      .add("expires_at", manifest.expires_at)
      .add("keys", text_map_json(manifest.keys))
      .take();
}

Json serialize_policy_bundle_value(const Bundle& bundle) {
  return ObjectWriter(12)
      .add("kind", bundle.kind)
      .add("scope", serialize_scope(bundle.scope))
      .add("revision", bundle.revision)
      .add("publication_id", bundle.publication_id)
      .add("candidate_digest", bundle.candidate_digest)
      .add("evaluator", bundle.evaluator)
      .add("schema", bundle.schema)
      .add("normalization_version", bundle.normalization_version)
      .add("policy_source", bundle.policy_source)
      .add("issued_at", bundle.issued_at)
      .add("activates_at", bundle.activates_at)
      .add("expires_at", bundle.expires_at)
      .take();
}

Json serialize_policy_sync_value(const Sync& sync) {
  return ObjectWriter(12)
      .add("kind", sync.kind)
      .add("scope", serialize_scope(sync.scope))
      .add("actor_id", sync.actor_id)
      .add("device_id", sync.device_id)
      .add("nonce", sync.nonce)
      .add("trust_version", sync.trust_version)
      .add("revision", sync.revision)
      .add("bundle_digest", optional_text_json(sync.bundle_digest))
      .add("device_status", sync.device_status)
      .add("policy_status", sync.policy_status)
      .add("issued_at", sync.issued_at)
      .add("expires_at", sync.expires_at)
      .take();
}

}  // namespace tessaline::policy
