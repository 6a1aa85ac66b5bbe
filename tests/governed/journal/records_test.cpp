// Command journal records: the written member sets (nulls kept, `runbook`
// left out), the event hash over the canonical text, both reading forms,
// the name, enumeration and integer rules; and the sequence forms.
#include "src/governed/journal/records.h"

#include <gtest/gtest.h>

#include "src/records/canonical_bytes.h"
#include "tests/support/process.h"

namespace tessaline::terminal_command_journal {
namespace {
namespace records_test {

const std::string kDigest(64, 'c');

// Filled by position, in the order in which the members are written. The issue time 1000 must not
// occur as text in an earlier member, because a later test finds it by searching the written
// binding for "1000".
Binding sample_binding() {
  return {"tenant",
          "workspace",
          "user",
          "11111111-1111-4111-8111-111111111111",
          "22222222-2222-4222-8222-222222222222",
          "33333333-3333-4333-8333-333333333333",
          kDigest,
          kDigest,
          kDigest,
          "key-1",
          std::string(128, 'e'),
          1000,
          1300};
}

// The smallest event: sequence, phase and time are set and the eight optional members stay empty.
// The tests below start from it and change one member.
EventData received(std::uint64_t at = 1000) {
  EventData d;
  d.sequence = 1;
  d.phase = Phase::received;
  d.at = at;
  return d;
}

// Hashes with a separate program, so the expected value doesn't rest on the code under test. The
// program prints the digest first and a file name after it; the first 64 characters are the
// digest.
std::string sha256sum(const std::string& text) {
  return test_support::run_program({"sha256sum"}, text).out.substr(0, 64);
}

TEST(CommandJournalRecords, ReceivedEventWritesEightNullsAndHashesThem) {
  const Json value = to_json(received());
  // The written text keeps the members in their declared order, while the canonical text below has
  // them sorted by name. Only the canonical one is hashed, so the order of writing has no effect
  // on the hash.
  EXPECT_EQ(value.dump(),
            R"({"sequence":1,"previous_hash":null,"phase":"received","at":1000,)"
            R"("request_id":null,"request_digest":null,"consumption":null,"process_id":null,)"
            R"("outcome":null,"exit_code":null,"output_digest":null})");
  int nulls = 0;
  for (const auto& [k, v] : value.items()) nulls += v.is_null();
  EXPECT_EQ(nulls, 8);
  const std::string canonical =
      R"({"at":1000,"consumption":null,"exit_code":null,"outcome":null,"output_digest":null,)"
      R"("phase":"received","previous_hash":null,"process_id":null,"request_digest":null,)"
      R"("request_id":null,"sequence":1})";
  EXPECT_EQ(*records::canonical_bytes_value(value), canonical);
  const auto hash = event_data_hash(received());
  ASSERT_TRUE(hash);
  // Covers the null members as well: leaving them out of the canonical text would give another
  // hash.
  EXPECT_EQ(*hash, sha256sum(canonical));
}

TEST(CommandJournalRecords, EventHashRefusesUnsafeIntegers) {
  // This is 2^53, one past the largest safe integer. The reader takes times up to the top of u64,
  // so an event can be read and still be refused when it is hashed.
  EventData d = received(9'007'199'254'740'992);
  EXPECT_EQ(event_data_hash(d).error().message, "Canonical numbers must be safe integers.");
}

TEST(CommandJournalRecords, StateRunbookMemberLeftOutOrWritten) {
  // The empty third member is the runbook part; the events are added next, each stored with the
  // hash of its own data.
  State state{1, sample_binding(), std::nullopt, {}};
  state.events.push_back({received(), *event_data_hash(received())});
  const Json without = to_json(state);
  // Just schema_version, binding and events. Unlike the optional members of an event, which are
  // written as null, an empty runbook part leaves no key at all.
  ASSERT_EQ(without.size(), 3u);
  EXPECT_FALSE(without.contains("runbook"));
  EXPECT_EQ(*records::read_json_text<State>(without.dump()), state);

  Json with_null = without;
  // A null runbook reads the same as a missing one, so writing the state again would drop the key.
  with_null["runbook"] = nullptr;
  EXPECT_EQ(*records::read_json_value<State>(with_null), state);

  terminal_runbook::RunbookContext context;
  // Most members keep their defaults, such as empty ids and digests. That is enough here, because
  // reading checks names and types and leaves the rules on content to
  // check_runbook_journal_source.
  context.schema_version = 1;
  context.kind = "terminal_runbook_dispatch_context";
  context.source.runbook_revision = 1;
  state.runbook = context;
  const Json with = to_json(state);
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(with.at("runbook").at("kind"), "terminal_runbook_dispatch_context");
  EXPECT_EQ(*records::read_json_text<State>(with.dump()), state);
}

TEST(CommandJournalRecords, MissingOptionalReadsAsNull) {
  Json value = to_json(received());
  // Taking out an optional member gives the same event as null, in both reading forms. The same is
  // done to `at` below, which is required and so makes the read fail.
  value.erase("request_id");
  EXPECT_EQ(*records::read_json_value<EventData>(value), received());
  EXPECT_EQ(*records::read_json_text<EventData>(value.dump()), received());
  value.erase("at");
  // Errors from a parsed value carry no position; those from text end with line and column.
  EXPECT_EQ(records::read_json_value<EventData>(value).error().message, "missing field `at`");
}

TEST(CommandJournalRecords, PhaseNamesExactAndSingleMemberObject) {
  Json value = to_json(received());
  // Names are matched with their case, so a capital letter makes this an unknown variant.
  value["phase"] = "Received";
  EXPECT_EQ(records::read_json_value<EventData>(value).error().message,
            "unknown variant `Received`, expected one of `received`, `consume_pending`, "
            "`consumed`, `dispatch_boundary`, `started`, `finished`");
  // An enumeration may also be an object with the name as its only key and null as the value. An
  // object with no key or with two is refused, as it names no single variant.
  value["phase"] = Json{{"received", nullptr}};
  EXPECT_EQ(records::read_json_value<EventData>(value)->phase, Phase::received);
  value["phase"] = Json::object();
  EXPECT_FALSE(records::read_json_value<EventData>(value));
  value["phase"] = Json{{"received", nullptr}, {"started", nullptr}};
  EXPECT_FALSE(records::read_json_value<EventData>(value));
  value["phase"] = 0;
  EXPECT_EQ(records::read_json_value<EventData>(value).error().message,
            "invalid type: integer `0`, expected string or map");
  // A finished event with sequence 1 and no previous hash still reads. The reader takes each event
  // by itself and doesn't hold the order of phases or the hash chain against it.
  value["phase"] = "finished";
  value["outcome"] = "timed_out";
  EXPECT_EQ(records::read_json_value<EventData>(value)->outcome, Outcome::timed_out);
  EXPECT_EQ(records::enum_text(Outcome::timed_out), "timed_out");
}

TEST(CommandJournalRecords, BindingRefusesBatchListingThe13Names) {
  Json value = to_json(sample_binding());
  // An unknown key is refused even when its value is null, so a null can't be used to slip in a
  // member that the type lacks.
  value["batch"] = nullptr;
  EXPECT_EQ(records::read_json_value<Binding>(value).error().message,
            "unknown field `batch`, expected one of `tenant_id`, `workspace_id`, "
            "`requester_id`, `device_id`, `grant_id`, `nonce`, `grant_digest`, `review_digest`, "
            "`command_digest`, `issuer_key_id`, `grant_signature`, `issued_at`, `expires_at`");
  // Column 28 is the closing quote of the second key. The error comes as soon as the name repeats,
  // before the reader gets to notice that the other twelve members are missing.
  const std::string text = R"({"tenant_id":"t","tenant_id":"t"})";
  EXPECT_EQ(records::read_json_text<Binding>(text).error().message,
            "duplicate field `tenant_id` at line 1 column 28");
}

TEST(CommandJournalRecords, IntegerWidths) {
  struct Case {
    const char* member;
    Json value;
    bool ok;
  };
  // Pairs at the edges of each width: exit codes are signed 32-bit, so 2147483647 passes and
  // 2147483648 fails; process ids are unsigned 32-bit, so 4294967295 passes and -1 fails. Nothing
  // is converted for `at`: the string "5" and the float 5.0 are refused, though both stand for 5.
  const Case cases[] = {
      {"exit_code", -1, true},
      {"exit_code", 2147483647, true},
      {"exit_code", 2147483648LL, false},
      {"exit_code", -2147483649LL, false},
      {"process_id", -1, false},
      {"process_id", 4294967295LL, true},
      {"process_id", 4294967296LL, false},
      {"at", "5", false},
      {"at", 5.0, false},
  };
  for (const Case& c : cases) {
    Json value = to_json(received());
    // Replaces the null or the number that the written event already has, so the member is never
    // present twice.
    value[c.member] = c.value;
    EXPECT_EQ(records::read_json_value<EventData>(value).has_value(), c.ok)
        << c.member << " " << c.value.dump();
  }
  EventData d = received();
  d.exit_code = -1;
  // Negative exit codes keep their sign when written.
  EXPECT_EQ(to_json(d).at("exit_code"), -1);
  // The position given is that of the number's last character: the minus sign is at column 54 and
  // the 1 at column 55.
  EXPECT_EQ(records::read_json_text<EventData>(R"({"sequence":1,"phase":"received","at":1,)"
                                               R"("process_id":-1})")
                .error()
                .message,
            "invalid value: integer `-1`, expected u32 at line 1 column 55");
}

TEST(CommandJournalRecords, ObservationWritesEightMembers) {
  // By position: binding, phase, outcome, last time observed, process started, exit code, output
  // digest, retry authorized.
  Observation o{sample_binding(),
                Phase::finished,
                Outcome::unknown,
                1200,
                true,
                std::nullopt,
                std::nullopt,
                false};
  const Json value = to_json(o);
  ASSERT_EQ(value.size(), 8u);
  // Collected into a list rather than a set, so the order of writing is tested along with the
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "phase", "outcome", "last_observed_at",
                                            "process_started", "exit_code", "output_digest",
                                            "retry_authorized"}));
  // Outcome::unknown is written by name and so stays apart from null, which means that no outcome
  // is recorded.
  EXPECT_EQ(value.at("outcome"), "unknown");
  EXPECT_TRUE(value.at("exit_code").is_null());
  EXPECT_TRUE(value.at("output_digest").is_null());
}

TEST(CommandJournalRecords, BindingCopiesMemberByMember) {
  const Binding a = sample_binding();
  Binding b = a;
  EXPECT_EQ(a, b);
  // Comparing the written forms as well would show a member lost in copying even if the equality
  // operator passed over it.
  EXPECT_EQ(to_json(a), to_json(b));
}

// Sequence forms.

TEST(CommandJournalRecords, EventPhasesMatchUpToTheShorterList) {
  // The views point at string literals, so they stay valid in the copies that the cases hold.
  const std::vector<std::string_view> six = {"received",          "consume_pending", "consumed",
                                             "dispatch_boundary", "started",         "finished"};
  const auto events = [](const char* text) { return Json::parse(text).get<std::vector<Json>>(); };
  // The last event carries an outcome beside its phase, to show that other members of the data
  // don't affect the match.
  const auto full = events(
      R"([{"data":{"phase":"received"}},{"data":{"phase":"consume_pending"}},)"
      R"({"data":{"phase":"consumed"}},{"data":{"phase":"dispatch_boundary"}},)"
      R"({"data":{"phase":"started"}},{"data":{"phase":"finished","outcome":"succeeded"}}])");
  struct Case {
    const char* what;
    std::vector<Json> events;
    std::vector<std::string_view> expected;
    // True means only that no compared pair differs. One event against six names compares one
    // pair, and six events against no names compare none; both match. A caller that needs a
    // complete journal can't learn that from this result.
    bool match;
  };
  const Case cases[] = {
      {"the six phases", full, six, true},
      {"nothing expected", full, {}, true},
      {"fewer events than names", events(R"([{"data":{"phase":"received"}}])"), six, true},
      {"one phase out of place", events(R"([{"data":{"phase":"consumed"}}])"), six, false},
      {"phase in upper case", events(R"([{"data":{"phase":"Received"}}])"), six, false},
      {"phase not a string", events(R"([{"data":{"phase":["received"]}}])"), six, false},
      {"no data", events(R"([{"phase":"received"}])"), six, false},
      {"data not an object", events(R"([{"data":"received"}])"), six, false},
      {"an event that is text", events(R"(["received"])"), six, false},
  };
  // The malformed events, such as a missing phase or data that is text, must give false and not
  // throw.
  for (const Case& c : cases)
    EXPECT_EQ(event_phases_match(c.events, c.expected), c.match) << c.what;
}

TEST(SeqForm, JournalEventDataOfElevenAndTen) {
  // In the sequence form the position stands for the name, so all eleven places must be there,
  // nulls included.
  const auto read = records::read_json_text<EventData>(
      R"([1,null,"received",1000,null,null,null,null,null,null,null])");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, received());
  // Ten elements fail although the missing last one could be null: the leniency for absent
  // optional members holds for objects, not for arrays.
  EXPECT_EQ(records::read_json_value<EventData>(
                Json::parse(R"([1,null,"received",1000,null,null,null,null,null,null])"))
                .error()
                .message,
            "invalid length 10, expected struct EventData with 11 elements");
  // Too many elements give a different message from too few, so both sides are tested.
  EXPECT_EQ(records::read_json_value<EventData>(
                Json::parse(R"([1,null,"received",1000,null,null,null,null,null,null,null,null])"))
                .error()
                .message,
            "invalid length 12, expected fewer elements in array");
}

