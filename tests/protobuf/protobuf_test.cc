// tolvane::Call with generated messages (tolvane/protobuf.h): against the
// stand-in server's standin.Echo, with every byte that it received recorded,
// and over scripted streams for what that server never sends (an output that
// does not parse, text during the call) and for a lite-runtime message.
#include "tolvane/protobuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echo.pb.h"
#include "echo_lite.pb.h"
#include "tests/support/frames.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_stream.h"
#include "tests/support/standin.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"

namespace {

using testing_support::FailReply;
using testing_support::Field;
using testing_support::Header;
using testing_support::RecordingSink;
using testing_support::ResultReply;
using testing_support::ScriptedStream;
using testing_support::StandinServer;
using testing_support::TextReply;
using testing_support::Varint;

const std::string kHandshake("DFHack?\n\x01\0\0\0", 12);
const std::string kString = "dfproto.StringMessage";

dfproto::StringMessage Message(const std::string& value) {
  dfproto::StringMessage m;
  m.set_value(value);
  return m;
}

// The bytes of a bind request and of a call, as the client must send them.
std::string BindRequest(std::string_view method, std::string_view in, std::string_view out,
                        std::string_view plugin) {
  const std::string body = Field(0x0a, method) + Field(0x12, in) + Field(0x1a, out) +
                           (plugin.empty() ? "" : Field(0x22, plugin));
  return Header(0, static_cast<int32_t>(body.size())) + body;
}
std::string CallRequest(int id, std::string_view input) {
  return Header(id, static_cast<int32_t>(input.size())) + std::string(input);
}
std::string BindReply(int id) { return ResultReply("\x08" + Varint(static_cast<uint64_t>(id))); }

class StandinEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.address().empty()) << "the stand-in server did not start";
    tolvane::DialOptions options;
    options.io_timeout = std::chrono::seconds(10);
    auto [conn, err] = tolvane::Connect(server_.address(), options);
    ASSERT_FALSE(err) << err.text();
    conn_.emplace(*conn);
  }

  // Closes the connection and returns every byte that the server received
  // after the handshake, less the quit request at the end.
  std::string Sent() {
    EXPECT_FALSE(conn_->Close());
    EXPECT_EQ(server_.NextLine(), "conn 1: quit");
    std::string got = server_.Received(1);
    EXPECT_EQ(got.substr(0, kHandshake.size()), kHandshake);
    EXPECT_EQ(got.substr(got.size() - testing_support::kQuit.size()), testing_support::kQuit);
    return got.substr(kHandshake.size(),
                      got.size() - kHandshake.size() - testing_support::kQuit.size());
  }

  StandinServer server_{STANDIN_BIN};
  std::optional<tolvane::Conn> conn_;
};

// The method is bound on the first call only; each call sends the input as
// libprotobuf serializes it and returns the output parsed.
TEST_F(StandinEchoTest, RoundTripsAndBindsOnce) {
  auto [first, err] =
      tolvane::Call<dfproto::StringMessage>(*conn_, "Echo", Message("ping"), "standin");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(first.value(), "ping");

  RecordingSink sink;
  auto second = tolvane::Call<dfproto::StringMessage>(
      *conn_, "Echo", Message(std::string(300, 'x')), "standin", sink);
  ASSERT_FALSE(second.err) << second.err.text();
  EXPECT_EQ(second.value.value(), std::string(300, 'x'));
  EXPECT_EQ(sink.text(), "");

  // Echo is the third method that the connection binds (0 and 1 are fixed).
  EXPECT_EQ(Sent(), BindRequest("Echo", kString, kString, "standin") +
                        CallRequest(2, Message("ping").SerializeAsString()) +
                        CallRequest(2, Message(std::string(300, 'x')).SerializeAsString()));
}

