// The graph context fetch against the hosted API peer's target revisions.
#include "src/terminal/context/compile.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/context/reopen.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context/graph_context_fixture.h"

namespace tessaline::terminal::graph_context {
namespace {
namespace graph_context_ipc_test {

using ::tessaline::test_support::message;

// Differs from kUnknownRevision in the last character alone (e against f), so matching on a prefix
// would confuse the two. Tests call serve() for this id but never for kUnknownRevision, which gets
// the peer's own answer or a route set by the test.
constexpr char kOtherRevision[] = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c8e";
constexpr char kUnknownRevision[] = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c8f";
constexpr char kFactA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kFactB[] = "bbbbbbbb-0000-4000-8000-000000000002";

// Joins the two ends of a fetch: binding() gives the scope the client side works under, serve()
// sets what the peer answers, and revision_gets() reads the peer's request log to show what was
// really sent.
struct GraphContext : desktop_api::HostedApiTest {
  // Built afresh on each call, so it carries the client's account generation at that moment. The
  // workspace-1 here is what an answer's workspace_id is held against.
  session::Binding binding() {
    return session::Binding{"https://api.example.test",
                            "tenant-1",
                            "workspace-1",
                            "user-1",
                            "device-1",
                            "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                            client->account_generation()};
  }
  // Counts over the peer's whole log by path ending, whatever the HTTP method. The leading slash
  // and the full id make sure that a similar id is not counted.
  std::size_t revision_gets(std::string_view revision_id) {
    std::size_t count = 0;
    for (const auto& r : peer.requests())
      count += r.path.ends_with("/targets/revisions/" + std::string(revision_id)) ? 1 : 0;
    return count;
  }
  // The id goes in twice, as the key the peer serves under and inside the body, so the answer
  // names the revision that was asked for. Both web-01 and db-01 are present under each served id.
  void serve(const std::string& revision_id) {
    peer.set_target_revision(
        revision_id, graph_response(graph_revision(
                         Json::array({graph_fact(kFactA, "web-01"), graph_fact(kFactB, "db-01")}),
                         revision_id)));
  }
};

TEST_F(GraphContext, OneGetPerRevision) {
  ASSERT_TRUE(login());
  serve(kRevisionId);
  serve(kOtherRevision);
  // Two selections share kRevisionId, one source is not a graph selection, and one names a
  // revision the peer does not have.
  const std::vector<context::ContextSource> sources = {
      GraphSelection{kRevisionId, "web-01"},
      context::SourceSelection{"0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9", 1, 1, false},
      GraphSelection{kRevisionId, "db-01"},
      GraphSelection{kOtherRevision, "web-01"},
      GraphSelection{kUnknownRevision, "web-01"},
  };
  auto items = fetch_graph_context(sources, binding(), *client);
  ASSERT_TRUE(items) << message(items);
  // Five sources, less the SourceSelection and the unknown revision, leave three entries. They are
  // keyed by revision and asset together, so web-01 appears once under each served revision.
  EXPECT_EQ(items->size(), 3u);
  EXPECT_TRUE(items->contains({kRevisionId, "web-01"}));
  EXPECT_TRUE(items->contains({kRevisionId, "db-01"}));
  EXPECT_TRUE(items->contains({kOtherRevision, "web-01"}));
  EXPECT_EQ(revision_gets(kRevisionId), 1u);
  EXPECT_EQ(revision_gets(kOtherRevision), 1u);
  EXPECT_EQ(revision_gets(kUnknownRevision), 1u);  // a 404 leaves no entry and no failure
}

TEST_F(GraphContext, SelectionsAreCheckedBeforeAnyCall) {
  ASSERT_TRUE(login());
  // Taken after login, so that any requests login makes are not counted against the fetches below.
  const std::size_t before = peer.requests().size();
  // One asset name is refused for its length, the other for its slash; both give the same message.
  for (const std::string& asset : {std::string(129, 'a'), std::string("web/01")}) {
    const std::vector<context::ContextSource> sources = {GraphSelection{kRevisionId, asset}};
    EXPECT_EQ(message(fetch_graph_context(sources, binding(), *client)),
              "Graph context selection invalid.");
  }
  const std::vector<context::ContextSource> none = {
      context::SourceSelection{"0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9", 1, 1, false}};
  auto empty = fetch_graph_context(none, binding(), *client);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Covers all three fetches above: the two refused ones and the one with no graph source, which
  // succeeds with an empty map.
  EXPECT_EQ(peer.requests().size(), before);
}

TEST_F(GraphContext, UnreachableApiKeepsWhatWasFetched) {
  ASSERT_TRUE(login());
  serve(kRevisionId);
  const std::vector<context::ContextSource> first = {GraphSelection{kRevisionId, "web-01"}};
  ASSERT_TRUE(fetch_graph_context(first, binding(), *client));
  // From here a request gets no HTTP status at all. The fetch is still expected to succeed with an
  // empty map, whereas a status such as 403 fails it.
  peer.stop();
  const std::vector<context::ContextSource> both = {GraphSelection{kOtherRevision, "web-01"}};
  auto items = fetch_graph_context(both, binding(), *client);
  ASSERT_TRUE(items) << message(items);
  EXPECT_TRUE(items->empty());
}

TEST_F(GraphContext, OtherDenialsFailTheFetch) {
  ASSERT_TRUE(login());
  serve(kRevisionId);
  for (const int status : {403, 410, 500}) {
    peer.route("GET", ".*/targets/revisions/" + std::string(kUnknownRevision),
               [status](const httplib::Request&, httplib::Response& response) {
                 response.status = status;
                 response.set_content(R"({"error":"denied"})", "application/json");
               });
    // The first revision is served normally, yet one denial fails the whole call: with 403 the
    // result is "Terminal metadata request denied (403)." and no partial map.
    const std::vector<context::ContextSource> sources = {
        GraphSelection{kRevisionId, "web-01"}, GraphSelection{kUnknownRevision, "web-01"}};
    EXPECT_EQ(message(fetch_graph_context(sources, binding(), *client)),
              "Terminal metadata request denied (" + std::to_string(status) + ").");
  }
}

TEST_F(GraphContext, AnswerOfAnotherWorkspaceFails) {
  ASSERT_TRUE(login());
  Json revision = graph_revision(Json::array({graph_fact(kFactA, "web-01")}));
  // Changed before graph_response wraps the revision. The binding says workspace-1, so an answer
  // that arrives normally is still refused for its scope.
  revision["workspace_id"] = "workspace-2";
  peer.set_target_revision(kRevisionId, graph_response(revision));
  const std::vector<context::ContextSource> sources = {GraphSelection{kRevisionId, "web-01"}};
  EXPECT_EQ(message(fetch_graph_context(sources, binding(), *client)),
            "Graph context revision or scope mismatch.");
}

// Graph sources through the compile and its rechecks, with the facts the
// hosted API peer serves for a target revision.
struct CompilePipelineGraph : GraphContext {
  // Everything but the map is fixed, so two compiles in one test differ by the fetched items
  // alone. One temporary directory stands for all three stores.
  Result<context::ContextPreview> compile(const context::GraphItemMap& items) {
    return context::compile_context(
        {dir.path(), dir.path(), dir.path()}, binding(), key,
        context::ContextRequest{{GraphSelection{kRevisionId, "web-01"}}, 65'536, 65'536}, items);
  }
  tessaline::test_support::TempDir dir;
  // The compile and the later rechecks must be given the same key, so it lives in the fixture.
  SecretBytes key = SecretBytes(32, 0x33);
};

TEST_F(CompilePipelineGraph, FactsOfATargetRevision) {
  ASSERT_TRUE(login());
  serve(kRevisionId);
  const std::vector<context::ContextSource> sources = {GraphSelection{kRevisionId, "web-01"}};
  auto items = fetch_graph_context(sources, binding(), *client);
  ASSERT_TRUE(items) << message(items);
  auto preview = compile(*items);
  ASSERT_TRUE(preview) << message(preview);
  EXPECT_EQ(preview->schema_version, 4);
  // The peer serves two facts, but the request selects web-01, so db-01 does not become an item.
  ASSERT_EQ(preview->items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<context::GraphCitation>(preview->items[0].citation));
  ASSERT_TRUE(preview->items[0].redaction);
  EXPECT_NE(preview->items[0].text.view().find("10.0.0.1:443"), std::string_view::npos);
  EXPECT_TRUE(context::validate_saved_context(*preview, binding(), preview->context_id));

  const context::ContextStores stores{dir.path(), dir.path(), dir.path()};
  auto same = context::recheck_context_item_sources(stores, binding(), key, *preview, *items);
  ASSERT_TRUE(same) << message(same);
  // The recheck gives one flag per preview item, true while the map still backs what was compiled.
  EXPECT_EQ(*same, std::vector<bool>{true});
  auto resolved = context::resolve_context_citation(stores, binding(), key, *preview, 0, *items);
  ASSERT_TRUE(resolved) << message(resolved);
  EXPECT_TRUE(std::holds_alternative<context::VerifiedResolution>(*resolved));

  // The revision's facts changed under the same id, or are gone.
  Json changed = graph_fact(kFactA, "web-01");
  changed["value"] = "10.0.0.2:443";
  peer.set_target_revision(kRevisionId,
                           graph_response(graph_revision(Json::array({changed}), kRevisionId)));
  auto refetched = fetch_graph_context(sources, binding(), *client);
  ASSERT_TRUE(refetched) << message(refetched);
  EXPECT_EQ(*context::recheck_context_item_sources(stores, binding(), key, *preview, *refetched),
            std::vector<bool>{false});
  // An empty map makes the item false too; it is not an error, and the dereference relies on that.
  EXPECT_EQ(*context::recheck_context_item_sources(stores, binding(), key, *preview, {}),
            std::vector<bool>{false});

  // Without the map the source is left out, unread.
  auto unfetched = compile({});
  ASSERT_TRUE(unfetched) << message(unfetched);
  // A missing map entry does not fail the compile: the source moves to the exclusions with a
  // reason, and has no digest because no content was read.
  ASSERT_EQ(unfetched->exclusions.size(), 1u);
  EXPECT_EQ(unfetched->exclusions[0].reason, "source_unavailable");
  EXPECT_EQ(unfetched->exclusions[0].source_digest, std::nullopt);
}

}  // namespace graph_context_ipc_test
}  // namespace
}  // namespace tessaline::terminal::graph_context