TEST(SeqForm, JournalEventArrayAndObjectDataReadTheSame) {
  // The line break inside the raw string is plain JSON white space. Sequence 0 and the hash "h"
  // read as well, since the reader looks at the type and not at the meaning.
  const auto from_array =
      records::read_json_value<Event>(Json::parse(R"([[0,null,"received",5,null,null,null,null,
        null,null,null],"h"])"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->data.sequence, 0u);
  EXPECT_FALSE(from_array->data.previous_hash);
  EXPECT_EQ(from_array->data.at, 5u);
  EXPECT_FALSE(from_array->data.consumption);
  EXPECT_FALSE(from_array->data.outcome);
  EXPECT_EQ(from_array->hash, "h");
  EventData data = from_array->data;
  // The two forms can be mixed by level: here the event is an array while its data is an object,
  // and the result equals the one read from arrays throughout.
  const auto from_object = records::read_json_value<Event>(Json::array({to_json(data), "h"}));
  ASSERT_TRUE(from_object);
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(records::read_json_value<Event>(Json::array({to_json(data)})).error().message,
            "invalid length 1, expected struct Event with 2 elements");
}

TEST(SeqForm, JournalPhaseAndOutcomeNulls) {
  // The first two elements, sequence and previous hash; what each test appends starts with the
  // phase.
  const std::string head = R"([1,null,)";
  // A null phase fails in both forms, but with different words. The text reader stops at the first
  // letter of the null, column 9 after `[1,null,`, and the value reader names the type it found.
  EXPECT_EQ(
      records::read_json_text<EventData>(head + R"(null,1,null,null,null,null,null,null,null])")
          .error()
          .message,
      "expected value at line 1 column 9");
  EXPECT_EQ(records::read_json_value<EventData>(
                Json::parse(head + R"(null,1,null,null,null,null,null,null,null])"))
                .error()
                .message,
            "invalid type: null, expected string or map");
  // An absent outcome is null; a present one is read.
  EXPECT_TRUE(records::read_json_text<EventData>(
      head + R"("finished",1,null,null,null,null,{"failed":null},null,null])"));
  // The first 30 characters end just after the comma that follows the name, which leaves the list
  // of variants and the position out of the comparison.
  EXPECT_EQ(records::read_json_text<EventData>(
                head + R"("dispatched",1,null,null,null,null,null,null,null])")
                .error()
                .message.substr(0, 30),
            "unknown variant `dispatched`, ");
  // A finished event without an outcome still reads; the reader doesn't tie one member to another.
  EXPECT_TRUE(records::read_json_text<EventData>(
      head + R"("finished",1,null,null,null,null,null,null,null])"));
}

