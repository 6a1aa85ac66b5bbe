// The project source save task over a real download from the hosted API
// peer: the save dialog's answers, the destinations it refuses, the window
// closing while the dialog stands open (also in the started program, through
// the window hook), an account change before the copy, and that every path
// releases the download slot and leaves neither the staged source nor a
// staging file behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/credential_store_memory.h"
#include "platform/shell/headless.h"
#include "src/source_download.h"
#include "tests/lib/headless_app.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/text_file.h"

namespace tessaline::source_download {
namespace {
namespace source_save_task_test {

namespace fs = std::filesystem;
using Reply = test_support::hosted_api::Peer::ProjectSourceReply;

// The peer serves the source under these ids, repeats them in its metadata, and the tests request
// the same pair, so the three places must change together.
constexpr const char* kProject = "3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kUpload = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";

using test_support::read_text_file;

// Sorted because directory iteration has no specified order and callers compare whole lists. It
// does not descend into subdirectories, and it throws if the directory is missing, so callers pass
// directories that exist.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

// A dialog that runs `during` while it stands open, then answers `chosen`.
class ActingDialogs final : public shell::Dialogs {
 public:
  // An empty `during` means the dialog does nothing but answer. A non-empty one usually captures
  // test locals by reference, so those must outlive the save.
  ActingDialogs(std::function<void()> during, std::optional<shell::ChosenLocation> chosen)
      : during_(std::move(during)), chosen_(std::move(chosen)) {}
  bool message(const shell::MessageDialog&) override { return false; }
  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog&) override {
    return std::nullopt;
  }
  // The answer is returned even when `during_` has just closed the window or switched the account.
  // The task therefore receives a usable destination, and only its own check after the dialog can
  // stop the save.
  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog& dialog) override {
    seen = dialog;
    // Calling an empty std::function throws std::bad_function_call, hence the test first.
    if (during_) during_();
    return chosen_;
  }
  shell::SaveDialog seen;

 private:
  std::function<void()> during_;
  std::optional<shell::ChosenLocation> chosen_;
};

// Each test sets the peer's reply with serve(), runs one or more saves through save() or
// save_to(), then calls expect_clean(). The client points at `store` and the options at `slot`,
// both declared before their users, so they are destroyed after them.
class SourceSaveTask : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    peer.add_account({"user-2", "bob@example.test", "pw-bob"});
    // A fatal failure here skips the test body, since the client below is bound to this fixed port
    // and could reach no peer.
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    desktop_api::ClientOptions client_options;
    client_options.credential_store = &store;
    client_options.api_base_url = "http://127.0.0.1:8787";
    client = desktop_api::DesktopApiClient::make(std::move(client_options)).value();
    fs::create_directory(staging.path() / "tmp");
    // The fixture hands in its own slot so that save() can see it taken and expect_clean() can see
    // it released.
    options.slot = &slot;
    options.staging_directory = staging.path() / "tmp";
    sign_in();
  }
  void TearDown() override { peer.stop(); }

  // Takes a new session from the peer and applies it against the client's generation as read at
  // this moment. It can therefore run again in mid-test, also from inside a dialog, to switch
  // accounts.
  void sign_in(const char* account = "user-1") {
    const std::string cookie = "quarrymint_session=" + peer.issue_session(account);
    ASSERT_TRUE(
        client->apply_session_change(SecretString(cookie), false, client->account_generation()));
  }
  // The metadata's size is read from `content` before the string is moved into the reply; moving
  // first would announce the wrong length.
  void serve(std::string content) {
    Reply r;
    r.metadata = {{"upload",
                   {{"id", kUpload},
                    {"project_id", kProject},
                    {"filename", "deploy.sh"},
                    {"mime", "text/x-shellscript"},
                    {"size", content.size()}}}};
    r.content = std::move(content);
    peer.set_project_source(kProject, kUpload, r);
  }
  // Downloads, then runs the save task with `dialogs`.
  std::string save(shell::Dialogs& dialogs, std::function<bool()> window_open = {}) {
    // A failed download is returned with the prefix "download: ", so it can't be mistaken for a
    // message of the save task that a test expects.
    auto prepared = download_for_save(shell::Window{"main"}, *client, kProject, kUpload, options);
    if (!prepared) return "download: " + prepared.error().message;
    // The slot stays taken after the download has finished; the prepared source carries it into
    // the save.
    EXPECT_TRUE(slot.load());
    SourceSaveRequest request{"main", kProject, kUpload, std::move(window_open)};
    // The prepared source is moved into the worker, and the local itself ends with this function.
    // Check for leftovers only after save() has returned.
    const auto outcome =
        project_source_save_worker(dialogs, *client, std::move(*prepared), request);
    // Success and cancellation both come back as serialized JSON and failures as the bare message,
    // so one string comparison covers each path.
    return outcome ? plan_export::serialize_save_outcome(*outcome) : outcome.error().message;
  }
  std::string save_to(const std::optional<shell::ChosenLocation>& chosen) {
    shell::ScriptedDialogs dialogs;
    dialogs.answer_location(chosen);
    return save(dialogs);
  }
  // The `true` marks the location as a local file; the remote URL case below builds its location
  // with `false`.
  shell::ChosenLocation at(const fs::path& path) { return {true, path.string()}; }
  // Nothing of the download or the save is left but the destinations.
  void expect_clean(const char* name) {
    EXPECT_FALSE(slot.load()) << name;
    EXPECT_TRUE(names(options.staging_directory).empty()) << name;
    // Other files are allowed here, because destinations pile up over the cases of one test. Only
    // names with the staging prefix count as leftovers.
    for (const auto& file : names(destinations.path()))
      EXPECT_FALSE(file.starts_with(".tessaline-source-")) << name << ": " << file;
  }

  test_support::hosted_api::Peer peer;
  platform::MemoryCredentialStore store;
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  test_support::TempDir staging;
  test_support::TempDir destinations;
  std::atomic<bool> slot{false};
  DownloadOptions options;
};

