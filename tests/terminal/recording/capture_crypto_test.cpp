/*
 * Seals recording events, wraps and unwraps their data key, and checks the resulting bytes,
 * refusals and limits. A new cipher takes its binding from the first sealed event and can be
 * wrapped after that; unwrapping gives a second cipher that opens events but seals none. Two tests
 * hand the wrapped key and the sealed events to Python's cryptography package, which checks the
 * format independently of the product's own opener. Others walk through the cipher's states, where
 * event order, binding and an earlier wrap decide which sentence is answered. The random sources
 * passed in make key and nonce failures repeatable.
 */
#include "src/terminal/recording/capture_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/support/text_bytes.h"

namespace tessaline::terminal::capture_crypto {
namespace {
namespace capture_crypto_test {

using capture_records::RecordKind;
using test_support::test_binding;
using test_support::test_header;

using test_support::bytes_of;

using ::tessaline::test_support::message;

// Keeps a record together with the cipher that sealed it, since the data key needed to open the
// record lives inside that cipher.
struct SealedPair {
  RecordingCipher cipher;
  EncryptedRecord record;
};

// Seals one output event with index 1 and sequence 7 that spans exactly the payload's length. This
// also sets the cipher's binding, so the returned cipher is ready to be wrapped.
SealedPair seal_one(std::string_view payload, RandomSource& random = system_random()) {
  auto cipher = new_recording_cipher(random);
  // EXPECT is used because the ASSERT macros need a function that returns void, and this one
  // returns a value.
  EXPECT_TRUE(cipher);
  auto record = seal_recording_event(
      *cipher, test_header(test_binding(), 1, 7, RecordKind::output, 0, payload.size()),
      bytes_of(payload));
  EXPECT_TRUE(record) << message(record);
  return {std::move(*cipher), std::move(*record)};
}

TEST(RecordingCipher, EventSealedByUsOpensInPythonCryptography) {
  // The data key is not exposed, so the check goes through the wrap: python
  // unwraps the data key with the workspace key and the binding text, then
  // opens the event with the header text as associated data.
  const std::string payload = "printf 'hello'\r\n\x1b[1mbold\x1b[0m \xc3\xa9";
  auto [cipher, record] = seal_one(payload);
  const SecretBytes wrapping_key = test_support::test_wrapping_key();
  // The wrap comes after the seal inside seal_one; before a seal the cipher has no binding and
  // would refuse.
  auto dek = wrap_recording_key(cipher, wrapping_key, test_binding());
  ASSERT_TRUE(dek) << message(dek);
  std::string header_text;
  ASSERT_TRUE(capture_records::encode_record_header(record.header, header_text));
  // The binding text is the associated data of the key wrap, while the header text is that of the
  // event. Python needs both, byte for byte.
  const std::string binding_text = *encode_wrap_binding(test_binding());
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().split("\n")
wrap_key, wrap_nonce, wrapped, binding, nonce, sealed, header = lines[:7]
data_key = AESGCM(bytes.fromhex(wrap_key)).decrypt(bytes.fromhex(wrap_nonce), bytes.fromhex(wrapped), bytes.fromhex(binding))
plain = AESGCM(data_key).decrypt(bytes.fromhex(nonce), bytes.fromhex(sealed), bytes.fromhex(header))
sys.stdout.write(plain.hex())
)";
  // Seven hex lines in the order in which the script unpacks them; a change on one side needs the
  // same change on the other.
  const std::string input = test_support::hex(wrapping_key) + "\n" + test_support::hex(dek->nonce) +
                            "\n" + test_support::hex(dek->ciphertext_and_tag) + "\n" +
                            test_support::hex(bytes_of(binding_text)) + "\n" +
                            test_support::hex(record.nonce) + "\n" +
                            test_support::hex(record.ciphertext_and_tag) + "\n" +
                            test_support::hex(bytes_of(header_text)) + "\n";
  const auto run = test_support::run_program({"/usr/bin/python3", "-c", script}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, test_support::hex(bytes_of(payload)));
  // The ciphertext is as long as the payload, and the GCM tag adds 16 bytes.
  EXPECT_EQ(record.ciphertext_and_tag.size(), payload.size() + 16);
}

// Every event of a stream is sealed with its own full header text as the
// associated data, also after the cipher opened a record of another
// recording in between: python opens each with the text the header writer
// gives, independently of how the sealer builds it.
TEST(RecordingCipher, EveryEventOfAStreamIsSealedUnderItsOwnHeaderText) {
  const auto binding = test_binding();
  auto cipher = new_recording_cipher();
  ASSERT_TRUE(cipher);
  // This record comes from a cipher with another data key, and its header is then given another
  // recording id. It cannot authenticate under the cipher of this test.
  auto [foreign_cipher, foreign] = seal_one("other recording");
  auto foreign_binding = binding;
  foreign_binding.recording_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  foreign.header.recording_id = foreign_binding.recording_id;
  const std::vector<std::string> payloads{"first", "second\r\n", "", "fourth \xc3\xa9", "x"};
  std::vector<EncryptedRecord> records;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // By now two events have been sealed and three are still to come, so anything the failed open
    // changed in the cipher would show in the later records.
    if (i == 2) {
      // An open of a record of another binding on the same cipher.
      EXPECT_EQ(message(open_recording_event(*cipher, foreign)),
                "Recording authentication failed.");
    }
    // Index, sequence, offsets and wall time are set anew on every pass. The offsets run 0, 5, 13,
    // 13, 22, 23, since the third payload is empty.
    auto header = test_header(binding, i + 1, 10 + i, RecordKind::output, offset,
                              offset + payloads[i].size());
    header.wall_time_ms += i;
    offset += payloads[i].size();
    auto sealed = seal_recording_event(*cipher, header, bytes_of(payloads[i]));
    ASSERT_TRUE(sealed) << message(sealed);
    records.push_back(std::move(*sealed));
  }
  const SecretBytes wrapping_key = test_support::test_wrapping_key();
  // Wrapping after the last seal still gives the one data key that sealed the five events.
  auto dek = wrap_recording_key(*cipher, wrapping_key, binding);
  ASSERT_TRUE(dek) << message(dek);
  std::string input = test_support::hex(wrapping_key) + "\n" + test_support::hex(dek->nonce) +
                      "\n" + test_support::hex(dek->ciphertext_and_tag) + "\n" +
                      test_support::hex(bytes_of(*encode_wrap_binding(binding))) + "\n";
  // Each record becomes one line of three fields separated by spaces. The empty event still has
  // its 16 tag bytes, so its middle field is not empty and the split gives three parts.
  for (const EncryptedRecord& record : records) {
    std::string header_text;
    ASSERT_TRUE(capture_records::encode_record_header(record.header, header_text));
    input += test_support::hex(record.nonce) + " " + test_support::hex(record.ciphertext_and_tag) +
             " " + test_support::hex(bytes_of(header_text)) + "\n";
  }
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().strip("\n").split("\n")
wrap_key, wrap_nonce, wrapped, binding = lines[:4]
data_key = AESGCM(bytes.fromhex(wrap_key)).decrypt(bytes.fromhex(wrap_nonce), bytes.fromhex(wrapped), bytes.fromhex(binding))
for line in lines[4:]:
    nonce, sealed, header = line.split(" ")
    print(AESGCM(data_key).decrypt(bytes.fromhex(nonce), bytes.fromhex(sealed), bytes.fromhex(header)).hex())
)";
  const auto run = test_support::run_program({"/usr/bin/python3", "-c", script}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The empty payload adds a bare newline here, just as Python's print does for an empty hex
  // string.
  std::string expected;
  for (const std::string& payload : payloads)
    expected += test_support::hex(bytes_of(payload)) + "\n";
  EXPECT_EQ(run.out, expected);
  // A reader's cipher opens them all as well.
  auto reopened = unwrap_recording_key(wrapping_key, binding, *dek);
  ASSERT_TRUE(reopened);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto opened = open_recording_event(*reopened, records[i]);
    ASSERT_TRUE(opened) << i << ": " << message(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), payloads[i]);
  }
}