TEST(SeqForm, JournalConsumptionForms) {
  const Json five = Json::array({"r", "rd", "c", "d", 9});
  // The consumption is the seventh element, index 6, which the lines below replace to test its own
  // length and types.
  Json data =
      Json::array({2, "p", "consumed", 5, "r", "rd", five, nullptr, nullptr, nullptr, nullptr});
  const auto read = records::read_json_value<EventData>(data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->consumption, (Consumption{"r", "rd", "c", "d", 9}));
  // The outer array still has its eleven elements, so the error names the inner struct.
  data[6] = Json::array({"r", "rd", "c", "d"});
  EXPECT_EQ(records::read_json_value<EventData>(data).error().message,
            "invalid length 4, expected struct Consumption with 5 elements");
  // The length is right again, and the last element fails for being text: digits in a string are
  // not turned into a number.
  data[6] = Json::array({"r", "rd", "c", "d", "9"});
  EXPECT_EQ(records::read_json_value<EventData>(data).error().message,
            "invalid type: string \"9\", expected u64");
}

TEST(SeqForm, JournalBindingLengths) {
  const Json object = to_json(sample_binding());
  Json array = Json::array();
  // Works because the written object keeps the members in declared order. With sorted keys the
  // values would land in the wrong places.
  for (const auto& [k, v] : object.items()) array.push_back(v);
  EXPECT_EQ(*records::read_json_value<Binding>(array), sample_binding());
  Json longer = array;
  // Fourteen elements, one more than the binding has members.
  longer.push_back("extra");
  EXPECT_EQ(records::read_json_value<Binding>(longer).error().message,
            "invalid length 14, expected fewer elements in array");
  // The first 13 are read before the length counts: a bad one wins.
  longer[12] = "1300";
  EXPECT_EQ(records::read_json_value<Binding>(longer).error().message,
            "invalid type: string \"1300\", expected u64");
  // Taken from the untouched array, not from the longer one: without index 12, the expiry, twelve
  // elements are left.
  array.erase(12);
  EXPECT_EQ(records::read_json_value<Binding>(array).error().message,
            "invalid length 12, expected struct Binding with 13 elements");
}