TEST_F(SourceSaveTask, DialogAnswersAndDestinations) {
  const std::string script = "#!/bin/sh\necho deployed\n";
  serve(script);
  const fs::path existing = destinations.path() / "existing.sh";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // any save runs.
  std::ofstream(existing) << "previous";
  fs::create_directory(destinations.path() / "folder.sh");
  const fs::path link = destinations.path() / "link.sh";
  fs::create_symlink(existing, link);
  struct Case {
    const char* name;
    std::optional<shell::ChosenLocation> chosen;
    std::string answer;
  };
  // The script is 10 + 14 = 24 bytes, so this reads {"status":"saved","file_bytes":24}.
  const std::string saved =
      R"({"status":"saved","file_bytes":)" + std::to_string(script.size()) + "}";
  const Case cases[] = {
      {"new file", at(destinations.path() / "deploy.sh"), saved},
      {"existing file replaced", at(existing), saved},
      {"dismissed", std::nullopt, R"({"status":"cancelled"})"},
      {"remote URL", shell::ChosenLocation{false, "https://example.com/deploy.sh"},
       "Choose a local file destination."},
      {"directory", at(destinations.path() / "folder.sh"), "Choose a regular file destination."},
      {"link", at(link), "Choose a regular file destination."},
      {"unsupported name", at(destinations.path() / "deploy.exe"),
       "Project source format is unsupported."},
      {"missing directory", at(destinations.path() / "gone" / "deploy.sh"),
       "Unable to stage the source. Check disk space and permissions."},
  };
  // The cases share one destination directory and run in order, each with a new download. A slot
  // left taken by one case would show in its own check.
  for (const Case& c : cases) {
    EXPECT_EQ(save_to(c.chosen), c.answer) << c.name;
    expect_clean(c.name);
  }
  // Later cases must leave the two saved files alone. The link points at existing.sh, so it also
  // has to remain a link rather than be replaced by a file.
  EXPECT_EQ(read_text_file(destinations.path() / "deploy.sh"), script);
  EXPECT_EQ(read_text_file(existing), script);
  EXPECT_TRUE(fs::is_symlink(link));
  // The full list proves that the refused cases created neither deploy.exe nor the directory
  // "gone".
  EXPECT_EQ(names(destinations.path()),
            (std::vector<std::string>{"deploy.sh", "existing.sh", "folder.sh", "link.sh"}));
}