// A writer seals every event into one kept record and a scan opens every
// event into one kept buffer: a larger event after a smaller one and the
// other way round each come out as exactly their own bytes, and a failed
// open leaves nothing in the kept buffer.
TEST(RecordingCipher, KeptRecordAndBufferHoldEachEventAlone) {
  const auto binding = test_binding();
  auto cipher = new_recording_cipher();
  ASSERT_TRUE(cipher);
  // The sizes go 4096, 2, 0, 300, 4096, so the kept record has to shrink, become empty and grow
  // again.
  const std::vector<std::string> payloads{std::string(4096, 'a'), "bc", "", std::string(300, 'd'),
                                          std::string(4096, 'e')};
  EncryptedRecord kept;
  std::vector<EncryptedRecord> sealed;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto header =
        test_header(binding, i + 1, i + 1, RecordKind::output, offset, offset + payloads[i].size());
    offset += payloads[i].size();
    // Writes into the same record as the pass before; the header and size checks below would fail
    // if bytes of a longer event remained.
    ASSERT_EQ(message(seal_recording_event_into(*cipher, header, bytes_of(payloads[i]), kept)),
              "ok");
    EXPECT_EQ(kept.header, header);
    EXPECT_EQ(kept.ciphertext_and_tag.size(), payloads[i].size() + 16);
    // The copy has to be taken now, because the next pass overwrites kept.
    sealed.push_back(kept);
  }
  const SecretBytes wrapping_key = test_support::test_wrapping_key();
  auto dek = wrap_recording_key(*cipher, wrapping_key, binding);
  ASSERT_TRUE(dek) << message(dek);
  // Opening uses a cipher rebuilt from the wrapped key, not the one that sealed.
  auto reader = unwrap_recording_key(wrapping_key, binding, *dek);
  ASSERT_TRUE(reader) << message(reader);
  // One buffer serves the whole loop, so an open may not depend on starting with an empty one.
  SecretBytes plain;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_EQ(message(open_recording_event_into(*reader, sealed[i], plain)), "ok") << i;
    EXPECT_EQ(std::string(plain.begin(), plain.end()), payloads[i]) << i;
    // A refusal before the decryption empties the buffer that holds the
    // last event too.
    EncryptedRecord cut = sealed[i];
    // Three bytes cannot even hold the 16-byte tag, so the record is refused by its length before
    // decryption starts.
    cut.ciphertext_and_tag.resize(3);
    EXPECT_EQ(message(open_recording_event_into(*reader, cut, plain)),
              "Invalid encrypted recording event.");
    EXPECT_TRUE(plain.empty());
    // Fills the buffer again, so that the next check sees a failed decryption empty it and not the
    // refusal above.
    ASSERT_EQ(message(open_recording_event_into(*reader, sealed[i], plain)), "ok") << i;
    EncryptedRecord flipped = sealed[i];
    // For a record with a payload the first byte is ciphertext; for the empty event it is already
    // part of the tag. Both must fail to authenticate.
    flipped.ciphertext_and_tag.front() ^= 1;
    EXPECT_EQ(message(open_recording_event_into(*reader, flipped, plain)),
              "Recording authentication failed.");
    EXPECT_TRUE(plain.empty());
  }
}

