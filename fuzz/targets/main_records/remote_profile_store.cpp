// The remote connection store: the credential-store secret that holds a
// workspace's saved profiles, read with every check the store applies, then
// written by the store's writer and read back.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/targets/main_records/families.h"
#include "platform/credential_store_memory.h"
#include "src/terminal/session/remote.h"

namespace tessaline::fuzz::main_records {

void read_remote_profile_store(const Parsed& input) {
  using namespace terminal::remote;
  check_record<Profile>(input);
  check_record<std::vector<Profile>>(input);
  // Made anew for each input, so no secret carries over from one run to the next. The entry is
  // opened on this store's address, so the store has to outlive it.
  platform::MemoryCredentialStore store;
  auto entry = open_remote_connection_store(&store, "com.example.fuzz", "https://api.example",
                                            "account-1", "tenant-1", "workspace-1");
  require(entry.has_value(), "the store entry is named");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.text.data());
  // The input's bytes become the secret unchanged, whether or not they are JSON, so the store's
  // own reading meets malformed text as well.
  const SecretBytes secret(bytes, bytes + input.text.size());
  require(store.write(entry->names, secret).has_value(), "the memory store takes the secret");
  auto profiles = read_remote_connections(*entry);
  // A refused secret is an ordinary end; the rules below bind only a list that was accepted.
  if (!profiles) return;
  for (const Profile& profile : *profiles)
    require(validate_remote_connection_input(profile).has_value(),
            "stored profiles keep the rules");
  // From here on a failure is an error: a list the store has read must also be one it can write.
  auto written = write_remote_profile_list(std::span<const Profile>(*profiles));
  require(written.has_value(), "a stored list writes back");
  const auto* written_bytes = reinterpret_cast<const std::uint8_t*>(written->data());
  const SecretBytes again_secret(written_bytes, written_bytes + written->size());
  // Written under the same names as the input, so the read below gets the writer's bytes, to be
  // compared with the profiles kept from the first read.
  require(store.write(entry->names, again_secret).has_value(), "the memory store takes the list");
  auto again = read_remote_connections(*entry);
  require(again && *again == *profiles, "written profile list reads back");
}

}  // namespace tessaline::fuzz::main_records
