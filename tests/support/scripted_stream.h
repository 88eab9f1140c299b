// ScriptedStream: a ByteStream for tests and fuzzers that plays a script of
// what reads see (bytes in chosen pieces, injected errors, end of stream) and
// records everything written, call by call. Header-only; one thread.
//
//   auto s = std::make_shared<testing_support::ScriptedStream>();
//   s->Deliver("DFHack!\n").Deliver(Bytes({1, 0, 0, 0}))   // two pieces
//     .Fail(tolvane::Error::New("read tcp x: connection reset by peer"));
//   tolvane::Conn conn(s, /*debug=*/false);
//   ... conn.ShakeHands() ...
//   EXPECT_EQ(s->written(), handshakeRequest);
//   EXPECT_EQ(s->writes().size(), 1u);
//
// Reads: each step is used up in order. A Deliver step hands out at most the
// reader's `len` bytes per Read and keeps the rest for the next Read; it never
// joins the next step's bytes into the same Read, so every step boundary is a
// place where the network split the data. When the script has run out, every
// Read reports EndOfStream(). A Read into an empty buffer reports
// EndOfStream() without using up anything.
//
// Writes: accepted whole unless limited (WriteLimit, ShortWrite) or failed
// (FailWrite, WriteThrows); a plan for one call can be taken back
// (ClearWritePlan). Only what a call accepted is recorded.
//
// After Close, reads and writes fail and are counted in calls_after_close(),
// so a test can check that a closed connection never reaches its stream.
#ifndef TOLVANE_TESTS_SUPPORT_SCRIPTED_STREAM_H_
#define TOLVANE_TESTS_SUPPORT_SCRIPTED_STREAM_H_

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"
#include "tolvane/byte_stream.h"
#include "tolvane/error.h"

namespace testing_support {

class ScriptedStream : public tolvane::ByteStream {
 public:
  // ---- the read script, in order ----

  // `bytes` arrive, at most `len` per Read. An empty string is skipped.
  ScriptedStream& Deliver(std::string bytes) { return Add(std::move(bytes), {}); }

  // `bytes` arrive and the Read that hands out their last piece also reports
  // `err` (a stream may return bytes beside an error).
  ScriptedStream& DeliverThenFail(std::string bytes, tolvane::Error err) {
    return Add(std::move(bytes), std::move(err));
  }

  // The next Read reports `err` and no bytes.
  ScriptedStream& Fail(tolvane::Error err) { return Add({}, std::move(err)); }

  // The next Read reports EndOfStream(); later steps still follow it.
  ScriptedStream& End() { return Add({}, tolvane::EndOfStream()); }

  // The next Read reports no bytes and no error, which a ByteStream's caller
  // is to take for the end of the stream; later steps still follow it.
  ScriptedStream& Nothing() {
    steps_.push_back({});
    return *this;
  }

  // Keeps the bytes of used-up steps until the stream goes, so that reading
  // frees nothing: whoever counts what a read allocates then sees only what
  // the reader itself takes and gives back.
  ScriptedStream& KeepUsedBytes() {
    keep_used_ = true;
    return *this;
  }

  // ---- writes ----

  // Every write call accepts at most `n` bytes (and reports no error).
  ScriptedStream& WriteLimit(size_t n) {
    write_limit_ = n;
    return *this;
  }

  // Write call number `call` (counting from 0) accepts only `n` bytes, maybe 0.
  ScriptedStream& ShortWrite(size_t call, size_t n) {
    write_plan_[call] = {n, {}};
    return *this;
  }

  // Write call number `call` accepts `accepted` bytes and reports `err`.
  ScriptedStream& FailWrite(size_t call, tolvane::Error err, size_t accepted = 0) {
    write_plan_[call] = {accepted, std::move(err)};
    return *this;
  }

  // Write call number `call` throws std::bad_alloc and accepts nothing, as a
  // stream does that finds no memory for its error text.
  ScriptedStream& WriteThrows(size_t call) {
    write_plan_[call] = {0, {}, true};
    return *this;
  }