TEST(RecordingCipher, SealOpenRoundTripAndTamperedHeaderFails) {
  auto [cipher, record] = seal_one("abcde");
  auto opened = open_recording_event(cipher, record);
  ASSERT_TRUE(opened) << message(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "abcde");

  EncryptedRecord moved_in_time = record;
  // The wall time is not encrypted, but the header is authenticated with the event, so one
  // millisecond is enough to fail the open.
  moved_in_time.header.wall_time_ms += 1;
  EXPECT_EQ(message(open_recording_event(cipher, moved_in_time)),
            "Recording authentication failed.");
  EncryptedRecord other_nonce = record;
  other_nonce.nonce[0] ^= 1;
  EXPECT_EQ(message(open_recording_event(cipher, other_nonce)), "Recording authentication failed.");
  EncryptedRecord flipped = record;
  // The last byte belongs to the tag, so this changes the tag and leaves the ciphertext as it was.
  flipped.ciphertext_and_tag.back() ^= 0x80;
  EXPECT_EQ(message(open_recording_event(cipher, flipped)), "Recording authentication failed.");
  EncryptedRecord short_tag = record;
  // Fifteen bytes are one less than a tag. The answer is the sentence for a malformed record, not
  // the one for failed authentication.
  short_tag.ciphertext_and_tag.resize(15);
  EXPECT_EQ(message(open_recording_event(cipher, short_tag)), "Invalid encrypted recording event.");
}

