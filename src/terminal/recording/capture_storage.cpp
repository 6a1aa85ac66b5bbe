#include "src/terminal/recording/capture_storage.h"

#include <openssl/crypto.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "common/base64.h"
#include "common/canonical_text.h"
#include "common/crypto.h"
#include "common/thread_check.h"
#include "common/uuid.h"
#include "src/records/map_codec.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_store.h"

namespace tessaline::records {

// The index entries: an object keyed by recording id. A repeated id is
// refused rather than letting the later entry win, and the map is bounded
// one past the entry limit while it is read, so that the open reports the
// limit with its own sentence and a crafted index cannot make the map
// itself large.
struct RecordingIndexRules : LastKeyWins {
  static constexpr std::string_view duplicate_key = "duplicate recording id";
  static constexpr std::size_t max_entries = terminal::capture_storage::kMaxEntries + 1;
  static constexpr std::string_view too_many = "too many entries";
};

template <>
struct Codec<terminal::capture_storage::MetadataMap>
    : MapCodec<terminal::capture_storage::Metadata, RecordingIndexRules> {};

}  // namespace tessaline::records

namespace tessaline::terminal::capture_storage {

constexpr auto describe_record(records::RecordTag<State>) {
  using records::field;
  return records::record<State>("State", field("version", &State::version),
                                field("scope", &State::scope), field("policy", &State::policy),
                                field("records", &State::records));
}

constexpr auto describe_record(records::RecordTag<Envelope>) {
  using records::field;
  return records::record<Envelope>("Envelope", field("version", &Envelope::version),
                                   field("nonce", &Envelope::nonce),
                                   field("ciphertext", &Envelope::ciphertext));
}

namespace {

namespace fs = std::filesystem;
using capture_records::WrapBinding;

// 25 bytes: names the store and its format, ends with a colon; the scope
// text follows directly.
constexpr std::string_view kAssociatedLabel = "tessaline.rec-storage.v1:";
static_assert(kAssociatedLabel.size() == 25);

constexpr std::string_view kBusy =
    "Recording storage is busy; capture is incomplete. Try again after the other operation "
    "finishes.";

bool is_hex_text(std::string_view text) {
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

std::string associated_data(std::string_view scope) {
  std::string out(kAssociatedLabel);
  out.append(scope);
  return out;
}

void wipe(std::string& text) {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// The wipe of a buffer on every path out of a scope.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

// ".<uuid>.vmeta.tmp" with the UUID as commits write it.
bool is_leftover_temporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view id = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  const auto parsed = uuid::parse(id);
  return parsed && uuid::format(*parsed) == id;
}

// Removes what earlier commits left behind when their process died. Only
// called under the storage lock, so no other commit's temporary file can be
// among them; a file that cannot be listed or removed is left for the next
// commit.
void remove_leftover_temporaries(const StorageContext& context) {
  const platform::file_io::FileIo& files = *context.files;
  auto listing = files.list_directory(context.directory);
  if (!listing) return;
  std::vector<std::string> leftovers;
  for (auto next = listing->next(); next && *next; next = listing->next()) {
    if (is_leftover_temporary(**next)) leftovers.emplace_back(**next);
  }
  for (const std::string& name : leftovers) (void)files.remove_file(context.directory / name);
}

// Temporary created exclusively, written, flushed, renamed over the index,
// then the directory flushed so the rename itself survives a power cut.
Result<void> commit_recording_storage_file(const StorageContext& context, std::string_view bytes) {
  const platform::file_io::FileIo& files = *context.files;
  remove_leftover_temporaries(context);
  auto name = uuid::random_v4(*context.random);
  if (!name) return fail("Recording metadata randomness unavailable.");
  const fs::path temporary = context.directory / ("." + *name + std::string(kTemporarySuffix));
  auto file = files.create_exclusive(temporary, 0600);
  if (!file) return fail("Recording metadata write failed.");
  Result<void> outcome;
  if (!files.write_all(file->get(), bytes) || !files.sync_file(file->get())) {
    outcome = fail("Recording metadata write failed.");
  } else if (!files.replace_by_rename(temporary, context.directory / kIndexName)) {
    outcome = fail("Recording metadata commit failed.");
  }
  file->reset();
  if (!outcome) {
    (void)files.remove_file(temporary);
    return outcome;
  }
  // The index already holds the new content; the failure is still reported,
  // since the rename may not survive a crash.
  if (!files.sync_directory(context.directory)) return fail("Recording metadata commit failed.");
  return {};
}

// Opens a storage file whose path status was just read and was neither a
// directory nor a link: the open itself still refuses a link or anything
// but a regular file planted since.
Result<platform::file_io::ReadableFile> open_storage_file(const fs::path& path, bool create,
                                                          const platform::file_io::FileIo& files) {
  using platform::file_io::FileErrorKind;
  const auto refused = [](const platform::file_io::FileError& error) {
    if (error.kind == FileErrorKind::link || error.kind == FileErrorKind::not_regular)
      return fail("Recording storage file type invalid.");
    return fail("Recording storage file unavailable.");
  };
  if (create) {
    auto file = files.open_or_create_regular(path, 0600);
    if (!file) return refused(file.error());
    return platform::file_io::ReadableFile(std::move(*file), 0, files);
  }
  auto file = files.open_regular_for_read(path, UINT64_MAX);
  if (!file) return refused(file.error());
  return std::move(*file);
}

// The index as its file holds it; nothing when there is no index yet.
// Every writer's append opens the index, so this is one status, one open
// and, as a rule, one read into a buffer sized once.
Result<std::optional<std::string>> read_index_file(const StorageContext& context,
                                                   const fs::path& path) {
  using platform::file_io::PathKind;
  auto status = context.files->status(path);
  if (!status) return fail("Recording storage metadata unavailable.");
  if (status->kind == PathKind::absent) return std::nullopt;
  if (status->kind != PathKind::regular || status->size > kIndexFileLimit)
    return fail("Recording storage metadata invalid.");
  // The status just read is the one the storage file check would read
  // again: it already refused a directory or a link at the path.
  platform::file_io::ReadableFile file = TRY(open_storage_file(path, false, *context.files));
  // Sized from the opened file's own status, one byte over, so that a file
  // longer than it said shows as a full buffer; grown up to the limit then.
  const std::uint64_t opened_size = std::min<std::uint64_t>(file.size(), kIndexFileLimit);
  std::string bytes(static_cast<std::size_t>(opened_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > kIndexFileLimit) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kIndexFileLimit + 1));
    }
    const std::size_t asked = bytes.size() - filled;
    auto count = file.read_some({reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, asked});
    if (!count) return fail("Recording storage metadata unavailable.");
    if (*count == 0) break;
    filled += *count;
    // A commit replaces the index by a rename and never writes into it, so
    // the file holds what its open saw: a read that stops short of the
    // buffer once that much is in has met the end, and asking once more
    // for the end would cost every event a second read.
    if (filled >= opened_size && *count < asked) break;
  }
  if (filled > kIndexFileLimit) return fail("Recording storage metadata exceeds limit.");
  bytes.resize(filled);
  return bytes;
}

