/*
 * Exports finished recordings as portable packages under a passphrase and checks the result from
 * several sides. ExportFixture builds a recording, writes it to a temporary file and keeps the
 * bytes in memory, so a test can compare the package with its source. The package is then opened
 * by the decoder from the test support and by a Python script, or written to a destination file.
 * Failures are compared as message text, with "ok" standing for success.
 */
#include "src/terminal/recording/capture_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "src/terminal/recording/capture_file.h"
#include "tests/support/export_decoder.h"
#include "tests/support/file_faults.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::capture_export {
namespace {
namespace capture_export_test {

namespace fs = std::filesystem;
using test_support::test_binding;

using ::tessaline::test_support::message;

// At 21 bytes this lies between the refused lengths of 11 and 1025 that the Refusals test tries.
constexpr std::string_view kPassphrase = "correct horse battery";

// The member order matters: path is initialised from dir, so dir has to be declared before it.
// Members are destroyed in reverse, so the directory object outlives everything declared after it.
struct ExportFixture {
  test_support::TempDir dir;
  SecretBytes key = test_support::test_wrapping_key();
  fs::path path = dir.path() / "r.vrec";
  test_support::BuiltRecording built;

  // With complete set to false the recording lacks its end event, which is the state the export
  // refuses.
  explicit ExportFixture(bool complete = true) {
    built = test_support::build_recording(
        key, test_support::output_events(test_binding(), {"echo hi\r\n", "hi\r\n", "\x1b[0m$ "},
                                         complete));
    test_support::write_file(path, built.bytes);
  }
  // The export reads the file at path on each call, so a test can overwrite that file and call run
  // again to see the new answer.
  Result<std::vector<std::uint8_t>> run(std::string_view passphrase = kPassphrase) {
    return export_portable_recording(path, key, test_binding(), passphrase);
  }
};

// Reads the big-endian length that follows the eight magic bytes; 00 00 01 2C gives 300. The
// package needs at least 12 bytes, so callers first assert that the export succeeded. Widening
// each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
std::uint32_t manifest_length(const std::vector<std::uint8_t>& package) {
  return (std::uint32_t{package[8]} << 24) | (std::uint32_t{package[9]} << 16) |
         (std::uint32_t{package[10]} << 8) | package[11];
}

TEST(PortableExport, RoundTripThroughTheDecoder) {
  ExportFixture f;
  auto package = f.run();
  ASSERT_TRUE(package) << message(package);
  auto decoded = test_support::decode_export(*package, kPassphrase);
  ASSERT_TRUE(decoded) << message(decoded);
  EXPECT_EQ(decoded->manifest["version"], 1);
  EXPECT_EQ(decoded->manifest["iterations"], 600000);
  EXPECT_EQ(decoded->manifest["salt"].size(), 16u);
  EXPECT_EQ(decoded->manifest["binding"]["recording_id"], test_binding().recording_id);
  // Three output chunks and the end event make four; the key frame is not counted as an event.
  ASSERT_EQ(decoded->events.size(), 4u);
  EXPECT_EQ(decoded->events[0].plaintext, "echo hi\r\n");
  EXPECT_EQ(decoded->events[1].plaintext, "hi\r\n");
  EXPECT_EQ(decoded->events[2].plaintext, "\x1b[0m$ ");
  EXPECT_EQ(decoded->events[3].header["kind"], "end");
  // Another passphrase derives another key, so the failure shows up as a tag mismatch when the
  // data key is unwrapped.
  EXPECT_EQ(message(test_support::decode_export(*package, "wrong passphrase!")),
            "AES-256-GCM authentication failed.");
  // 12 + N + (F - 12 - K): the key frame and the recording's magic are gone.
  const std::size_t key_frame = f.built.frame_offsets[1] - f.built.frame_offsets[0];
  // For a source of 1000 bytes, a key frame spanning 200 and a manifest of 300, this is 12 + 300 +
  // (1000 - 8 - 200) = 1104. Here key_frame is a difference of offsets, so it includes the length
  // prefix of the frame.
  EXPECT_EQ(package->size(),
            12 + manifest_length(*package) + (f.built.bytes.size() - 8 - key_frame));
  // The event frames are carried over byte for byte from the second frame on. They stay encrypted
  // under the same data key; only the wrapping of that key changes.
  EXPECT_TRUE(std::equal(package->begin() + 12 + manifest_length(*package), package->end(),
                         f.built.bytes.begin() + f.built.frame_offsets[1]));
}

// Opens the package with a separate implementation, so an error shared by the exporter and the C++
// decoder cannot hide. It needs /usr/bin/python3 with the cryptography package installed.
TEST(PortableExport, PythonCryptographyOpensThePackage) {
  ExportFixture f;
  auto package = f.run();
  ASSERT_TRUE(package);
  const fs::path out = f.dir.path() / "r.vwexp";
  ASSERT_EQ(message(write_export_package(out, *package)), "ok");
  // The script cuts the authenticated manifest text out of the raw bytes, since parsing and
  // printing it again could alter it. Record headers are printed again, without blanks and in
  // their parsed member order; one differing byte would make the GCM check fail.
  const std::string script = R"(
import json, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"VWEXP001"
n = struct.unpack(">I", data[8:12])[0]
text = data[12:12 + n]
key_file = text[len(b'{"manifest":'):text.index(b',"nonce":[')]
manifest = json.loads(text)
kf = manifest["manifest"]
kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=bytes(kf["salt"]), iterations=kf["iterations"])
passphrase_key = kdf.derive(sys.argv[2].encode())
data_key = AESGCM(passphrase_key).decrypt(bytes(manifest["nonce"]), bytes(manifest["ciphertext_and_tag"]), key_file)
pos = 12 + n
out = []
while pos < len(data):
    length = struct.unpack(">I", data[pos:pos + 4])[0]
    record = json.loads(data[pos + 4:pos + 4 + length])
    pos += 4 + length
    header = json.dumps(record["header"], separators=(",", ":"), ensure_ascii=False).encode()
    out.append(AESGCM(data_key).decrypt(bytes(record["nonce"]), bytes(record["ciphertext_and_tag"]), header).hex())
print(" ".join(out))
)";
  const auto run = test_support::run_program(
      {"/usr/bin/python3", "-c", script, out.string(), std::string(kPassphrase)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The end event decrypts to nothing, so the join leaves a blank before the newline.
  EXPECT_EQ(
      run.out,
      test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>("echo hi\r\n"), 9)) + " " +
          test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>("hi\r\n"), 4)) + " " +
          test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>("\x1b[0m$ "), 6)) +
          " \n");
}

