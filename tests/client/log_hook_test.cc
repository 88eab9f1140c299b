// A connection's own log hook: every debug line of that connection as a
// record that names its address, its number and its call, with the lines
// that the process logger never gets (requests, binds, verdicts); nothing
// for the process logger then, and nothing at all with the debug switch off.
// Against the stand-in server, three connections at once in three threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/standin.h"
#include "tolvane/conn.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"

namespace tolvane {
namespace {

using testing_support::StandinServer;

const std::string kStandin = STANDIN_BIN;

// What a hook kept of one record.
struct Kept {
  std::string address;
  uint64_t connection;
  std::string call, text;
};

class Keeper {
 public:
  std::function<void(const LogRecord&)> Hook() {
    return [this](const LogRecord& r) {
      const std::lock_guard<std::mutex> lock(mutex_);
      kept_.push_back(
          {std::string(r.address), r.connection, std::string(r.call), std::string(r.text)});
    };
  }
  std::vector<Kept> Of(uint64_t connection) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Kept> of;
    for (const Kept& k : kept_) {
      if (k.connection == connection) of.push_back(k);
    }
    return of;
  }
  size_t size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
};

std::vector<std::string> Texts(const std::vector<Kept>& kept) {
  std::vector<std::string> texts;
  for (const Kept& k : kept) texts.push_back(k.call + " | " + k.text);
  return texts;
}

TEST(LogHookTest, EachConnectionsLinesInItsOwnRecords) {
  StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  Keeper keeper;
  const testing_support::LogCapture process_log;  // the process logger must get nothing
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      DialOptions options;
      options.debug = true;
      options.log = keeper.Hook();
      auto [conn, err] = Connect(server.address(), options);
      ASSERT_FALSE(err) << err.text();
      EXPECT_FALSE(conn->GetVersion().err);
      EXPECT_EQ(ServerErrorCode(conn->RunCommand("fail", {"3"}).err), CR_NOT_FOUND);
      EXPECT_FALSE(conn->Close());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(process_log.Lines().empty());

  // Three connections, each with its own number, its lines in order.
  std::vector<uint64_t> seen;
  for (uint64_t n = 1; n < 1000 && seen.size() < 3; ++n) {
    if (!keeper.Of(n).empty()) seen.push_back(n);
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const uint64_t n : seen) {
    SCOPED_TRACE("connection " + std::to_string(n));
    const std::vector<Kept> kept = keeper.Of(n);
    for (const Kept& k : kept) EXPECT_EQ(k.address, server.address());
    const std::vector<std::string> texts = Texts(kept);
    const auto has = [&](const std::string& line) {
      return std::find(texts.begin(), texts.end(), line) != texts.end();
    };
    EXPECT_EQ(texts.front(),
              R"(ShakeHands | ShakeHands: sending handshake request: "DFHack?\n\x01\x00\x00\x00")");
    // The bind and the call of GetVersion, one call; RunCommand's request
    // and its verdict, which the process logger never gets.
    for (const char* line : {
             "GetVersion | sending request: method id 0 (BindMethod), 57 bytes",
             "GetVersion | verdict: result, 2 bytes",
             "GetVersion | bind reply: GetVersion is method id 2",
             "GetVersion | sending request: method id 2 (GetVersion), 0 bytes",
             "GetVersion | readHeader: unmarshaled header: &{id:-1 size:30}",
             "RunCommand | sending request: method id 1 (RunCommand), 9 bytes",
             "RunCommand | verdict: CR_NOT_FOUND (3)",
         }) {
      EXPECT_TRUE(has(line)) << line << "\nin " << testing::PrintToString(texts);
    }
    EXPECT_EQ(texts.back(), "Close | Close: sending quit request");
  }
}

// A hook that throws loses its line and nothing else; with the debug switch
// off, no line is made at all.
TEST(LogHookTest, AHookThatThrowsAndOneNeverCalled) {
  StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  int calls = 0;
  DialOptions options;
  options.debug = true;
  options.log = [&calls](const LogRecord&) {
    ++calls;
    throw std::runtime_error("full");
  };
  auto [conn, err] = Connect(server.address(), options);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(conn->RunCommand("echo", {"x"}).output.ToString(), "x\n");
  EXPECT_FALSE(conn->Close());
  EXPECT_GT(calls, 4);

  int quiet_calls = 0;
  DialOptions quiet;
  quiet.log = [&quiet_calls](const LogRecord&) { ++quiet_calls; };
  auto [other, other_err] = Connect(server.address(), quiet);
  ASSERT_FALSE(other_err) << other_err.text();
  EXPECT_FALSE(other->RunCommand("echo", {"x"}).err);
  EXPECT_FALSE(other->Close());
  EXPECT_EQ(quiet_calls, 0);
}

}  // namespace
}  // namespace tolvane