// Zero bytes is a valid source: it is saved and reported like any other, not treated as a failed
// download.
TEST_F(SourceSaveTask, AnEmptySourceMakesAnEmptyFile) {
  serve("");
  EXPECT_EQ(save_to(at(destinations.path() / "empty.sh")), R"({"status":"saved","file_bytes":0})");
  EXPECT_EQ(read_text_file(destinations.path() / "empty.sh"), "");
  expect_clean("empty");
}

TEST_F(SourceSaveTask, TheDialogProposesTheSourceNameInTheMainWindow) {
  serve("#!/bin/sh\n");
  // A dismissed dialog is enough here, as the proposal is recorded before the answer is given.
  ActingDialogs dialogs({}, std::nullopt);
  EXPECT_EQ(save(dialogs), R"({"status":"cancelled"})");
  EXPECT_EQ(dialogs.seen.title, "Save project source");
  EXPECT_EQ(dialogs.seen.default_name, "deploy.sh");
  EXPECT_EQ(dialogs.seen.parent_window, "main");
  EXPECT_TRUE(dialogs.seen.filter_name.empty());
  expect_clean("cancelled");
}

TEST_F(SourceSaveTask, TheWindowClosingOrTheAccountChangingWhileTheDialogIsOpen) {
  // More than one copy block, so the copy itself runs several checks.
  serve("#!/bin/sh\n" + std::string(2 * 1'048'576 + 5, '#'));
  // Stays true until the dialog runs its action, so the checks before the dialog pass and the one
  // that fails must come later.
  bool open = true;
  const fs::path destination = destinations.path() / "deploy.sh";
  ActingDialogs closing([&] { open = false; }, at(destination));
  EXPECT_EQ(save(closing, [&] { return open; }), "The app window closed.");
  expect_clean("window closed");

  // No window check is passed this time, so only the account change can end the save.
  ActingDialogs switching([&] { sign_in("user-2"); }, at(destination));
  EXPECT_EQ(save(switching), "Your account changed. Download the source again.");
  EXPECT_FALSE(fs::exists(destination));
  expect_clean("account changed");

  // The previous dialog left the client signed in as user-2. Saving to the same destination now
  // succeeds, which shows that neither refusal blocks a later attempt.
  sign_in("user-1");
  shell::ScriptedDialogs dialogs;
  dialogs.answer_location(at(destination));
  // 10 bytes of first line plus 2 * 1,048,576 + 5 of filler make 2,097,167.
  EXPECT_EQ(save(dialogs), R"({"status":"saved","file_bytes":2097167})");
  EXPECT_EQ(fs::file_size(destination), 2'097'167u);
  expect_clean("large");
}

TEST_F(SourceSaveTask, AClosedWindowBeforeTheDialogShowsNone) {
  serve("#!/bin/sh\n");
  shell::ScriptedDialogs dialogs;
  // The message carries no "download: " prefix, so the download itself succeeded and the save task
  // made the refusal.
  EXPECT_EQ(save(dialogs, [] { return false; }), "The app window closed.");
  EXPECT_TRUE(dialogs.shown().empty());
  expect_clean("closed before");
}