TEST(PortableExport, TwoExportsDifferOnlyInTheManifest) {
  ExportFixture f;
  auto first = f.run();
  auto second = f.run();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::size_t n1 = 12 + manifest_length(*first);
  const std::size_t n2 = 12 + manifest_length(*second);
  // The two manifest lengths are measured separately because byte arrays are stored as decimal
  // numbers: 7 takes one digit, 200 takes three. The form of std::equal with four iterators also
  // requires equal lengths.
  EXPECT_TRUE(std::equal(first->begin() + n1, first->end(), second->begin() + n2, second->end()));
}

TEST(PortableExport, Refusals) {
  {
    ExportFixture incomplete(false);
    EXPECT_EQ(message(incomplete.run()), "Incomplete recordings cannot be exported.");
  }
  ExportFixture f;
  EXPECT_EQ(message(f.run(std::string(11, 'p'))), "Portable recording key inputs invalid.");
  EXPECT_EQ(message(f.run(std::string(1025, 'p'))), "Portable recording key inputs invalid.");
  // The passphrase length is counted in bytes, not characters: four characters of three bytes
  // reach 12 and pass, while 11 bytes are refused above.
  EXPECT_EQ(message(f.run("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac")),
            "ok");  // 4 x 3 bytes
  // Key and passphrase are right here and only the owner differs, which gets its own sentence,
  // apart from a wrong key.
  auto other = test_binding();
  other.owner_id = "user-2";
  EXPECT_EQ(message(export_portable_recording(f.path, f.key, other, kPassphrase)),
            "Recording key binding mismatch.");
  EXPECT_EQ(message(export_portable_recording(f.path, test_support::test_wrapping_key(0x44),
                                              test_binding(), kPassphrase)),
            "Recording key authentication failed.");
  // From here on the good recording is replaced, so the checks that need it have to come earlier.
  // Seven bytes cannot fill the eight-byte magic; the next case has all eight but a different
  // ending, and so reaches the version check.
  test_support::write_file(f.path, std::vector<std::uint8_t>{'V', 'W', 'R', 'E', 'C', '0', '0'});
  EXPECT_EQ(message(f.run()), "Recording file truncated.");
  test_support::write_file(f.path,
                           std::vector<std::uint8_t>{'V', 'W', 'R', 'E', 'C', '0', '0', '2'});
  EXPECT_EQ(message(f.run()), "Recording file version invalid.");
  // A torn end event: the recording its gone writer left is incomplete;
  // while a writer of this process has the file, the frame is unfinished.
  auto cut = f.built.bytes;
  cut.pop_back();
  test_support::write_file(f.path, cut);
  EXPECT_EQ(message(f.run()), "Incomplete recordings cannot be exported.");
  {
    auto opened = platform::file_io::system_file_io().open_regular_for_read(f.path, 1 << 20);
    ASSERT_TRUE(opened);
    // The guard takes the identity of the opened file, not its path. While it is in scope, the
    // same cut bytes that just counted as incomplete are reported as truncated.
    const capture_file::WrittenRecording writing(opened->identity());
    EXPECT_EQ(message(f.run()), "Recording frame truncated.");
  }
  // Above 64 MiB the open refuses (a sparse file is enough).
  { std::ofstream sparse(f.path, std::ios::binary | std::ios::trunc); }
  // One byte over the limit is the smallest size that must be refused. The block above has already
  // closed the stream, leaving an empty file to extend.
  fs::resize_file(f.path, kExportSourceLimit + 1);
  EXPECT_EQ(message(f.run()), "Recording file exceeds limit or has invalid type.");
}

