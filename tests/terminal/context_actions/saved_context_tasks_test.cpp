// The saved-context tasks on a saved context of one pinned document: the
// document pinned through the chooser (a double of the native dialog, of
// which this machine has none), the context's sources (all, or the one an
// item cites), the context itself, and its review while the account stays
// signed in; the key is never created.
#include "src/terminal/context_actions/saved_context_tasks.h"

#include <string>
#include <variant>

#include "tests/terminal/diagnosis/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace saved_context_tasks_test {

namespace tasks = saved_context_tasks;

// Runs the pin, load and review-preparation tasks against the fixture's stores, with ChosenFile
// answering for the file dialog. The two later tests start from save_document_context, which pins
// a two-line document, compiles a context that selects it and returns the context's id. Each task
// call takes a store access and a binding from caller(); once change_account has run, a binding
// taken earlier is stale and must be refused. Outcomes are compared by their exact sentence, where
// message() gives "ok" for a success.
class ChosenFile : public shell::Dialogs {
 public:
  explicit ChosenFile(std::optional<shell::ChosenLocation> chosen) : chosen_(std::move(chosen)) {}
  bool message(const shell::MessageDialog&) override { return false; }
  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog& dialog) override {
    // The title is recorded before the answer is returned, so the test can check the dialog text
    // in every row, the cancelled and refused ones included.
    title = dialog.title;
    return chosen_;
  }
  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog&) override {
    return std::nullopt;
  }
  std::string title;

 private:
  std::optional<shell::ChosenLocation> chosen_;
};

class SavedContextTasks : public RetainedReviewTest {
 protected:
  // Each call builds a new value, so a test may clear the key pointer in its own copy without
  // affecting later calls. The value points at keys_ and does not own it, so it must not outlive
  // the fixture.
  review_tasks::ScopeStoreAccess access() {
    return review_tasks::ScopeStoreAccess{std::string(kIdentifier), where_->data.path(), &keys_};
  }
  // A saved context of the document's two lines; its context_id.
  std::string save_document_context() {
    document_ = pin_document(document_file("first line\nsecond line\n"));
    auto compiled = run(ipc::context_action::Compile{
        ContextRequest{{context::DocumentSelection{document_, 1, 2}}, 65'536, 65'536}});
    EXPECT_TRUE(compiled) << message(compiled);
    // The GoogleTest ASSERT macros need a function that returns void, so a failed compile is only
    // recorded above and gives an empty id here. Callers must check that the id is not empty
    // before they use it.
    return compiled ? (*compiled)["preview"]["context_id"].get<std::string>() : std::string();
  }
  std::size_t pinned_files() {
    std::size_t count = 0;
    // ends_with adds 1 or 0, so files with another ending do not disturb the count.
    for (const auto& name : files_in(stores().documents_dir)) count += name.ends_with(".vdoc");
    return count;
  }
  std::string document_;
};

TEST_F(SavedContextTasks, PinsOnlyALocalFileThePersonChose) {
  const std::string file = document_file("alpha\nbeta\n").string();
  const struct {
    std::string name;
    std::optional<shell::ChosenLocation> chosen;
    std::string answer;
    bool pinned;
  } rows[] = {
      {"nothing chosen", std::nullopt, "ok", false},
      {"a URL", shell::ChosenLocation{false, "https://example.test/notes.txt"},
       "Choose a local text file.", false},
      {"a local file", shell::ChosenLocation{true, file}, "ok", true},
  };
  // A cancelled chooser is a success that holds no value, while the URL is an error. The sentence
  // alone cannot tell the first row from the third, so each row also states whether a document
  // came back.
  for (const auto& row : rows) {
    ChosenFile dialogs(row.chosen);
    auto imported = tasks::pick_and_import_document(dialogs, access(), caller(), account_,
                                                    records::DocumentKind::file);
    EXPECT_EQ(message(imported), row.answer) << row.name;
    EXPECT_EQ(dialogs.title, "Pin local UTF-8 context \u2014 encrypted copy, no upload");
    EXPECT_EQ(imported && imported->has_value(), row.pinned) << row.name;
  }
  // Three rows leave one stored copy: the cancel and the URL wrote nothing.
  EXPECT_EQ(pinned_files(), 1u);

  // Signed in again while the chooser was open: nothing more is stored.
  const session::Binding before = caller();
  // The binding has to be taken before this change to be the stale one. The file is the same one
  // accepted above, so the changed account is the only new reason for a refusal.
  change_account();
  ChosenFile dialogs(shell::ChosenLocation{true, file});
  EXPECT_EQ(message(tasks::pick_and_import_document(dialogs, access(), before, account_,
                                                    records::DocumentKind::file)),
            "Document account session changed.");
  EXPECT_EQ(pinned_files(), 1u);
}

