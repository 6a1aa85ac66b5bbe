// Project source records, the identifier and slot rules, and the transfer
// against the hosted API peer on the development origin, with a stand-in
// for the save task that copies the staged bytes and commits them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/source_download.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/text_file.h"

namespace tessaline::source_download {
namespace {
namespace project_source_test {

constexpr const char* kProject = "3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kUpload = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
constexpr const char* kInvalid = "Project source metadata is invalid.";
constexpr const char* kUnsupported = "Project source format is unsupported.";

// The defaults form an accepted record under kProject and kUpload, so a row changes just the field
// its rule is about.
Source record(std::string filename = "deploy.sh", std::string mime = "text/x-shellscript",
              std::uint64_t size = 10) {
  return {kUpload, kProject, std::move(filename), std::move(mime), size};
}

// Returns an empty string for an accepted record and the message otherwise, which lets a table row
// state both in one field. The record is held against kProject and kUpload.
std::string checked(const Source& source) {
  const auto result = check_project_source(source, kProject, kUpload);
  return result ? "" : result.error().message;
}

TEST(ProjectSourceRecords, FormatRules) {
  struct Case {
    const char* label;
    Source source;
    std::string expected;
  };
  // The name's ending is matched without regard to case, the MIME type exactly. A name that is
  // malformed in itself gives the invalid message; a well-formed one whose ending and type do not
  // go together gives the unsupported one. The name "json" passes without a dot, while "Makefile"
  // does not. The length limit counts the ending: 251 + 4 is 255 and passes, 252 + 4 is 256 and
  // fails. The size may be 0 and may equal 5'368'709'120, but not exceed it.
  const std::vector<Case> cases = {
      {"shell script", record(), ""},
      {"shell as python", record("deploy.sh", "text/x-python"), kUnsupported},
      {"tar.gz in capitals", record("Archive.TAR.GZ", "application/gzip"), ""},
      {"gz alone", record("backup.gz", "application/gzip"), kUnsupported},
      {"TXT", record("notes.TXT", "text/plain"), ""},
      {"mime case", record("notes.txt", "Text/Plain"), kUnsupported},
      {"name json", record("json", "application/json"), ""},
      {"Makefile", record("Makefile", "text/plain"), kUnsupported},
      {"trailing dot", record("notes.", "text/plain"), kUnsupported},
      {".env", record(".env", "text/plain"), kInvalid},
      {"slash", record("a/b.txt", "text/plain"), kInvalid},
      {"colon", record("C:x.txt", "text/plain"), kInvalid},
      {"backslash", record("a\\b.txt", "text/plain"), kInvalid},
      {"tab", record("a\tb.txt", "text/plain"), kInvalid},
      {"C1 control", record("a\xc2\x9f.txt", "text/plain"), kInvalid},
      {"empty", record("", "text/plain"), kInvalid},
      {"255 bytes", record(std::string(251, 'n') + ".txt", "text/plain"), ""},
      {"256 bytes", record(std::string(252, 'n') + ".txt", "text/plain"), kInvalid},
      {"spaces and letters", record("r\xc3\xa9sum\xc3\xa9 final.pdf", "application/pdf"), ""},
      {"5 GiB", record("a.zip", "application/zip", 5'368'709'120), ""},
      {"5 GiB and a byte", record("a.zip", "application/zip", 5'368'709'121), kInvalid},
      {"empty source", record("a.txt", "text/plain", 0), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(checked(c.source), c.expected) << c.label;
  Source other = record();
  other.id = std::string(kUpload);
  other.id[0] = 'A';  // differs in letter case only
  EXPECT_EQ(checked(other), kInvalid);
  // Starts from a fresh record so that the project id is the one field that differs. It is set to
  // a well-formed identifier, so the refusal comes from the mismatch.
  other = record();
  other.project_id = kUpload;
  EXPECT_EQ(checked(other), kInvalid);
}

TEST(ProjectSourceRecords, Readers) {
  const std::string upload = R"({"id":"i","project_id":"p","filename":"f","mime":"m","size":3})";
  EXPECT_TRUE(read_source_metadata(R"({"upload":)" + upload + "}"));
  // Unknown keys are ignored both beside the upload and inside it, and so is white space after the
  // end.
  EXPECT_TRUE(read_source_metadata(
      R"({"x":[1,{}],"upload":{"extra":null,"id":"i","project_id":"p","filename":"f","mime":"m","size":3}} )"));
  // Arrays are read by position: the outer one holds the upload, the inner one its five fields in
  // their order. The refused rows show that four or six values will not do.
  EXPECT_TRUE(read_source_metadata(R"([["i","p","f","m",3]])"));
  // Covers a missing or repeated upload, a repeated field, a null id, text after the end, and
  // sizes that are not plain unsigned integers. 1e3 is refused although its value is whole.
  const std::vector<std::string> refused = {
      "{}",
      R"({"upload":)" + upload + R"(,"upload":)" + upload + "}",
      R"([["i","p","f","m"]])",
      R"([["i","p","f","m",3,4]])",
      R"([])",
      R"({"upload":{"id":"i","project_id":"p","filename":"f","mime":"m","size":-1}})",
      R"({"upload":{"id":"i","project_id":"p","filename":"f","mime":"m","size":1.5}})",
      R"({"upload":{"id":"i","project_id":"p","filename":"f","mime":"m","size":1e3}})",
      R"({"upload":{"id":"i","project_id":"p","filename":"f","mime":"m","size":"3"}})",
      R"({"upload":{"id":null,"project_id":"p","filename":"f","mime":"m","size":3}})",
      R"({"upload":{"id":"i","id":"i","project_id":"p","filename":"f","mime":"m","size":3}})",
      R"({"upload":)" + upload + "} x",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_source_metadata(text)) << text;
  // This reader takes the bare record, without the object that wraps it under "upload".
  EXPECT_EQ(read_project_source(upload)->size, 3u);
}

TEST(ProjectSourcePaths, IdentifiersAndSlot) {
  EXPECT_EQ(project_source_path(kProject, kUpload).value(),
            std::string("/api/projects/") + kProject + "/uploads/" + kUpload);
  // Capital hex digits are accepted and go into the path as given, not lowered.
  EXPECT_EQ(project_source_path("3F2B8C1D-4E5A-4B6C-8D7E-9F0A1B2C3D4E", kUpload).value(),
            std::string("/api/projects/3F2B8C1D-4E5A-4B6C-8D7E-9F0A1B2C3D4E/uploads/") + kUpload);
  // The rows are an identifier without hyphens, one in braces, one with a URN prefix, one ending
  // in a letter that is not a hex digit, and an empty one. Both positions are tried, since either
  // identifier becomes part of the path.
  for (const char* bad :
       {"3f2b8c1d4e5a4b6c8d7e9f0a1b2c3d4e", "{3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4e}",
        "urn:uuid:3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4e", "3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4g",
        ""}) {
    EXPECT_EQ(project_source_path(bad, kUpload).error().message,
              "Invalid project source identifier.")
        << bad;
    EXPECT_EQ(project_source_path(kProject, bad).error().message,
              "Invalid project source identifier.")
        << bad;
  }
  // The slot is a flag owned by the caller. A claim sets it, and a second claim fails while the
  // first is held instead of waiting for it.
  std::atomic<bool> slot{false};
  auto first = claim_source_download_slot(slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(claim_source_download_slot(slot).error().message,
            "Another source download is active. Finish or cancel it first.");
  EXPECT_TRUE(slot.load());  // the refusal left the first claim's slot held
  first->release();
  EXPECT_TRUE(claim_source_download_slot(slot));
}

using test_support::read_text_file;

// Sorted because a directory iterator gives its entries in no particular order, and the tests
// compare the result with a fixed list.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

using Reply = test_support::hosted_api::Peer::ProjectSourceReply;

class ProjectSourceTransfer : public ::testing::Test {
 protected:
  // The peer's port is fixed, as the client is given the same address, so the set-up fails when
  // something else already listens there. The second account is there for the tests that switch
  // users.
  void SetUp() override {
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    peer.add_account({"user-2", "bob@example.test", "pw-bob"});
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    desktop_api::ClientOptions client_options;
    client_options.credential_store = &store;
    client_options.api_base_url = "http://127.0.0.1:8787";
    client = desktop_api::DesktopApiClient::make(std::move(client_options)).value();
    std::filesystem::create_directory(staging.path() / "tmp");
    options.slot = &slot;
    options.staging_directory = staging.path() / "tmp";
  }
  void TearDown() override { peer.stop(); }

  // Also called in the middle of a test to switch accounts. The change is applied against the
  // generation the client has at that moment.
  void sign_in(const char* account = "user-1") {
    const std::string cookie = "quarrymint_session=" + peer.issue_session(account);
    ASSERT_TRUE(
        client->apply_session_change(SecretString(cookie), false, client->account_generation()));
  }
  // A session change without a cookie is the sign-out.
  void sign_out() {
    ASSERT_TRUE(client->apply_session_change(std::nullopt, false, client->account_generation()));
  }
  // Gives metadata and content that agree. The size is read from the content before the content is
  // moved into the reply, so the move has to stay last. A test that alters the content afterwards
  // gets a record that no longer fits it.
  static Reply reply(std::string content = "#!/bin/sh\n", std::string mime = "text/x-shellscript") {
    Reply r;
    r.metadata = {{"upload",
                   {{"id", kUpload},
                    {"project_id", kProject},
                    {"filename", "deploy.sh"},
                    {"mime", mime},
                    {"size", content.size()}}}};
    r.content = std::move(content);
    return r;
  }
  // The result owns the claim on the slot and the staged file, so a caller that wants to look at
  // either has to keep it.
  Result<PreparedSave> download(const char* window = "main") {
    return download_for_save(shell::Window{window}, *client, kProject, kUpload, options);
  }
  // Drops the prepared save on return. That frees the slot and removes the staged file even after
  // a success, which is why the tests can expect both to be gone after any outcome.
  std::string outcome(const char* window = "main") {
    auto prepared = download(window);
    return prepared ? "" : prepared.error().message;
  }

  test_support::hosted_api::Peer peer;
  // Declared before the client, which is given its address, and so destroyed after it.
  platform::MemoryCredentialStore store;
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  test_support::TempDir staging;
  test_support::TempDir destination_dir;
  std::atomic<bool> slot{false};
  DownloadOptions options;
};

TEST_F(ProjectSourceTransfer, StagesExactlyTheSourceAndSendsOnlyItsHeaders) {
  sign_in();
  peer.set_project_source(kProject, kUpload, reply());
  // Cleared so that the count of two below covers the download alone.
  peer.clear_requests();
  auto prepared = download();
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The slot stays taken after the transfer has ended, for as long as the prepared save exists.
  EXPECT_TRUE(slot.load());
  const auto& staged = prepared->download.staged;
  const std::string name = staged.path().filename().string();
  EXPECT_TRUE(name.starts_with(".tessaline-source-") && name.ends_with(".tmp")) << name;
  // The prefix has 18 characters and the suffix 4, with 36 in between, 58 in all.
  EXPECT_EQ(name.size(), 18u + 36u + 4u);
  EXPECT_EQ(read_text_file(staged.path()), "#!/bin/sh\n");
  EXPECT_EQ(prepared->download.source.filename, "deploy.sh");
  const auto requests = peer.requests();
  // The metadata is asked for first and the content second, under the same path with "/content"
  // added.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, std::string("/api/projects/") + kProject + "/uploads/" + kUpload);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[1].path, requests[0].path + "/content");
  EXPECT_EQ(requests[1].header("accept-encoding"), "identity");
  for (const auto& request : requests) {
    EXPECT_TRUE(request.header("cookie").starts_with("quarrymint_session="));
    // The sum is zero only if neither header was sent, on the metadata request as on the content
    // request.
    EXPECT_EQ(request.header_count("user-agent") + request.header_count("proxy-authorization"), 0u);
  }
  { const PreparedSave released = std::move(*prepared); }
  // The block above moves the save into a local that ends at once, so both the slot and the staged
  // file must be gone by now.
  EXPECT_FALSE(slot.load());
  EXPECT_TRUE(names(options.staging_directory).empty());
}

TEST_F(ProjectSourceTransfer, ContentThatDoesNotMatchItsRecord) {
  sign_in();
  struct Case {
    const char* label;
    std::function<void(Reply&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a byte more",
       [](Reply& r) {
         // Sent in chunks, the reply states no length, so the extra byte shows up while the body
         // is read. The row with a stated length sends the same 11 bytes for a record of 10, and
         // is refused for the mismatch instead.
         r.content += "x";
         r.chunked = true;
       },
       "Source download exceeds its size limit."},
      {"a byte fewer",
       [](Reply& r) {
         // Nine bytes arrive where the record says ten. Without a stated length this can be told
         // only at the end of the stream.
         r.content.pop_back();
         r.chunked = true;
       },
       "The source download is incomplete."},
      {"a stated length a byte more", [](Reply& r) { r.content += "x"; },
       "Project source response does not match its metadata."},
      {"gzip",
       [](Reply& r) {
         // The request asks for the identity encoding, so a compressed reply is refused; the next
         // row shows that naming identity outright is accepted.
         r.content_headers = {{"Content-Encoding", "gzip"}};
       },
       "Project source response does not match its metadata."},
      {"identity encoding",
       [](Reply& r) {
         r.content_headers = {{"Content-Encoding", "identity"}};
       },
       ""},
      {"a charset on the type",
       [](Reply& r) { r.content_type = "text/x-shellscript; charset=utf-8"; },
       "Project source response does not match its metadata."},
      {"a cookie",
       [](Reply& r) {
         r.content_headers = {{"Set-Cookie", "a=b"}};
       },
       "Project source response does not match its metadata."},
      {"content 404", [](Reply& r) { r.content_status = 404; },
       "This source is unavailable or you no longer have access."},
      {"content 403", [](Reply& r) { r.content_status = 403; },
       "This source is unavailable or you no longer have access."},
      {"content 401", [](Reply& r) { r.content_status = 401; },
       "Sign in again to download this source."},
      {"content 500", [](Reply& r) { r.content_status = 500; },
       "The source download failed. Try again."},
      {"metadata with a charset",
       [](Reply& r) { r.metadata_type = "application/json; charset=utf-8"; }, ""},
      {"metadata type in capitals", [](Reply& r) { r.metadata_type = "Application/JSON"; },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata text/json", [](Reply& r) { r.metadata_type = "text/json"; },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata without a type", [](Reply& r) { r.metadata_type = ""; },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata 201", [](Reply& r) { r.metadata_status = 201; },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata 302",
       [](Reply& r) {
         // The redirect is treated like any other status that is not 200, and its target is not
         // used as metadata.
         r.metadata_status = 302;
         r.metadata_headers = {{"Location", "/x"}};
       },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata setting a cookie",
       [](Reply& r) {
         r.metadata_headers = {{"Set-Cookie", "a=b"}};
       },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata stated over 16384",
       [](Reply& r) {
         std::string text = r.metadata.dump();
         // Spaces after the object leave it valid JSON, so the length is the one thing wrong:
         // 16385 bytes, one above the limit. The next row pads to 16384 and passes.
         text.append(16'385 - text.size(), ' ');
         r.metadata = text;
       },
       "Source metadata is unavailable. Check your project access and sign-in."},
      {"metadata of exactly 16384",
       [](Reply& r) {
         std::string text = r.metadata.dump();
         text.append(16'384 - text.size(), ' ');
         r.metadata = text;
       },
       ""},
      {"metadata for another upload", [](Reply& r) { r.metadata["upload"]["id"] = kProject; },
       "Project source metadata is invalid."},
      {"metadata not a record", [](Reply& r) { r.metadata = "[1]"; },
       "Project source metadata is invalid."},
      {"a declared type the name does not take",
       [](Reply& r) {
         // The type changes in the record and in the content header alike, so the two still agree
         // and the refusal must come from the name ending in .sh.
         r.metadata["upload"]["mime"] = "text/x-python";
         r.content_type = "text/x-python";
       },
       "Project source format is unsupported."},
  };
  // Each row alters a fresh reply, so no change carries over. The staging directory and the slot
  // are checked after every row, since one leftover claim would make the rows after it fail with
  // the message about an active download.
  for (const Case& c : cases) {
    Reply r = reply();
    c.change(r);
    peer.set_project_source(kProject, kUpload, r);
    EXPECT_EQ(outcome(), c.expected) << c.label;
    EXPECT_TRUE(names(options.staging_directory).empty()) << c.label;
    EXPECT_FALSE(slot.load()) << c.label;
  }
}

TEST_F(ProjectSourceTransfer, AnEmptySourceAndAnUnknownUpload) {
  sign_in();
  // The record states a size of 0, and the download still gives a staged file, with nothing in it.
  peer.set_project_source(kProject, kUpload, reply("", "text/x-shellscript"));
  auto prepared = download();
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(read_text_file(prepared->download.staged.path()), "");
  { const PreparedSave released = std::move(*prepared); }
  // An upload the service does not know is a 404 of the metadata.
  EXPECT_EQ(download_for_save(shell::Window{"main"}, *client, kProject, kProject, options)
                .error()
                .message,
            "Source metadata is unavailable. Check your project access and sign-in.");
  EXPECT_FALSE(slot.load());
}

TEST_F(ProjectSourceTransfer, ASignOutMidStreamKeepsNothing) {
  sign_in();
  Reply r = reply(std::string(64, 'a') + "\n", "text/plain");
  // The name has to change along with the type, because the ending .sh of the default record would
  // not fit plain text.
  r.metadata["upload"]["filename"] = "notes.txt";
  r.chunked = true;
  // The account changes while the content is being streamed, after the sign-in check at the start
  // has passed. The download has to notice it and discard what it has staged.
  r.after_first_chunk = [this] { sign_out(); };
  peer.set_project_source(kProject, kUpload, r);
  EXPECT_EQ(outcome(), "Your account changed. Download the source again.");
  EXPECT_TRUE(names(options.staging_directory).empty());
  EXPECT_FALSE(slot.load());
}

TEST_F(ProjectSourceTransfer, ChecksBeforeAnyRequest) {
  peer.set_project_source(kProject, kUpload, reply());
  // Nobody is signed in during this test. The window and the identifier are reported first all the
  // same, so both checks come before the one for the sign-in. The window label is matched with its
  // case.
  EXPECT_EQ(outcome("Main"), "Source download requires the main app window.");
  EXPECT_EQ(download_for_save(shell::Window{"main"}, *client, "{" + std::string(kProject) + "}",
                              kUpload, options)
                .error()
                .message,
            "Invalid project source identifier.");
  EXPECT_EQ(outcome(), "Sign in before downloading a project source.");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(slot.load());
}

TEST_F(ProjectSourceTransfer, ASecondDownloadDuringTheSaveIsRefused) {
  sign_in();
  peer.set_project_source(kProject, kUpload, reply());
  auto first = download();
  ASSERT_TRUE(first) << first.error().message;
  peer.clear_requests();
  EXPECT_EQ(outcome(), "Another source download is active. Finish or cancel it first.");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(slot.load());
  // Releasing the claim is enough to let another download start, although the first prepared save
  // and its staged file still exist.
  first->claim.release();
  EXPECT_EQ(outcome(), "");
}

// What the save task does once the user chose `destination`: a second
// staging file beside it, the copy with an account check before each
// block, the flush, and the commit.
Result<std::uint64_t> save_as(desktop_api::DesktopApiClient& client, PreparedSave& prepared,
                              const std::filesystem::path& destination,
                              const std::function<void()>& before_commit = {}) {
  const auto& io = platform::file_io::system_file_io();
  // Taken from the download, not from the client now, so an account change at any time since then
  // makes the checks fail.
  const std::uint64_t generation = prepared.download.account_generation;
  TRY(check_source_save_account(client, generation));
  StagedSource target = TRY(create_source_staging_file(destination.parent_path()));
  // The descriptor is the one the download used, so reading must be set back to the start of the
  // file.
  if (::lseek(prepared.download.staged.fd(), 0, SEEK_SET) != 0) {
    return fail("Unable to read the staged source.");
  }
  // Small on purpose for the loop: the 10-byte script is read as 4, 4 and 2 bytes and then 0, so
  // the account is checked four times.
  std::vector<std::uint8_t> buffer(4);
  for (;;) {
    TRY(check_source_save_account(client, generation));
    const ssize_t got = ::read(prepared.download.staged.fd(), buffer.data(), buffer.size());
    if (got < 0) return fail("Unable to read the staged source.");
    if (got == 0) break;
    if (!io.write_all(target.fd(), std::span(buffer.data(), static_cast<std::size_t>(got)))) {
      return fail("Unable to save source. Check disk space.");
    }
  }
  // The bytes are flushed before the commit, so that the destination is not replaced by a file
  // whose content has yet to reach the disk.
  if (!io.sync_file(target.fd())) return fail("Unable to durably save the source.");
  target.close();
  // The last moment before the commit. A change made here gets past the checks in the loop, so the
  // commit itself has to catch it.
  if (before_commit) before_commit();
  TRY(commit_project_source_save(client, generation, target.path(), destination));
  // Reached only after a successful commit. When the commit fails, TRY returns first and the
  // staging file is still removed with its owner.
  target.keep();
  return prepared.download.source.size;
}

TEST_F(ProjectSourceTransfer, TheSaveReplacesTheDestinationOnlyForTheSameAccount) {
  sign_in();
  peer.set_project_source(kProject, kUpload, reply());
  const auto destination = destination_dir.path() / "deploy.sh";
  std::ofstream(destination) << "previous";
  {
    // The inner scope ends the prepared save, which frees the slot for the second download and
    // empties the staging directory.
    auto prepared = download();
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto saved = save_as(*client, *prepared, destination);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, 10u);
  }
  EXPECT_EQ(read_text_file(destination), "#!/bin/sh\n");
  EXPECT_EQ(names(destination_dir.path()), std::vector<std::string>{"deploy.sh"});
  EXPECT_TRUE(names(options.staging_directory).empty());

  std::ofstream(destination) << "previous";
  {
    auto prepared = download();
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The second account signs in after all bytes are copied and flushed, so the refusal has to
    // come from the commit.
    auto saved = save_as(*client, *prepared, destination, [this] { sign_in("user-2"); });
    EXPECT_EQ(saved.error().message, "Your account changed. Download the source again.");
  }
  // The old content is still there, and the directory holds no staging file beside it.
  EXPECT_EQ(read_text_file(destination), "previous");
  EXPECT_EQ(names(destination_dir.path()), std::vector<std::string>{"deploy.sh"});
  EXPECT_TRUE(names(options.staging_directory).empty());
  EXPECT_FALSE(slot.load());

  // Comes last because the client's session cannot be used afterwards. The generation passed is
  // the current one, so the message is about the session and not about a changed account.
  client->poison_session_lock_for_test();
  EXPECT_EQ(check_source_save_account(*client, client->account_generation()).error().message,
            "The desktop session is unavailable.");
}

}  // namespace project_source_test
}  // namespace
}  // namespace tessaline::source_download