// The envelope's texts decoded: the ciphertext straight into the buffer it
// is decrypted in, which wipes itself on every path, so the index is never
// copied on its way to the plaintext.
struct DecodedEnvelope {
  std::uint8_t version = 0;
  std::vector<std::uint8_t> nonce;
  SecretBytes sealed;
};

bool decode_ciphertext(std::string_view text, SecretBytes& sealed) {
  const std::optional<std::size_t> size = base64_decoded_length(text);
  if (!size) return false;
  sealed.resize(*size);
  return base64_decode_to(text, sealed);
}

// The envelope exactly as a commit writes it, its two texts found between
// the fixed member names without reading the file as JSON: a character
// scan of the whole ciphertext, the index's bulk, would cost every event as
// much as its decoding. Nothing unless both texts decode, and then they are
// what the record reader would have read (base64 holds no quote, escape or
// control character); anything else is for the record reader.
std::optional<DecodedEnvelope> decode_written_envelope(std::string_view file) {
  constexpr std::string_view kHead = R"({"version":1,"nonce":")";
  constexpr std::string_view kMiddle = R"(","ciphertext":")";
  constexpr std::string_view kTail = R"("})";
  if (file.size() < kHead.size() + kMiddle.size() + kTail.size() || !file.starts_with(kHead) ||
      !file.ends_with(kTail))
    return std::nullopt;
  const std::string_view inner =
      file.substr(kHead.size(), file.size() - kHead.size() - kTail.size());
  const std::size_t middle = inner.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  auto nonce = base64_decode(inner.substr(0, middle));
  if (!nonce) return std::nullopt;
  DecodedEnvelope out{1, std::move(*nonce), {}};
  if (!decode_ciphertext(inner.substr(middle + kMiddle.size()), out.sealed)) return std::nullopt;
  return out;
}

Result<DecodedEnvelope> decode_envelope(std::string_view file) {
  if (auto written = decode_written_envelope(file)) {
    if (written->nonce.size() != crypto::kAesGcmNonceBytes)
      return fail("Recording storage nonce invalid.");
    return std::move(*written);
  }
  auto read = read_envelope(file);
  if (!read) return fail("Recording storage metadata invalid.");
  auto nonce = base64_decode(read->nonce);
  if (!nonce) return fail("Recording storage metadata invalid.");
  if (nonce->size() != crypto::kAesGcmNonceBytes) return fail("Recording storage nonce invalid.");
  DecodedEnvelope out{read->version, std::move(*nonce), {}};
  if (!decode_ciphertext(read->ciphertext, out.sealed))
    return fail("Recording storage metadata invalid.");
  return out;
}