TEST(RecordingCipher, EmptyPayloadOpensFromSixteenBytes) {
  auto cipher = *new_recording_cipher();
  // A gap spans the offsets 0 to 9 without a payload, so its length is not compared with the span
  // as it is for output.
  auto end = seal_recording_event(cipher,
                                  test_header(test_binding(), 1, 0, RecordKind::gap, 0, 9,
                                              capture_records::GapReason::before_consent),
                                  {});
  ASSERT_TRUE(end) << message(end);
  EXPECT_EQ(end->ciphertext_and_tag.size(), 16u);
  auto opened = open_recording_event(cipher, *end);
  ASSERT_TRUE(opened) << message(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(RecordingCipher, PayloadLimitIsEightMebibytes) {
  auto cipher = *new_recording_cipher();
  // A snapshot is used because its header spans 0 to 0 whatever the payload size.
  const std::vector<std::uint8_t> largest(kMaxEventPayload, 'x');
  auto sealed = seal_recording_event(
      cipher, test_header(test_binding(), 1, 1, RecordKind::snapshot, 0, 0), largest);
  ASSERT_TRUE(sealed) << message(sealed);
  EXPECT_EQ(message(open_recording_event(cipher, *sealed)), "ok");
  const std::vector<std::uint8_t> over(kMaxEventPayload + 1, 'x');
  // Index 2 is the correct next index, so the refusal is due to the one extra byte and not to the
  // order.
  EXPECT_EQ(message(seal_recording_event(
                cipher, test_header(test_binding(), 2, 1, RecordKind::snapshot, 0, 0), over)),
            "Recording event exceeds limit.");
}

TEST(RecordingCipher, StateTableSentences) {
  const auto binding = test_binding();
  const SecretBytes key = test_support::test_wrapping_key();
  auto cipher = *new_recording_cipher();
  // fresh: wrap and export wrap refuse, seal sets the binding
  EXPECT_EQ(message(wrap_recording_key(cipher, key, binding)), "Recording key binding mismatch.");
  // The passphrase is exactly 12 bytes long, which is an accepted length. What is missing is a
  // binding, since nothing has been sealed yet.
  EXPECT_EQ(message(wrap_portable_recording_key(cipher, binding, "twelve bytes")),
            "Portable recording key inputs invalid.");
  ASSERT_TRUE(seal_recording_event(cipher, test_header(binding, 1, 5, RecordKind::output, 0, 1),
                                   bytes_of("a")));
  // order: index 3 after 1, sequence going back; equal sequence accepted
  EXPECT_EQ(message(seal_recording_event(
                cipher, test_header(binding, 3, 5, RecordKind::output, 1, 2), bytes_of("b"))),
            "Recording event order mismatch.");
  // The index 2 is right here, but the sequence falls from 5 to 4.
  EXPECT_EQ(message(seal_recording_event(
                cipher, test_header(binding, 2, 4, RecordKind::output, 1, 2), bytes_of("b"))),
            "Recording event order mismatch.");
  // The two refused events did not advance the cipher: index 2 is still the next one, and a
  // sequence equal to the last is accepted.
  EXPECT_EQ(message(seal_recording_event(
                cipher, test_header(binding, 2, 5, RecordKind::output, 1, 2), bytes_of("b"))),
            "ok");
  // Index, sequence and offsets continue correctly, so the changed session id is the sole cause of
  // the refusal.
  auto other_session = test_header(binding, 3, 5, RecordKind::output, 2, 3);
  other_session.session_id = "7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  EXPECT_EQ(message(seal_recording_event(cipher, other_session, bytes_of("c"))),
            "Recording scope mismatch.");
  // a binding member that breaks the header rules is named as such, not as
  // another scope, once the recording's binding is set
  auto broken_session = test_header(binding, 3, 5, RecordKind::output, 2, 3);
  broken_session.session_id = "not-a-uuid";
  EXPECT_EQ(message(seal_recording_event(cipher, broken_session, bytes_of("c"))),
            "Invalid recording header.");
  // The header spans one byte, 2 to 3, but the payload has two.
  EXPECT_EQ(message(seal_recording_event(
                cipher, test_header(binding, 3, 5, RecordKind::output, 2, 3), bytes_of("cc"))),
            "Invalid recording header.");
  // bound: wrap once; other binding refused; second wrap refused
  auto other = binding;
  other.workspace_id = "workspace-2";
  EXPECT_EQ(message(wrap_recording_key(cipher, key, other)), "Recording key binding mismatch.");
  // A malformed recording id is answered as an invalid binding. The well-formed but different
  // workspace above is answered as a mismatch.
  auto bad = binding;
  bad.recording_id = "not-a-uuid";
  EXPECT_EQ(message(wrap_recording_key(cipher, key, bad)), "Invalid recording key binding.");
  // One byte short of a 32-byte key.
  EXPECT_EQ(message(wrap_recording_key(cipher, SecretBytes(31, 1), binding)),
            "Workspace wrapping key invalid.");
  // The refused wraps above did not use up the single wrap that the cipher allows.
  auto dek = wrap_recording_key(cipher, key, binding);
  ASSERT_TRUE(dek) << message(dek);
  // 48 bytes are the 32-byte data key and its 16-byte tag.
  EXPECT_EQ(dek->ciphertext_and_tag.size(), 48u);
  EXPECT_EQ(message(wrap_recording_key(cipher, key, binding)),
            "Recording key already wrapped or read-only.");
  // end: nothing more is sealed
  ASSERT_TRUE(seal_recording_event(cipher, test_header(binding, 3, 6, RecordKind::end, 2, 2), {}));
  // The end event was sealed after the wrap and with index 3, so neither the wrap nor the refused
  // attempts at index 3 blocked it.
  EXPECT_TRUE(cipher.ended());
  // Index 4 would be next in order, so it is the end that stops this event.
  EXPECT_EQ(
      message(seal_recording_event(cipher, test_header(binding, 4, 6, RecordKind::end, 2, 2), {})),
      "Recording reopen is read-only until nonce recovery.");
  // reopened: read only, already wrapped, opens events
  auto reopened = unwrap_recording_key(key, binding, *dek);
  ASSERT_TRUE(reopened) << message(reopened);
  EXPECT_FALSE(reopened->writable());
  // The header would be valid for a new cipher. A reopened one refuses it, because it does not
  // know which nonces were already used with this key.
  EXPECT_EQ(message(seal_recording_event(
                *reopened, test_header(binding, 1, 5, RecordKind::output, 0, 1), bytes_of("a"))),
            "Recording reopen is read-only until nonce recovery.");
  // A reopened cipher counts as already wrapped, so its key cannot be wrapped a second time
  // either.
  EXPECT_EQ(message(wrap_recording_key(*reopened, key, binding)),
            "Recording key already wrapped or read-only.");
}

TEST(RecordingCipher, UnwrapChecksBindingBeforeKey) {
  const auto binding = test_binding();
  const SecretBytes key = test_support::test_wrapping_key();
  auto [cipher, record] = seal_one("hello");
  auto dek = *wrap_recording_key(cipher, key, binding);
  auto other = binding;
  // Replacing the last character keeps the length, so the binding has to be compared by content.
  // The right key does not help against a different binding.
  other.workspace_id.back() = 'X';
  EXPECT_EQ(message(unwrap_recording_key(key, other, dek)), "Recording key binding mismatch.");
  // With the right binding a wrong key gets as far as the decryption and fails there, under a
  // different sentence.
  EXPECT_EQ(message(unwrap_recording_key(test_support::test_wrapping_key(0x12), binding, dek)),
            "Recording key authentication failed.");
  auto short_dek = dek;
  // A wrapped key of 47 bytes is refused with the mismatch sentence before a decryption is tried.
  short_dek.ciphertext_and_tag.pop_back();
  EXPECT_EQ(message(unwrap_recording_key(key, binding, short_dek)),
            "Recording key binding mismatch.");
  auto invalid = binding;
  // The binding is validated before it is compared, so an unsupported version is called invalid
  // and not a mismatch.
  invalid.version = 2;
  EXPECT_EQ(message(unwrap_recording_key(key, invalid, dek)), "Invalid recording key binding.");
  auto reopened = unwrap_recording_key(key, binding, dek);
  ASSERT_TRUE(reopened);
  // The event sealed by the first cipher opens with the unwrapped one, so both hold the same data
  // key.
  auto opened = open_recording_event(*reopened, record);
  ASSERT_TRUE(opened) << message(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
}

TEST(RecordingCipher, RandomSourceFailures) {
  test_support::FailingRandom none;
  EXPECT_EQ(message(new_recording_cipher(none)), "Recording key unavailable.");
  // One draw succeeds, which the data key uses up; the nonce of the first event is the second draw
  // and fails.
  test_support::FailingRandom key_only(1);
  auto cipher = new_recording_cipher(key_only);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(
      message(seal_recording_event(
          *cipher, test_header(test_binding(), 1, 1, RecordKind::output, 0, 1), bytes_of("a"))),
      "Recording nonce unavailable.");
  // Four duplicate draws: the constant source repeats the first nonce.
  test_support::ConstantRandom constant;
  // The first seal has no earlier nonce to collide with and passes. The second keeps drawing that
  // same nonce, and the cipher refuses rather than use it twice.
  auto repeating = *new_recording_cipher(constant);
  ASSERT_TRUE(seal_recording_event(
      repeating, test_header(test_binding(), 1, 1, RecordKind::output, 0, 1), bytes_of("a")));
  EXPECT_EQ(
      message(seal_recording_event(
          repeating, test_header(test_binding(), 2, 1, RecordKind::output, 1, 2), bytes_of("b"))),
      "Recording nonce unavailable.");
  // Two draws cover the data key and one event nonce, so the wrap fails on the third, its own
  // nonce.
  test_support::FailingRandom two(2);
  auto unwrapped = *new_recording_cipher(two);
  ASSERT_TRUE(seal_recording_event(
      unwrapped, test_header(test_binding(), 1, 1, RecordKind::output, 0, 1), bytes_of("a")));
  EXPECT_EQ(
      message(wrap_recording_key(unwrapped, test_support::test_wrapping_key(), test_binding())),
      "Recording nonce unavailable.");
  // The failed wrap does not mark the cipher as wrapped.
  EXPECT_FALSE(unwrapped.wrapped());
}

TEST(RecordingCipher, PortablePassphraseCountsBytes) {
  auto [cipher, record] = seal_one("x");
  const auto binding = test_binding();
  // 11 and 1025 bytes lie just outside the accepted lengths; 12 and 1024, used below, are the ends
  // of the range.
  EXPECT_EQ(message(wrap_portable_recording_key(cipher, binding, std::string(11, 'p'))),
            "Portable recording key inputs invalid.");
  EXPECT_EQ(message(wrap_portable_recording_key(cipher, binding, std::string(1025, 'p'))),
            "Portable recording key inputs invalid.");
  // The passphrase length is valid here, so the different owner causes the refusal, under the same
  // sentence as a bad length.
  auto other = binding;
  other.owner_id = "someone-else";
  EXPECT_EQ(message(wrap_portable_recording_key(cipher, other, std::string(12, 'p'))),
            "Portable recording key inputs invalid.");
  // The third passphrase is six characters of two bytes each, which makes 12 bytes and passes.
  for (const std::string& passphrase :
       {std::string(12, 'p'), std::string(1024, 'p'),
        std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}) {
    // One cipher makes three portable wraps in this loop. Unlike wrap_recording_key, an export
    // does not use up a single permitted wrap.
    auto manifest = wrap_portable_recording_key(cipher, binding, passphrase);
    ASSERT_TRUE(manifest) << message(manifest);
    EXPECT_EQ(manifest->manifest.kdf, "PBKDF2-SHA256");
    EXPECT_EQ(manifest->manifest.iterations, 600000u);
    EXPECT_EQ(manifest->ciphertext_and_tag.size(), 48u);
  }
  // Four two-byte characters: 8 bytes, refused although 4 characters.
  EXPECT_EQ(
      message(wrap_portable_recording_key(cipher, binding, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")),
      "Portable recording key inputs invalid.");
}

TEST(RecordingCipher, MillionthNonceIsTheLast) {
  // The draws have to differ throughout: a repeated nonce would end the loop early with the nonce
  // sentence and never reach the quota.
  test_support::CountingRandom random;
  auto cipher = *new_recording_cipher(random);
  const auto binding = test_binding();
  // Empty output at offsets 0 to 0 keeps the long loop cheap, and the one header can be reused
  // with just its index changed.
  auto header = test_header(binding, 1, 1, RecordKind::output, 0, 0);
  for (std::uint64_t index = 1; index <= kMaxNonces; ++index) {
    header.event_index = index;
    auto sealed = seal_recording_event(cipher, header, {});
    ASSERT_TRUE(sealed) << index << ": " << message(sealed);
  }
  // The index continues correctly, so the refusal comes from the quota and not from the order
  // check.
  header.event_index = kMaxNonces + 1;
  EXPECT_EQ(message(seal_recording_event(cipher, header, {})), "Recording event quota reached.");
}

}  // namespace capture_crypto_test
}  // namespace
}  // namespace tessaline::terminal::capture_crypto