TEST(SeqForm, JournalRunbookContextSourceLength) {
  // The nine members of the source in order. Its short texts are neither UUIDs nor digests, yet
  // they read, as only types and lengths count here.
  Json source = Json::array({"r", 1, "m", "p", "pd", "s", "sd", 0, "c"});
  Json context = Json::array(
      {1, "terminal_runbook_dispatch_context", "p", "s", source, "a", "b", "c", "r", "rd", 5, "k"});
  EXPECT_TRUE(records::read_json_value<RunbookContext>(context));
  source.erase(8);
  // The source, now without its ninth element, goes back in at index 4. The context itself still
  // has twelve, so the error is about the source.
  context[4] = source;
  EXPECT_EQ(records::read_json_value<RunbookContext>(context).error().message,
            "invalid length 8, expected struct Source with 9 elements");
  context.erase(11);
  // Puts a full source back, so that the missing twelfth element of the context is the one thing
  // left to fail.
  context[4] = Json::array({"r", 1, "m", "p", "pd", "s", "sd", 0, "c"});
  EXPECT_EQ(records::read_json_value<RunbookContext>(context).error().message,
            "invalid length 11, expected struct RunbookContext with 12 elements");
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::terminal_command_journal

namespace tessaline::terminal_command_journal {
namespace {
namespace records_test {

// The reading rules the journal loader and the runbook audit rely on, as
// texts: which inputs read and which fail (the wording is the reader's).
TEST(CommandJournalRecords, ReaderEdgeCasesAsText) {
  const std::string binding = to_json(sample_binding()).dump();
  const std::string data = to_json(received()).dump();
  // Built from texts rather than by the writer, so that the cases can join the same pieces into
  // well-formed and broken records.
  const std::string event = R"({"data":)" + data + R"(,"hash":"h"})";
  const struct {
    const char* name;
    // Fixes the record type for the row's text. The lambdas capture nothing and so convert to
    // plain function pointers, which lets rows for different types share one table.
    bool (*read)(const std::string&);
    std::string text;
    // Only success or failure is compared. Some results are easy to get wrong: -0 is refused as an
    // exit code while -2147483648 passes, 1e3 is refused although it is a whole number, and a
    // repeated member fails even when the first value was null. White space after the record is
    // accepted, a letter is not.
    bool ok;
  } cases[] = {
      {"state of four elements",
       [](const std::string& s) { return bool(records::read_json_text<State>(s)); },
       "[1," + binding + ",null,[]]", true},
      {"state of two elements",
       [](const std::string& s) { return bool(records::read_json_text<State>(s)); },
       "[1," + binding + "]", false},
      {"state followed by a line feed",
       [](const std::string& s) { return bool(records::read_json_text<State>(s)); },
       R"({"schema_version":1,"binding":)" + binding + R"(,"events":[]})" + "\n", true},
      {"state followed by a letter",
       [](const std::string& s) { return bool(records::read_json_text<State>(s)); },
       R"({"schema_version":1,"binding":)" + binding + R"(,"events":[]})" + "x", false},
      {"events not an array",
       [](const std::string& s) { return bool(records::read_json_text<State>(s)); },
       R"({"schema_version":1,"binding":)" + binding + R"(,"events":{}})", false},
      {"exit code -0",
       [](const std::string& s) { return bool(records::read_json_text<EventData>(s)); },
       R"({"sequence":1,"phase":"received","at":1,"exit_code":-0})", false},
      {"exit code -2147483648",
       [](const std::string& s) { return bool(records::read_json_text<EventData>(s)); },
       R"({"sequence":1,"phase":"received","at":1,"exit_code":-2147483648})", true},
      {"sequence 1e3",
       [](const std::string& s) { return bool(records::read_json_text<EventData>(s)); },
       R"({"sequence":1e3,"phase":"received","at":1})", false},
      {"at at the top of u64",
       [](const std::string& s) { return bool(records::read_json_text<EventData>(s)); },
       R"({"sequence":1,"phase":"received","at":18446744073709551615})", true},
      {"a null then a value for one member",
       [](const std::string& s) { return bool(records::read_json_text<EventData>(s)); },
       R"({"sequence":1,"phase":"received","at":1,"outcome":null,"outcome":"failed"})", false},
      {"unknown key with null value",
       [](const std::string& s) { return bool(records::read_json_text<EventData>(s)); },
       R"({"sequence":1,"phase":"received","extra":null})", false},
      {"event hash null",
       [](const std::string& s) { return bool(records::read_json_text<Event>(s)); },
       R"({"data":)" + data + R"(,"hash":null})", false},
      {"event array of data only",
       [](const std::string& s) { return bool(records::read_json_text<Event>(s)); },
       "[" + data + "]", false},
      {"event", [](const std::string& s) { return bool(records::read_json_text<Event>(s)); }, event,
       true},
      {"binding issued_at 2^64",
       [](const std::string& s) { return bool(records::read_json_text<Binding>(s)); },
       std::string(binding).replace(binding.find("1000"), 4, "18446744073709551616"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.ok) << c.name;
}

TEST(CommandJournalRecords, RunbookContextKeysAndNulls) {
  terminal_runbook::RunbookContext context;
  context.schema_version = 1;
  context.kind = "terminal_runbook_dispatch_context";
  context.source.runbook_revision = 1;
  const std::string text = to_json(context).dump();
  std::string escaped = text;
  escaped.replace(escaped.find(R"("kind")"), 6, R"("\u006bind")");
  EXPECT_EQ(*records::read_json_text<terminal_runbook::RunbookContext>(escaped), context);
  std::string upper = text;
  // Unlike the escape, a capital letter makes another key, and the read fails.
  upper.replace(upper.find(R"("kind")"), 6, R"("Kind")");
  EXPECT_FALSE(records::read_json_text<terminal_runbook::RunbookContext>(upper));
  Json with_null = to_json(context);
  // The source is a required member, so null doesn't stand for an empty one.
  with_null["source"] = nullptr;
  EXPECT_FALSE(records::read_json_text<terminal_runbook::RunbookContext>(with_null.dump()));
  // Starts again from the good context, or the null source would make the next read fail whatever
  // the version.
  with_null = to_json(context);
  // This is 2^32, one past the largest unsigned 32-bit number; it must be refused, not cut down to
  // 0.
  with_null["schema_version"] = 4294967296LL;
  EXPECT_FALSE(records::read_json_text<terminal_runbook::RunbookContext>(with_null.dump()));
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::terminal_command_journal