// The index's plaintext once its envelope is decoded and authenticated.
Result<SecretBytes> open_index_plaintext(const StorageContext& context, std::string_view file) {
  DecodedEnvelope envelope = TRY(decode_envelope(file));
  SecretBytes& plain = envelope.sealed;
  if (envelope.version != 1 || plain.size() > kCiphertextLimit)
    return fail("Recording storage metadata version or size invalid.");
  auto key = crypto::AesGcmKey::make(context.key);
  if (!key) return fail("Recording storage key unavailable.");
  if (plain.size() < crypto::kAesGcmTagBytes)
    return fail("Recording storage metadata authentication failed.");
  const std::size_t text_size = plain.size() - crypto::kAesGcmTagBytes;
  crypto::AesGcmNonce nonce_bytes{};
  std::copy(envelope.nonce.begin(), envelope.nonce.end(), nonce_bytes.begin());
  const std::string associated = associated_data(context.scope);
  const std::span<const std::uint8_t, crypto::kAesGcmTagBytes> tag(plain.data() + text_size,
                                                                   crypto::kAesGcmTagBytes);
  if (!key->open_in_place(
          nonce_bytes,
          {reinterpret_cast<const std::uint8_t*>(associated.data()), associated.size()},
          {plain.data(), text_size}, tag))
    return fail("Recording storage metadata authentication failed.");
  plain.resize(text_size);
  return std::move(plain);
}

std::string_view text_of(const SecretBytes& plain) {
  return {reinterpret_cast<const char*>(plain.data()), plain.size()};
}

// The checks of an opened index's plaintext, in the order their failures
// are reported.
Result<State> checked_state(const StorageContext& context, std::string_view plain) {
  auto state = read_state(plain);
  if (!state) return fail("Recording storage metadata invalid.");
  if (state->version != 1 || state->scope != context.scope || state->records.size() > kMaxEntries)
    return fail("Recording storage metadata scope or limit invalid.");
  if (!check_storage_policy_limits(state->policy))
    return fail("Recording storage policy is outside supported limits.");
  for (const auto& [id, entry] : state->records) {
    if (!uuid::is_uuid(id)) return fail("Recording storage identity invalid.");
    if (!uuid::is_uuid(entry.session_id)) return fail("Recording storage session invalid.");
  }
  return std::move(*state);
}

Result<State> open_index(const StorageContext& context, std::string_view file) {
  const SecretBytes plain = TRY(open_index_plaintext(context, file));
  return checked_state(context, text_of(plain));
}

Result<void> check_account(const AccountGeneration& account, std::uint64_t expected) {
  if (account() != expected) return fail("Terminal account session changed during cleanup.");
  return {};
}

Result<std::uint64_t> sum_sizes(const std::vector<RecordingFileItem>& files) {
  std::uint64_t sum = 0;
  for (const RecordingFileItem& file : files) {
    if (sum > UINT64_MAX - file.size) return fail("Recording storage byte count invalid.");
    sum += file.size;
  }
  return sum;
}

Json entry_json(const Metadata& entry) {
  return records::write_json(entry);
}

// Where the run of printable ASCII other than the quote and the backslash
// that starts at `at` ends: at the quote that closes a plain string, or at
// the byte that makes the string something else. Sixteen bytes a step
// where SSE2 is there, since the ids of every entry are scanned on every
// recorded event.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x20);
  const __m128i above_tilde = _mm_set1_epi8(0x7e);
  while (at + 16 <= text.size()) {
    // Signed bytes: everything from 0x80 up is below the space.
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(in, quote), _mm_cmpeq_epi8(in, backslash)),
        _mm_or_si128(_mm_cmplt_epi8(in, below_space), _mm_cmpgt_epi8(in, above_tilde)));
    if (const int found = _mm_movemask_epi8(stop); found != 0)
      return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    at += 16;
  }
#endif
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"' || c == '\\' || c < 0x20 || c > 0x7e) break;
    ++at;
  }
  return at;
}

// One entry of the index as write_state writes it; the texts point into
// the plaintext.
struct WrittenEntry {
  std::string_view id;
  std::string_view session_id;
  std::uint64_t created_ms = 0;
  bool hold = false;
  std::optional<std::uint64_t> deleted_ms;
};

// What the index holds besides its entries.
struct WrittenHead {
  std::uint8_t version = 0;
  std::string_view scope;
  StoragePolicy policy;
};

// The index plaintext exactly as write_state writes it, read back by its
// mirror: the fixed member names matched as text, the strings taken as they
// stand, each entry handed to the caller's sink in the order it was written.
// Every append reads the whole index, and for a thousand entries the general
// record reader's work per member would be most of an event's cost. It
// answers only for text the record reader would read the same way (strings
// of printable ASCII without escapes, plain decimal integers within their
// type, no blanks); for any other text, or when the sink refuses an entry,
// it answers nothing and the record reader decides, with its own verdict.
class WrittenStateReader {
 public:
  explicit WrittenStateReader(std::string_view text) : text_(text) {}

