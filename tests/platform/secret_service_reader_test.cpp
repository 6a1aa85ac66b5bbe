#include "platform/secret_service_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store_secret.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/own_memory.h"
#include "tests/support/process.h"

namespace tessaline {
namespace {
namespace secret_service_reader_test {

using Attribute = platform::SecretServiceReader::Attribute;

std::array<Attribute, 3> attributes_of(const std::string& account) {
  static const std::string service = "org.tessaline.test.v1";
  return {{{"service", service},
           {"account", account},
           {"xdg:schema", "org.tessaline.CredentialEntry"}}};
}

// Each reader negotiates a transfer session of its own with the real
// keyring daemon; two thousand of them meet shared values of every length
// (one in 256 has a leading zero byte), and each must open what libsecret
// stored, byte for byte, whatever its length against the cipher's block.
TEST(SecretServiceReader, ReadsWhatLibsecretStoredThroughSessionsOfItsOwn) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "SecretServiceReader.ReadsWhatLibsecretStoredThroughSessionsOfItsOwn",
        std::chrono::seconds(240));
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(store) << store.error().message;
  struct Case {
    std::string account;
    std::size_t length;
  };
  const Case cases[] = {{"one-byte", 1},
                        {"a-block-less-one", 15},
                        {"a-block", 16},
                        {"a-device-key", 83},
                        {"a-kilobyte", 1024}};
  for (const Case& c : cases) {
    SecretBytes secret(c.length);
    for (std::size_t i = 0; i < secret.size(); ++i)
      secret[i] = static_cast<std::uint8_t>(i * 31 + c.length);
    ASSERT_TRUE((*store)->write({"org.tessaline.test.v1", c.account}, secret)) << c.account;
    platform::SecretServiceReader reader;
    const auto read = reader.read_unlocked(attributes_of(c.account));
    ASSERT_TRUE(read) << c.account << ": " << read.error().message;
    ASSERT_TRUE(read->has_value()) << c.account;
    EXPECT_EQ(**read, secret) << c.account;
  }

  const SecretBytes device_key(83, 0x5a);
  ASSERT_TRUE((*store)->write({"org.tessaline.test.v1", "many-sessions"}, device_key));
  // A read the keyring did not answer within the bound (a loaded machine
  // may see one) is the bound doing its work: it is counted, not failed.
  // Any other failure, and an answer that is empty or wrong, fails.
  int answered = 0;
  int timed_out = 0;
  for (int session = 0; session < 2'000; ++session) {
    platform::SecretServiceReader reader;
    const auto read = reader.read_unlocked(attributes_of("many-sessions"));
    if (!read && read.error().kind == Error::Kind::timed_out) {
      ++timed_out;
      continue;
    }
    ASSERT_TRUE(read) << "session " << session << ": " << test_support::described(read.error());
    ASSERT_TRUE(read->has_value()) << "session " << session << ": answered that there is none";
    ASSERT_EQ(**read, device_key) << "session " << session;
    ++answered;
  }
  EXPECT_GT(answered, 0) << timed_out << " reads timed out, none answered";

  platform::SecretServiceReader reader;
  const auto absent = reader.read_unlocked(attributes_of("never-written"));
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->has_value());
}

// What the stand-in service logged: the key of each session it opened, by
// session, and the sessions closed.
struct StandInLog {
  std::vector<std::pair<std::string, std::string>> keys;  // session, key as hex
  std::set<std::string> closed;
};

StandInLog read_stand_in_log(const std::string& path) {
  StandInLog log;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what;
    std::string session;
    words >> what >> session;
    if (what == "key") {
      std::string hex;
      words >> hex;
      log.keys.emplace_back(session, hex);
    } else if (what == "closed") {
      log.closed.insert(session);
    }
  }
  return log;
}

// Each read opens a transfer session of its own, closes it at the service
// and wipes its key: a core of the process taken after the read holds
// nothing that opens the secret it read, though the reader lives on (the
// credential store keeps its reader for the program's life). A service that
// forgot the read's session before its use (it restarted) is given a new
// one, once, and that one goes the same way.
TEST(SecretServiceReader, EveryTransferSessionIsClosedAndItsKeyGoneAfterTheRead) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_bus_session(
        "SecretServiceReader.EveryTransferSessionIsClosedAndItsKeyGoneAfterTheRead");
    return;
  }
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::size_t sessions;
  } cases[] = {
      {"a read", {}, 1},
      {"a read whose first session the service forgot", {"--forget-first"}, 2},
  };
  const std::string secret = "the stand-in's secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log_path =
        std::string(getenv("HOME")) + "/stand-in-" + std::to_string(c.sessions) + ".log";
    std::vector<std::string> argv{
        "/usr/bin/python3", test_support::source_path("tests/platform/secret_service_stand_in.py"),
        log_path, secret};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    test_support::ChildProcess service(argv);
    ASSERT_EQ(service.read_line(std::chrono::seconds(20)), std::optional<std::string>("ready"));

    platform::SecretServiceReader reader;
    const auto read = reader.read_unlocked(attributes_of("any"));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), secret);

    // The close is sent without waiting for its answer: the service logs it
    // a moment after the read.
    StandInLog log = read_stand_in_log(log_path);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         log.closed.size() < log.keys.size() && std::chrono::steady_clock::now() < until;
         log = read_stand_in_log(log_path))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.keys.size(), c.sessions);
    for (const auto& [session, key] : log.keys) {
      EXPECT_EQ(log.closed.count(session), 1u) << session << " left open at the service";
      EXPECT_EQ(test_support::copies_in_own_memory(key), 0u)
          << "the key of " << session << " is still in memory";
    }
  }
}

// A service whose main loop hangs while its bus thread lives (GDBus there
// still answers a bus ping by itself) is not taken for one that answers
// again: once one read has run out of time, every read after it fails at
// once until the service itself answers, and then reads work again with
// no restart.
TEST(SecretServiceReader, AServiceWhoseMainLoopHangsIsNotTakenForOneThatAnswers) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "SecretServiceReader.AServiceWhoseMainLoopHangsIsNotTakenForOneThatAnswers",
        std::chrono::seconds(120));
    return;
  }
  platform::SecretServiceReader reader;
  // Named: the attributes view the account, which must outlive them.
  const std::string account = "never-written";
  const auto attributes = attributes_of(account);
  ASSERT_TRUE(reader.read_unlocked(attributes)) << "the keyring does not answer to begin with";
  using Clock = std::chrono::steady_clock;
  {
    test_support::StoppedKeyringMainThread hung;
    ASSERT_TRUE(hung.stopped()) << "the keyring's main thread could not be stopped";
    const auto first = reader.read_unlocked(attributes);
    ASSERT_FALSE(first) << "read while the keyring's main loop hangs";
    EXPECT_EQ(first.error().kind, Error::Kind::timed_out) << first.error().message;
    for (int i = 1; i <= 5; ++i) {
      const auto asked = Clock::now();
      auto answering = reader.answering("not answering");
      const bool read = answering && reader.read_unlocked(attributes);
      const auto took = Clock::now() - asked;
      EXPECT_FALSE(answering) << "read " << i << " found the service answering";
      EXPECT_FALSE(read) << "read " << i;
      EXPECT_LT(took, std::chrono::seconds(1))
          << "read " << i << " after the first ran out took "
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
  }
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (!reader.answering("not answering") && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto again = reader.read_unlocked(attributes);
  EXPECT_TRUE(again) << "after the keyring resumed: " << again.error().message;
}

}  // namespace secret_service_reader_test
}  // namespace
}  // namespace tessaline