// The save inside the started program: the client is the application's
// managed one, and the main window closes through the headless shell and
// the window hook, as the desktop shell closes it.
class SourceSaveInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    // The command's download stages in the user's temporary directory.
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. If
    // TMPDIR was unset, this stays empty and TearDown removes the variable instead of setting it.
    if (tmpdir != nullptr) saved_tmpdir = tmpdir;
    ::setenv("TMPDIR", staging.path().c_str(), 1);
    lib::StartupParts parts;
    parts.new_desktop_api_client =
        [this]() -> Result<std::unique_ptr<desktop_api::DesktopApiClient>> {
      desktop_api::ClientOptions client_options;
      client_options.credential_store = &store;
      client_options.api_base_url = "http://127.0.0.1:8787";
      return desktop_api::DesktopApiClient::make(std::move(client_options));
    };
    app = std::make_unique<test_support::HeadlessApp>(parts);
    // Borrowed from the application's state; the pointer dangles once TearDown resets `app`.
    client = &app->handle().state<desktop_api::DesktopApiClient>();
    const std::string cookie = "quarrymint_session=" + peer.issue_session("user-1");
    ASSERT_TRUE(
        client->apply_session_change(SecretString(cookie), false, client->account_generation()));
    Reply reply;
    reply.metadata = {{"upload",
                       {{"id", kUpload},
                        {"project_id", kProject},
                        {"filename", "deploy.sh"},
                        {"mime", "text/x-shellscript"},
                        {"size", kScript.size()}}}};
    reply.content = kScript;
    peer.set_project_source(kProject, kUpload, reply);
  }
  // The application goes first, while the peer its client talks to is still running and TMPDIR
  // still names the staging directory.
  void TearDown() override {
    app.reset();
    peer.stop();
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Also called from inside an open dialog, where the drain runs nested within the worker's call
  // to save_file.
  void close_main_window() {
    app->app().destroy_window("main");
    app->drain();
  }
  // Nothing was written and nothing of the download is left.
  void expect_nothing_written() {
    // Stricter than a search for staging names: both directories must be completely empty, so a
    // test that saves successfully can't use this.
    EXPECT_TRUE(names(destinations.path()).empty());
    EXPECT_TRUE(names(staging.path()).empty());
    EXPECT_FALSE(source_download_slot().load());
  }

  const std::string kScript = "#!/bin/sh\necho deployed\n";
  test_support::hosted_api::Peer peer;
  platform::MemoryCredentialStore store;
  test_support::TempDir staging;
  test_support::TempDir destinations;
  std::optional<std::string> saved_tmpdir;
  std::unique_ptr<test_support::HeadlessApp> app;
  desktop_api::DesktopApiClient* client = nullptr;
};

TEST_F(SourceSaveInTheProgram, AMainWindowClosedBeforeTheDialogEndsTheCommandUnshown) {
  close_main_window();
  // The answer a shown dialog would take: the save would go through.
  app->app().dialogs().answer_location(
      shell::ChosenLocation{true, (destinations.path() / "deploy.sh").string()});
  // Runs the command by name with JSON arguments; a failure arrives as a JSON string holding the
  // message.
  const test_support::Answer answer =
      app->call("save_project_source", Json{{"projectId", kProject}, {"uploadId", kUpload}}.dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("The app window closed."));
  EXPECT_TRUE(app->app().dialogs().shown().empty());
  expect_nothing_written();
}

TEST_F(SourceSaveInTheProgram, ClosingTheMainWindowWhileTheDialogIsOpenEndsTheSave) {
  // Control returns while the window is open: the command works as before.
  app->app().dialogs().answer_location(std::nullopt);
  const test_support::Answer dismissed =
      app->call("save_project_source", Json{{"projectId", kProject}, {"uploadId", kUpload}}.dump());
  EXPECT_EQ(dismissed.value, Json::parse(R"({"status":"cancelled"})"));

  DownloadOptions options;
  options.staging_directory = staging.path();
  // The command is bypassed from here on, because the dialog has to act while open and the worker
  // accepts a dialog object directly.
  auto prepared = download_for_save(shell::Window{"main"}, *client, kProject, kUpload, options);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const fs::path destination = destinations.path() / "deploy.sh";
  ActingDialogs closing([&] { close_main_window(); },
                        shell::ChosenLocation{true, destination.string()});
  // The watch is created while the main window still exists; the window goes away only once the
  // dialog is open.
  const SourceSaveRequest request{"main", kProject, kUpload, main_window_watch(*client)};
  const auto outcome = project_source_save_worker(closing, *client, std::move(*prepared), request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The app window closed.");
  EXPECT_EQ(closing.seen.title, "Save project source");
  // `prepared` is still in scope, though moved from, so the freed slot and empty staging directory
  // are the worker's doing and not the result of this local's destruction.
  expect_nothing_written();
}

}  // namespace source_save_task_test
}  // namespace
}  // namespace tessaline::source_download