  // `sink` takes a WrittenEntry and answers false to give up.
  template <class Sink>
  std::optional<WrittenHead> read(Sink&& sink) {
    WrittenHead head;
    if (!literal(R"({"version":)") || !number(head.version) || !literal(R"(,"scope":)"))
      return std::nullopt;
    const std::optional<std::string_view> scope = plain_string();
    if (!scope || !literal(R"(,"policy":{"raw_retention_days":)") ||
        !number(head.policy.raw_retention_days) || !literal(R"(,"metadata_retention_days":)") ||
        !number(head.policy.metadata_retention_days) || !literal(R"(,"workspace_quota_bytes":)") ||
        !number(head.policy.workspace_quota_bytes) || !literal(R"(,"recording_quota_bytes":)") ||
        !number(head.policy.recording_quota_bytes) || !literal(R"(},"records":{)"))
      return std::nullopt;
    head.scope = *scope;
    if (!literal("}")) {
      do {
        const std::optional<WrittenEntry> next = entry();
        if (!next || !sink(*next)) return std::nullopt;
      } while (literal(","));
      if (!literal("}")) return std::nullopt;
    }
    if (!literal("}") || at_ != text_.size()) return std::nullopt;
    return head;
  }

 private:
  // The member names are literals: their length is known where they are
  // compared, so no comparison is a call.
  template <std::size_t N>
  bool literal(const char (&expected)[N]) {
    constexpr std::size_t size = N - 1;
    if (text_.size() - at_ < size || std::memcmp(text_.data() + at_, expected, size) != 0)
      return false;
    at_ += size;
    return true;
  }

  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    const std::size_t end = plain_run_end(text_, at_);
    if (end == text_.size() || text_[end] != '"') return std::nullopt;
    const std::string_view text = text_.substr(at_, end - at_);
    at_ = end + 1;
    return text;
  }

  // A JSON integer without sign, fraction or exponent: "0" or digits with
  // no leading zero; nothing when it does not fit T.
  template <class T>
  bool number(T& out) {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    out = static_cast<T>(value);
    return true;
  }

  std::optional<WrittenEntry> entry() {
    WrittenEntry out;
    const std::optional<std::string_view> id = plain_string();
    if (!id || !literal(R"(:{"session_id":)")) return std::nullopt;
    const std::optional<std::string_view> session = plain_string();
    if (!session || !literal(R"(,"created_ms":)") || !number(out.created_ms)) return std::nullopt;
    if (literal(R"(,"hold":true,"deleted_ms":)")) {
      out.hold = true;
    } else if (!literal(R"(,"hold":false,"deleted_ms":)")) {
      return std::nullopt;
    }
    if (!literal("null")) {
      std::uint64_t deleted = 0;
      if (!number(deleted)) return std::nullopt;
      out.deleted_ms = deleted;
    }
    if (!literal("}")) return std::nullopt;
    out.id = *id;
    out.session_id = *session;
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// An append changes no entry, so it needs the index's policy and the
// verdict on its entries, not a map of them: the entries are checked as
// they are read, as open_index checks them, and none is built. Nothing
// unless the index passes every check of open_index; then open_index
// would have answered its state, with this policy.
std::optional<StoragePolicy> checked_policy(const StorageContext& context, std::string_view plain) {
  std::size_t count = 0;
  std::string_view previous;
  const auto check = [&](const WrittenEntry& entry) {
    // A repeat, a step back or a bad id is left to the full open, which
    // has a sentence for each.
    if (count > 0 && !(previous < entry.id)) return false;
    if (++count > kMaxEntries) return false;
    previous = entry.id;
    return uuid::is_uuid(entry.id) && uuid::is_uuid(entry.session_id);
  };
  const std::optional<WrittenHead> head = WrittenStateReader(plain).read(check);
  if (!head || head->version != 1 || head->scope != context.scope ||
      !check_storage_policy_limits(head->policy))
    return std::nullopt;
  return head->policy;
}

}  // namespace

StoragePolicy new_store_policy() {
  return StoragePolicy{30, 365, 4'294'967'296ULL, 1'073'741'824ULL};
}

Result<void> check_storage_policy_limits(const StoragePolicy& policy) {
  const bool ok = policy.raw_retention_days >= 1 && policy.raw_retention_days <= 36'500 &&
                  policy.metadata_retention_days >= 1 && policy.metadata_retention_days <= 36'500 &&
                  policy.workspace_quota_bytes >= 1'048'576 &&
                  policy.workspace_quota_bytes <= 4'294'967'296ULL &&
                  policy.recording_quota_bytes >= 4'096 &&
                  policy.recording_quota_bytes <= 1'073'741'824ULL &&
                  policy.recording_quota_bytes <= policy.workspace_quota_bytes;
  if (!ok) return fail("Recording storage policy is outside supported limits.");
  return {};
}

Result<std::string> recording_scope_digest(const WrapBinding& binding) {
  auto digest = capture_store::digest_scope_parts(binding.origin, binding.owner_id,
                                                  binding.tenant_id, binding.workspace_id);
  if (!digest) return fail("Recording scope invalid.");
  return std::move(*digest);
}

Result<StorageContext> check_recording_storage_scope(const fs::path& directory,
                                                     std::span<const std::uint8_t> key,
                                                     std::string_view scope,
                                                     const platform::file_io::FileIo& files) {
  if (scope.size() != 64 || !is_hex_text(scope)) return fail("Recording storage scope invalid.");
  TRY(capture_store::open_terminal_data_dir(directory, files));
  StorageContext context;
  context.directory = directory;
  context.scope = std::string(scope);
  context.key.assign(key.begin(), key.end());
  context.files = &files;
  return context;
}