TEST(PortableExport, RandomnessFailure) {
  ExportFixture f;
  test_support::FailingRandom none;
  EXPECT_EQ(message(export_portable_recording(f.path, f.key, test_binding(), kPassphrase, none)),
            "Portable recording randomness unavailable.");
}

TEST(PortableExport, WritingThePackage) {
  ExportFixture f;
  auto package = f.run();
  ASSERT_TRUE(package);
  const fs::path out = f.dir.path() / "r.vwexp";
  ASSERT_EQ(message(write_export_package(out, *package)), "ok");
  EXPECT_EQ(test_support::read_file(out), *package);
  struct stat status {};
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The right magic and a manifest length of zero get past the content check, so the refusals
  // below concern the destination.
  const std::vector<std::uint8_t> other = {'V', 'W', 'E', 'X', 'P', '0', '0', '1', 0, 0, 0, 0};
  EXPECT_EQ(message(write_export_package(out, other)),
            "Export destination unavailable; choose an unused filename.");
  EXPECT_EQ(test_support::read_file(out), *package);
  // The link dangles on purpose: an open that followed it would create the target, which the check
  // after the write would notice.
  fs::create_symlink(f.dir.path() / "target", f.dir.path() / "link.vwexp");
  EXPECT_EQ(message(write_export_package(f.dir.path() / "link.vwexp", other)),
            "Export destination unavailable; choose an unused filename.");
  EXPECT_FALSE(fs::exists(f.dir.path() / "target"));
  EXPECT_EQ(
      message(write_export_package(f.dir.path() / "a.vwexp",
                                   std::vector<std::uint8_t>{'V', 'W', 'E', 'X', 'P', '0', '0'})),
      "Encrypted export package invalid.");
  // A recording is long enough but starts with a different magic, so length alone does not make a
  // package.
  EXPECT_EQ(message(write_export_package(f.dir.path() / "b.vwexp", f.built.bytes)),
            "Encrypted export package invalid.");
  EXPECT_EQ(message(write_export_package(f.dir.path() / "missing" / "c.vwexp", other)),
            "Export destination unavailable; choose an unused filename.");
}

// The package counts as written only once it is flushed: a flush that
// fails says the destination may hold an incomplete package.
TEST(PortableExport, AFailedFlushFailsTheWrite) {
  ExportFixture f;
  auto package = f.run();
  ASSERT_TRUE(package);
  test_support::FileFaults faults;
  // The injected EIO hits the flush of the destination file, after its bytes have been handed
  // over, and reaches the writer through the io argument.
  faults.fail_at({platform::file_io::FileOp::sync_file, "r.vwexp", 1}, EIO);
  EXPECT_EQ(message(write_export_package(f.dir.path() / "r.vwexp", *package, faults.io())),
            "Encrypted export write failed; an incomplete package may remain at the chosen "
            "destination.");
}

}  // namespace capture_export_test
}  // namespace
}  // namespace tessaline::terminal::capture_export