TEST_F(SavedContextTasks, ReadTheSavedContextAndTheSourcesItsItemsCite) {
  const std::string id = save_document_context();
  ASSERT_FALSE(id.empty());
  auto saved = tasks::load_review_context(access(), caller(), id);
  ASSERT_TRUE(saved) << message(saved);
  EXPECT_EQ(saved->context_id, id);
  // Sixty-four letters a name no context saved here, so the lookup answers with a refusal and not
  // with an empty context.
  EXPECT_EQ(message(tasks::load_review_context(access(), caller(), std::string(64, 'a'))),
            "Saved context unavailable.");

  const context::ContextSource document = context::DocumentSelection{document_, 1, 2};
  // The index is optional and counts from zero. The context has one item, so 0 is its only valid
  // index and 1, equal to the item count, is the first one refused.
  const struct {
    std::string name;
    std::optional<std::size_t> index;
    std::string answer;
  } rows[] = {
      {"every source", std::nullopt, "ok"},
      {"the first item's", 0, "ok"},
      {"past the last item", 1, "Context citation index invalid."},
  };
  for (const auto& row : rows) {
    auto sources = tasks::load_saved_context_sources(access(), caller(), id, row.index);
    EXPECT_EQ(message(sources), row.answer) << row.name;
    if (sources) {
      // The assertion comes before front(), which must not be called on an empty vector.
      ASSERT_EQ(sources->size(), 1u) << row.name;
      EXPECT_TRUE(std::holds_alternative<context::DocumentSelection>(sources->front())) << row.name;
    }
  }
  review_tasks::ScopeStoreAccess keyless = access();
  // Only this copy loses its keys; the id and the caller stay the ones accepted above, so the
  // refusal comes from the missing key access.
  keyless.keys = nullptr;
  EXPECT_EQ(message(tasks::load_saved_context_sources(keyless, caller(), id, std::nullopt)),
            "Recording key unavailable.");
}

TEST_F(SavedContextTasks, TheReviewNeedsTheSameAccountAndSourcesAsSaved) {
  const std::string id = save_document_context();
  ASSERT_FALSE(id.empty());
  auto saved = tasks::load_review_context(access(), caller(), id);
  ASSERT_TRUE(saved) << message(saved);
  auto attached = context::attach_destination_review(caller(), *saved, destination());
  ASSERT_TRUE(attached) << message(attached);
  // One binding serves both calls below. The first succeeds and the second fails with the same
  // arguments, which ties the refusal to the account change between them.
  const session::Binding reviewer = caller();

  auto prepared = tasks::prepare_review_request(access(), reviewer, account_, *attached,
                                                destination(), kQuestion, {});
  ASSERT_TRUE(prepared) << message(prepared);
  EXPECT_EQ(prepared->review.review_id.size(), 64u);
  // Preparing the request keeps the identity of the attached context, so the review can be traced
  // back to what was saved.
  EXPECT_EQ(prepared->context.context_id, attached->context_id);

  change_account();
  EXPECT_EQ(message(tasks::prepare_review_request(access(), reviewer, account_, *attached,
                                                  destination(), kQuestion, {})),
            "Terminal account session changed.");
}

}  // namespace saved_context_tasks_test
}  // namespace
}  // namespace tessaline::terminal::testing