Result<platform::file_io::ReadableFile> recording_storage_file_check(
    const fs::path& path, bool create, const platform::file_io::FileIo& files) {
  using platform::file_io::PathKind;
  auto status = files.status(path);
  if (!status) return fail("Recording storage file unavailable.");
  if (status->kind == PathKind::directory || status->kind == PathKind::link)
    return fail("Recording storage file type invalid.");
  // Neither open follows a link or waits on a planted FIFO; anything but a
  // regular file is refused right after the open.
  return open_storage_file(path, create, files);
}

namespace {

// The lock file open, its exclusive lock taken in this process's turn.
Result<StorageLock> take_storage_lock(const StorageContext& context) {
  // Another instance may hold the lock for seconds: only a thread whose
  // callers all wait for the store (the storage pool, a session's reader)
  // may wait for it.
  thread_check::check_may_wait_for_store();
  const platform::file_io::FileIo& files = *context.files;
  platform::file_io::ReadableFile lock =
      TRY(recording_storage_file_check(context.directory / kLockName, true, files));
  // flock belongs to the open file description, so a second open in this
  // very process waits like any other holder.
  auto identity = files.identity_of(lock.fd());
  if (!identity) return fail("Recording storage lock unavailable.");
  auto taken = platform::lock_turns::wait_for_exclusive_lock_in_turn(files, lock.fd(), *identity,
                                                                     *context.clock);
  if (!taken) return fail("Recording storage lock unavailable.");
  if (!*taken) return fail(std::string(kBusy));
  return StorageLock{std::move(**taken), std::move(lock)};
}

// The index as the lock's holder reads it; a store that never committed
// has the new store's policy and no entries.
Result<State> read_locked_state(const StorageContext& context) {
  const std::optional<std::string> file =
      TRY(read_index_file(context, context.directory / kIndexName));
  if (file) return open_index(context, *file);
  State state;
  state.scope = context.scope;
  state.policy = new_store_policy();
  return state;
}

}  // namespace

Result<LockedStorage> open_recording_storage(const StorageContext& context) {
  StorageLock lock = TRY(take_storage_lock(context));
  State state = TRY(read_locked_state(context));
  return LockedStorage(std::move(state), context, std::move(lock));
}

Result<void> LockedStorage::relock() {
  if (!lock_) lock_ = TRY(take_storage_lock(context));
  Result<State> fresh = read_locked_state(context);
  if (!fresh) {
    // The state is stale, so it must not be committed: unlocked, it cannot.
    lock_.reset();
    return fail(std::move(fresh).error());
  }
  state = std::move(*fresh);
  return {};
}

Result<AppendStorage> open_recording_storage_for_append(const StorageContext& context) {
  StorageLock lock = TRY(take_storage_lock(context));
  const std::optional<std::string> file =
      TRY(read_index_file(context, context.directory / kIndexName));
  if (!file) return AppendStorage(new_store_policy(), context, std::move(lock));
  const SecretBytes plain = TRY(open_index_plaintext(context, *file));
  if (const std::optional<StoragePolicy> policy = checked_policy(context, text_of(plain)))
    return AppendStorage(*policy, context, std::move(lock));
  // Anything the checking reader does not pass gets the open's own verdict.
  const State state = TRY(checked_state(context, text_of(plain)));
  return AppendStorage(state.policy, context, std::move(lock));
}

bool write_state(const State& state, std::string& out) {
  // An upper bound (every byte escaped, the tag's room included), so the
  // buffer never reallocates and leaves an unwiped copy behind.
  std::size_t estimate = 256 + state.scope.size() * 6;
  for (const auto& [id, entry] : state.records)
    estimate += (id.size() + entry.session_id.size()) * 6 + 128;
  out.reserve(out.size() + estimate);
  out += R"({"version":)";
  canonical_text::append_unsigned(out, state.version);
  out += R"(,"scope":)";
  if (!canonical_text::append_string(out, state.scope)) return false;
  out += R"(,"policy":{"raw_retention_days":)";
  canonical_text::append_unsigned(out, state.policy.raw_retention_days);
  out += R"(,"metadata_retention_days":)";
  canonical_text::append_unsigned(out, state.policy.metadata_retention_days);
  out += R"(,"workspace_quota_bytes":)";
  canonical_text::append_unsigned(out, state.policy.workspace_quota_bytes);
  out += R"(,"recording_quota_bytes":)";
  canonical_text::append_unsigned(out, state.policy.recording_quota_bytes);
  out += R"(},"records":{)";
  bool first = true;
  for (const auto& [id, entry] : state.records) {
    if (!first) out.push_back(',');
    first = false;
    if (!canonical_text::append_string(out, id)) return false;
    out += R"(:{"session_id":)";
    if (!canonical_text::append_string(out, entry.session_id)) return false;
    out += R"(,"created_ms":)";
    canonical_text::append_unsigned(out, entry.created_ms);
    out += entry.hold ? R"(,"hold":true,"deleted_ms":)" : R"(,"hold":false,"deleted_ms":)";
    if (entry.deleted_ms) {
      canonical_text::append_unsigned(out, *entry.deleted_ms);
    } else {
      out += "null";
    }
    out.push_back('}');
  }
  out += "}}";
  return true;
}