// The server refuses a bind whose messages are not the method's: its verdict,
// the connection kept, the refusal not remembered as a binding; an input
// without its required field is refused before anything is written.
TEST_F(StandinEchoTest, RefusalsKeepTheConnection) {
  RecordingSink sink;
  auto refused = tolvane::Call<dfproto::StringMessage>(*conn_, "Echo", dfproto::EmptyMessage(),
                                                       "standin", sink);
  EXPECT_EQ(tolvane::ServerErrorCode(refused.err), tolvane::CR_FAILURE);
  EXPECT_EQ(refused.err.text(), "Echo: failure") << "the sink form: its sink heard why";
  EXPECT_EQ(sink.text(), "Echo takes dfproto.StringMessage, not dfproto.EmptyMessage\n");
  // The plain form says why in its error.
  auto plain =
      tolvane::Call<dfproto::StringMessage>(*conn_, "Echo", dfproto::EmptyMessage(), "standin");
  EXPECT_EQ(plain.err.text(),
            "Echo: failure: Echo takes dfproto.StringMessage, not dfproto.EmptyMessage");
  EXPECT_EQ(tolvane::ServerErrorCode(plain.err), tolvane::CR_FAILURE);
  EXPECT_FALSE(refused.value.has_value());
  EXPECT_TRUE(conn_->Usable());

  const dfproto::StringMessage unset;  // value is required
  auto unencoded = tolvane::Call<dfproto::StringMessage>(*conn_, "Echo", unset, "standin", sink);
  EXPECT_EQ(unencoded.err.text(), "Echo: cannot encode dfproto.StringMessage");
  EXPECT_FALSE(tolvane::ServerErrorCode(unencoded.err));
  EXPECT_TRUE(conn_->Usable());

  auto echoed = tolvane::Call<dfproto::StringMessage>(*conn_, "Echo", Message(""), "standin");
  ASSERT_FALSE(echoed.err) << echoed.err.text();
  EXPECT_TRUE(echoed.value.has_value());
  EXPECT_EQ(echoed.value.value(), "");

  // The refused bind, twice (a refusal is not remembered), then nothing for
  // the input that could not be encoded, then the bind and the call of the
  // one that could.
  EXPECT_EQ(Sent(), BindRequest("Echo", "dfproto.EmptyMessage", kString, "standin") +
                        BindRequest("Echo", "dfproto.EmptyMessage", kString, "standin") +
                        BindRequest("Echo", kString, kString, "standin") +
                        CallRequest(2, Message("").SerializeAsString()));
}

struct Scripted {
  std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
  tolvane::Conn conn{stream, false};
};

// A lite-runtime message goes by its own full name; the text written during
// the call reaches the sink form's sink, in order, before the output.
TEST(ScriptedCallTest, LiteMessagesAndText) {
  Scripted s;
  tolvane_lite::StringMessage in;
  in.set_value("ping");
  const std::string out = in.SerializeAsString();
  s.stream->Deliver(BindReply(5))
      .Deliver(TextReply({"one ", "two"}, 4))
      .Deliver(TextReply({" three"}))
      .Deliver(ResultReply(out));
  RecordingSink sink;
  auto [got, err] = tolvane::Call<tolvane_lite::StringMessage>(s.conn, "Echo", in, "standin", sink);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(got.value(), "ping");
  EXPECT_EQ(sink.text(), "one two three");
  // Red (4) for the first reply's fragments, none for the second's.
  const auto colors = sink.colors();
  ASSERT_EQ(colors.size(), 3u);
  EXPECT_TRUE(colors[0] && static_cast<int>(*colors[0]) == 4);
  EXPECT_TRUE(colors[1] && static_cast<int>(*colors[1]) == 4);
  EXPECT_FALSE(colors[2]);
  EXPECT_EQ(s.stream->written(), BindRequest("Echo", "tolvane_lite.StringMessage",
                                             "tolvane_lite.StringMessage", "standin") +
                                     CallRequest(5, out));

  // A lite input without its required field: nothing written.
  const size_t written = s.stream->written().size();
  const tolvane_lite::StringMessage unset;
  auto unencoded = tolvane::Call<tolvane_lite::StringMessage>(s.conn, "Echo", unset, "standin");
  EXPECT_EQ(unencoded.err.text(), "Echo: cannot encode tolvane_lite.StringMessage");
  EXPECT_EQ(s.stream->written().size(), written);
  EXPECT_TRUE(s.conn.Usable());
}

// An output that is not the output message puts the connection out of step,
// for either runtime, and the call returns an empty message.
TEST(ScriptedCallTest, AnOutputThatDoesNotParse) {
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"cut short", ResultReply("\x0a\x05pi")},
      {"its required field absent", ResultReply("")},
      {"a result without fields (code 0)", FailReply(0)},
      {"the field of another wire type", ResultReply("\x08\x01")},
      {"a group never closed", ResultReply("\x0b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool lite : {false, true}) {
      SCOPED_TRACE(lite ? "lite" : "full");
      Scripted s;
      s.stream->Deliver(BindReply(3)).Deliver(c.reply).Deliver(ResultReply("\x0a\x01x"));
      tolvane::Error err;
      bool empty = false;
      if (lite) {
        tolvane_lite::StringMessage in;
        in.set_value("ping");
        auto r = tolvane::Call<tolvane_lite::StringMessage>(s.conn, "Echo", in);
        err = r.err;
        empty = !r.value.has_value();
        EXPECT_EQ(err.text(), "Echo: output is not a tolvane_lite.StringMessage");
      } else {
        auto r = tolvane::Call<dfproto::StringMessage>(s.conn, "Echo", Message("ping"));
        err = r.err;
        empty = !r.value.has_value();
        EXPECT_EQ(err.text(), "Echo: output is not a dfproto.StringMessage");
      }
      EXPECT_TRUE(empty);
      EXPECT_FALSE(tolvane::ServerErrorCode(err));
      EXPECT_FALSE(s.conn.Usable());
      auto after = tolvane::Call<dfproto::StringMessage>(s.conn, "Echo", Message("ping"));
      EXPECT_EQ(after.err.text(), "connection unusable after: " + std::string(err.text()));
    }
  }
}

}  // namespace