  // Write call number `call` is accepted as any other again: takes back a
  // ShortWrite, FailWrite or WriteThrows planned for it.
  ScriptedStream& ClearWritePlan(size_t call) {
    write_plan_.erase(call);
    return *this;
  }

  // Close reports `err` (it still counts as closed).
  ScriptedStream& CloseFails(tolvane::Error err) {
    close_err_ = std::move(err);
    return *this;
  }

  // Close throws std::bad_alloc (it still counts as closed).
  ScriptedStream& CloseThrows() {
    close_throws_ = true;
    return *this;
  }

  // ---- what happened ----

  const std::string& written() const { return written_; }             // all accepted bytes
  const std::vector<std::string>& writes() const { return writes_; }  // per write call
  size_t read_calls() const { return read_calls_; }
  int close_calls() const { return close_calls_; }
  bool closed() const { return close_calls_ > 0; }
  size_t calls_after_close() const { return calls_after_close_; }
  // Bytes of Deliver steps not yet read.
  size_t unread() const {
    size_t n = 0;
    for (const Step& s : steps_) n += s.bytes.size() - s.offset;
    return n;
  }
  // Whether every step has been used up.
  bool script_done() const { return steps_.empty(); }

  // ---- tolvane::ByteStream ----

  tolvane::IoResult Read(char* buf, size_t len) override {
    if (closed()) return AfterClose();
    ++read_calls_;
    if (len == 0 || steps_.empty()) return {0, tolvane::EndOfStream()};
    Step& step = steps_.front();
    const size_t n = std::min(len, step.bytes.size() - step.offset);
    std::copy_n(step.bytes.data() + step.offset, n, buf);
    step.offset += n;
    if (step.offset < step.bytes.size()) return {n, {}};
    tolvane::Error err = std::move(step.err);
    if (keep_used_) used_.push_back(std::move(step.bytes));
    steps_.pop_front();
    return {n, std::move(err)};
  }

  tolvane::IoResult Write(const char* buf, size_t len) override {
    if (closed()) return AfterClose();
    const size_t call = writes_.size();
    size_t n = std::min(len, write_limit_);
    tolvane::Error err;
    if (auto it = write_plan_.find(call); it != write_plan_.end()) {
      if (it->second.throws) throw std::bad_alloc();
      n = std::min(n, it->second.accepted);
      err = it->second.err;
    }
    writes_.emplace_back(buf, n);
    written_.append(buf, n);
    return {n, std::move(err)};
  }

  tolvane::Error Close() override {
    ++close_calls_;
    if (close_throws_) throw std::bad_alloc();
    return close_err_;
  }

 private:
  struct Step {
    std::string bytes;
    size_t offset = 0;
    tolvane::Error err;  // reported with the last piece
  };
  struct PlannedWrite {
    size_t accepted;
    tolvane::Error err;
    bool throws = false;
  };

  ScriptedStream& Add(std::string bytes, tolvane::Error err) {
    if (!bytes.empty() || err) steps_.push_back({std::move(bytes), 0, std::move(err)});
    return *this;
  }

  tolvane::IoResult AfterClose() {
    ++calls_after_close_;
    return {0, tolvane::Error::New("scripted stream: used after Close")};
  }

  std::deque<Step> steps_;
  bool keep_used_ = false;
  std::vector<std::string> used_;  // with keep_used_, the used-up steps' bytes
  size_t write_limit_ = std::numeric_limits<size_t>::max();
  std::map<size_t, PlannedWrite> write_plan_;
  tolvane::Error close_err_;
  bool close_throws_ = false;
  std::string written_;
  std::vector<std::string> writes_;
  size_t read_calls_ = 0;
  int close_calls_ = 0;
  size_t calls_after_close_ = 0;
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_SCRIPTED_STREAM_H_