Result<Envelope> read_envelope(std::string_view text) {
  return records::read_json_text<Envelope>(text);
}

Result<State> read_state(std::string_view text) {
  MetadataMap records;
  const auto keep = [&](const WrittenEntry& entry) {
    // A repeat or a step back is the record reader's to judge, and so is
    // the entry that takes the map past the bound it reads to.
    if (!records.empty() && !(std::prev(records.end())->first < entry.id)) return false;
    if (records.size() > kMaxEntries) return false;
    records.emplace_hint(
        records.end(), std::string(entry.id),
        Metadata{std::string(entry.session_id), entry.created_ms, entry.hold, entry.deleted_ms});
    return true;
  };
  if (std::optional<WrittenHead> head = WrittenStateReader(text).read(keep)) {
    State state;
    state.version = head->version;
    state.scope = std::string(head->scope);
    state.policy = head->policy;
    state.records = std::move(records);
    return state;
  }
  return records::read_json_text<State>(text);
}

Result<std::string> seal_index_plaintext(const StorageContext& context, std::string& plain) {
  crypto::AesGcmNonce nonce{};
  if (!context.random->fill(nonce)) return fail("Recording metadata randomness unavailable.");
  auto key = crypto::AesGcmKey::make(context.key);
  if (!key) return fail("Recording storage key unavailable.");
  const std::string associated = associated_data(context.scope);
  const std::size_t text_size = plain.size();
  plain.resize(text_size + crypto::kAesGcmTagBytes);
  auto* bytes = reinterpret_cast<std::uint8_t*>(plain.data());
  if (!key->seal_in_place(
          nonce, {reinterpret_cast<const std::uint8_t*>(associated.data()), associated.size()},
          {bytes, text_size},
          std::span<std::uint8_t, crypto::kAesGcmTagBytes>(bytes + text_size,
                                                           crypto::kAesGcmTagBytes)))
    return fail("Recording metadata encryption failed.");
  std::string envelope = R"({"version":1,"nonce":")";
  envelope += base64_encode(nonce);
  envelope += R"(","ciphertext":")";
  envelope += base64_encode({bytes, plain.size()});
  envelope += R"("})";
  return envelope;
}

Result<void> save_recording_storage(LockedStorage& storage) {
  // A state read before the lock was let go may be stale: never committed.
  if (!storage.locked()) return fail("Recording storage lock unavailable.");
  std::string plain;
  WipeOnExit wipe_plain{plain};
  if (!write_state(storage.state, plain)) return fail("Recording metadata invalid.");
  if (plain.size() > kStatePlaintextLimit || storage.state.records.size() > kMaxEntries)
    return fail("Recording metadata quota reached.");
  const std::string envelope = TRY(seal_index_plaintext(storage.context, plain));
  return commit_recording_storage_file(storage.context, envelope);
}

Result<void> register_recording_metadata(LockedStorage& storage, const WrapBinding& binding,
                                         std::uint64_t created_ms) {
  const std::string digest = TRY(recording_scope_digest(binding));
  if (digest != storage.context.scope || storage.state.records.contains(binding.recording_id))
    return fail("Recording metadata scope or identity conflict.");
  storage.state.records.emplace(binding.recording_id,
                                Metadata{binding.session_id, created_ms, false, std::nullopt});
  return save_recording_storage(storage);
}

Result<void> ensure_recording_metadata(LockedStorage& storage, std::string_view recording_id) {
  if (!uuid::is_uuid(recording_id)) return fail("Recording identity invalid.");
  const std::string id(recording_id);
  if (storage.state.records.contains(id)) return {};
  // The whole file is decrypted: long for a large one, so not under the lock.
  storage.unlock();
  Result<Metadata> read = read_recording_metadata_from_file(storage.context, recording_id);
  TRY(storage.relock());
  if (storage.state.records.contains(id)) return {};
  Metadata entry = TRY(std::move(read));
  storage.state.records.emplace(id, std::move(entry));
  return save_recording_storage(storage);
}

Result<Metadata> read_recording_metadata_from_file(const StorageContext& context,
                                                   std::string_view recording_id) {
  if (!uuid::is_uuid(recording_id)) return fail("Recording identity invalid.");
  const fs::path path = context.directory / (std::string(recording_id) +
                                             std::string(capture_file::kRecordingExtension));
  const capture_records::WrappedDek dek =
      TRY(capture_file::open_recording_file(path, kRecordingReadBound, *context.files));
  if (dek.binding.recording_id != recording_id) return fail("Recording scope mismatch.");
  if (TRY(recording_scope_digest(dek.binding)) != context.scope)
    return fail("Recording scope mismatch.");
  std::optional<std::uint64_t> first;
  TRY(capture_file::scan_recording_first_time(path, context.key, dek.binding, kRecordingReadBound,
                                              first, *context.files));
  if (!first) return fail("Recording metadata unavailable.");
  return Metadata{dek.binding.session_id, *first, false, std::nullopt};
}

Result<std::vector<RecordingFileItem>> scan_recording_files(const LockedStorage& storage) {
  const fs::path& directory = storage.context.directory;
  std::vector<RecordingFileItem> files;
  TRY(capture_file::walk_recording_directory(
      directory, "Recording storage unavailable.", "Recording storage unavailable.",
      [&](const capture_file::RecordingDirEntry& entry) -> Result<void> {
        if (entry.directory_or_link) return fail("Recording storage file type invalid.");
        files.push_back({std::string(entry.recording_id), directory / entry.name, entry.size});
        if (files.size() > kMaxRecordingFiles)
          return fail("Recording storage exceeds the 256-file limit.");
        return {};
      },
      *storage.context.files));
  return files;
}

Result<Json> recording_storage_status(LockedStorage& storage) {
  // Everything from one moment under the lock: the listing, the index and
  // its policy. A file without an entry describes itself, and reading it
  // decrypts it whole, so those are read once the lock is let go.
  const std::vector<RecordingFileItem> files = TRY(scan_recording_files(storage));
  const std::uint64_t used = TRY(sum_sizes(files));
  // Unlocking leaves the state as read; only the relock after the loop
  // reads it afresh.
  const MetadataMap& indexed = storage.state.records;
  Json status = Json::object();
  status["policy"] = records::write_json(storage.state.policy);
  status["used_bytes"] = used;
  status["file_count"] = files.size();
  Json metadata = Json::object();
  for (const auto& [id, entry] : indexed) metadata[id] = entry_json(entry);
  status["metadata"] = std::move(metadata);

  const bool unindexed = std::ranges::any_of(
      files, [&](const RecordingFileItem& file) { return !indexed.contains(file.recording_id); });
  if (unindexed) storage.unlock();
  Json recordings = Json::array();
  for (const RecordingFileItem& file : files) {
    std::optional<Metadata> described;
    if (auto found = indexed.find(file.recording_id); found != indexed.end()) {
      described = found->second;
    } else if (auto read = read_recording_metadata_from_file(storage.context, file.recording_id)) {
      described = std::move(*read);
    }
    if (!described) continue;
    Json item = Json::object();
    item["recording_id"] = file.recording_id;
    item["session_id"] = described->session_id;
    item["created_ms"] = described->created_ms;
    item["hold"] = described->hold;
    recordings.push_back(std::move(item));
  }
  if (unindexed) TRY(storage.relock());
  status["recordings"] = std::move(recordings);
  status["cleanup"] = "explicit";
  status["metadata_limit"] = kMaxEntries;
  return status;
}

Result<void> set_recording_storage_policy(LockedStorage& storage, const StoragePolicy& policy) {
  TRY(check_storage_policy_limits(policy));
  storage.state.policy = policy;
  return save_recording_storage(storage);
}

Result<void> set_recording_hold(LockedStorage& storage, std::string_view recording_id, bool hold) {
  TRY(ensure_recording_metadata(storage, recording_id));
  auto found = storage.state.records.find(std::string(recording_id));
  if (found == storage.state.records.end()) return fail("Recording metadata unavailable.");
  Metadata& entry = found->second;
  if (entry.deleted_ms) {
    const fs::path path =
        storage.context.directory /
        (std::string(recording_id) + std::string(capture_file::kRecordingExtension));
    auto status = storage.context.files->status(path);
    if (!status || status->kind == platform::file_io::PathKind::absent)
      return fail("Recording has already been deleted.");
    entry.deleted_ms.reset();
  }
  entry.hold = hold;
  return save_recording_storage(storage);
}

namespace {

bool is_expired(const Metadata& entry, const StoragePolicy& policy, std::uint64_t now_ms) {
  return entry.created_ms <= now_ms &&
         now_ms - entry.created_ms >= std::uint64_t{policy.raw_retention_days} * kDayMs &&
         !entry.hold;
}

// Whether the file holds a complete recording of this store: its binding
// names the recording and the store's scope, and every event opens, the
// last being the end event. Any failure is an answer of no.
bool is_complete_recording(const StorageContext& context, const RecordingFileItem& file) {
  auto dek = capture_file::open_recording_file(file.path, kRecordingReadBound, *context.files);
  if (!dek || dek->binding.recording_id != file.recording_id) return false;
  auto digest = recording_scope_digest(dek->binding);
  if (!digest || *digest != context.scope) return false;
  auto outcome = capture_file::scan_recording_for_cleanup(file.path, context.key, dek->binding,
                                                          kRecordingReadBound, *context.files);
  return outcome && outcome->complete;
}

// The listed file is still there, a regular file of the size it was listed
// with: the file that was verified with the lock let go.
bool is_unchanged(const StorageContext& context, const RecordingFileItem& file) {
  auto status = context.files->status(file.path);
  return status && status->kind == platform::file_io::PathKind::regular &&
         status->size == file.size;
}

}  // namespace

Result<Json> cleanup_recording_storage(LockedStorage& storage, std::uint64_t now_ms,
                                       const AccountGeneration& account,
                                       std::uint64_t expected_generation) {
  const std::vector<RecordingFileItem> files = TRY(scan_recording_files(storage));
  std::uint64_t removed = 0;
  std::uint64_t preserved = 0;
  // Read afresh whenever the lock is taken again, as the whole state is.
  const StoragePolicy& policy = storage.state.policy;
  for (const RecordingFileItem& file : files) {
    TRY(check_account(account, expected_generation));
    if (!ensure_recording_metadata(storage, file.recording_id)) {
      // The lock may have been let go for the read; it is held again for
      // everything below.
      if (!storage.locked()) TRY(storage.relock());
      preserved += 1;
      continue;
    }
    auto found = storage.state.records.find(file.recording_id);
    if (found == storage.state.records.end()) return fail("Recording metadata unavailable.");
    if (!is_expired(found->second, policy, now_ms)) {
      preserved += 1;
      continue;
    }
    const Metadata judged = found->second;
    // The whole file is decrypted: a gigabyte takes seconds, longer than a
    // capturing writer waits for the lock.
    storage.unlock();
    const bool complete = is_complete_recording(storage.context, file);
    TRY(storage.relock());
    if (!complete) {
      preserved += 1;
      continue;
    }
    TRY(check_account(account, expected_generation));
    // Meanwhile a hold may have been placed, the policy changed, or another
    // clean-up marked or removed the file: it is deleted only as judged.
    found = storage.state.records.find(file.recording_id);
    if (found == storage.state.records.end() || found->second != judged ||
        !is_expired(judged, policy, now_ms) || !is_unchanged(storage.context, file)) {
      preserved += 1;
      continue;
    }
    found->second.deleted_ms = now_ms;
    TRY(save_recording_storage(storage));
    if (!storage.context.files->remove_file(file.path))
      return fail("Expired recording deletion failed; metadata retained.");
    removed += 1;
  }
  TRY(check_account(account, expected_generation));
  const std::vector<RecordingFileItem> remaining = TRY(scan_recording_files(storage));
  std::unordered_set<std::string> present;
  for (const RecordingFileItem& file : remaining) present.insert(file.recording_id);
  const std::uint64_t keep_ms = std::uint64_t{policy.metadata_retention_days} * kDayMs;
  for (auto it = storage.state.records.begin(); it != storage.state.records.end();) {
    const Metadata& entry = it->second;
    const std::uint64_t reference = entry.deleted_ms.value_or(entry.created_ms);
    const std::uint64_t age = reference > now_ms ? 0 : now_ms - reference;
    if (!entry.hold && !present.contains(it->first) && age >= keep_ms) {
      it = storage.state.records.erase(it);
    } else {
      ++it;
    }
  }
  TRY(save_recording_storage(storage));
  Json outcome = Json::object();
  outcome["removed"] = removed;
  outcome["preserved"] = preserved;
  return outcome;
}

namespace {

Result<void> check_quota(const StorageContext& context, const StoragePolicy& policy,
                         std::uint64_t added_bytes, bool new_file, std::uint64_t size_after) {
  // The listing's rules and sentences, counted and summed as the directory
  // is walked: the writer asks this before every event, and needs neither
  // the recording ids nor the paths.
  std::size_t count = 0;
  std::uint64_t used = 0;
  bool overflow = false;
  TRY(capture_file::walk_recording_directory(
      context.directory, "Recording storage unavailable.", "Recording storage unavailable.",
      [&](const capture_file::RecordingDirEntry& entry) -> Result<void> {
        if (entry.directory_or_link) return fail("Recording storage file type invalid.");
        if (++count > kMaxRecordingFiles)
          return fail("Recording storage exceeds the 256-file limit.");
        // Reported once the listing is complete, as the sum of a finished
        // list would be.
        overflow = overflow || used > UINT64_MAX - entry.size;
        used += entry.size;
        return {};
      },
      *context.files));
  if (overflow) return fail("Recording storage byte count invalid.");
  if (size_after > policy.recording_quota_bytes)
    return fail("Recording file quota reached; capture is incomplete.");
  if (used > UINT64_MAX - added_bytes) return fail("Recording storage byte count invalid.");
  if (used + added_bytes > policy.workspace_quota_bytes ||
      (new_file && count >= kMaxRecordingFiles))
    return fail(
        "Recording workspace quota reached; capture is incomplete. Held recordings are "
        "preserved.");
  return {};
}

}  // namespace

Result<void> check_recording_quota(const LockedStorage& storage, std::uint64_t added_bytes,
                                   bool new_file, std::uint64_t size_after) {
  return check_quota(storage.context, storage.state.policy, added_bytes, new_file, size_after);
}

Result<void> check_recording_quota(const AppendStorage& storage, std::uint64_t added_bytes,
                                   bool new_file, std::uint64_t size_after) {
  return check_quota(storage.context(), storage.policy(), added_bytes, new_file, size_after);
}

}  // namespace tessaline::terminal::capture_storage
