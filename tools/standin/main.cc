// tolvane-standin-server: plays a DFHack RPC server on loopback for tests and
// for trying the tool without the game. See Usage below.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/write_all.h"
#include "tools/standin/commands.h"
#include "tools/standin/listener.h"
#include "tools/standin/methods.h"
#include "tools/standin/session.h"

namespace {

constexpr char kUsageLine[] =
    "usage: tolvane-standin-server [-h] [-host HOST] [-port PORT] [-once] [-record DIR]\n";

constexpr char kAbout[] =
    "Serves connections at once, each on its own thread, numbered N from 1 in\n"
    "the order they are accepted. The first line on standard output is\n"
    "\"listening on HOST:PORT\" (the port picked when -port is 0); as each\n"
    "connection ends comes \"conn N: quit\", \"conn N: eof\" or \"conn N: error: ...\".\n"
    "Running out of memory ends only the connection that did, with the line\n"
    "\"conn N: error: out of memory ...\"; the others are served on.\n"
    "With -record, the bytes received on connection N are in DIR/conn-N.bin,\n"
    "complete once its line is out.\n";

// Connections end in any order, each on its own thread: one line at a time.
std::mutex say_mu;

void say(const char* line) {
  std::lock_guard<std::mutex> lock(say_mu);
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void say(const std::string& line) { say(line.c_str()); }

// Connection n's last line made without the heap, for when there was no
// memory to make it as a string.
void sayOutOfMemory(unsigned long n, const char* doing) {
  char line[128];
  std::snprintf(line, sizeof line, "conn %lu: error: %sout of memory", n, doing);
  say(line);
}

void serveConnection(int fd, unsigned long n, const std::string& record) {
  // Serve catches whatever serving throws; only its line, or this one, may
  // find no memory left, and an exception must not leave the thread.
  try {
    say("conn " + std::to_string(n) + ": " + standin::Serve(fd, record));
  } catch (const std::bad_alloc&) {
    sayOutOfMemory(n, "");
  }
}

// Returns the exit status for main to pass on: 1 for failures while setting up or running, whereas
// a bad argument or port gives 2.
int fatal(const std::string& text) {
  (void)tolvane::base::WriteAll(2, "tolvane-standin-server: " + text + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Replies use MSG_NOSIGNAL; this covers standard output and the record files.
  ::signal(SIGPIPE, SIG_IGN);

  tolvane::base::FlagSet flags(argc > 0 ? argv[0] : "tolvane-standin-server");
  std::string host, port_text, record_dir;
  bool once = false, help = false;
  (void)flags.String("host", "127.0.0.1",
                     "loopback address to listen on (localhost, ::1, 127.x.y.z)", &host);
  (void)flags.String("port", "5000", "port to listen on; 0 picks a free one", &port_text);
  (void)flags.Bool("once", false, "serve one connection, then exit", &once);
  (void)flags.String("record", "", "directory for conn-N.bin, the bytes received on connection N",
                     &record_dir);
  bool h = false;
  (void)flags.Bool("h", false, "print this text", &h);
  (void)flags.Bool("help", false, "print this text", &help);
  tolvane::base::ParseOutcome parsed = flags.Parse(
      argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>());
  if (!parsed.ok) {
    (void)tolvane::base::WriteAll(2, parsed.stderr_text);
    return parsed.exit_status;
  }
  if (help || h) {
    (void)tolvane::base::WriteAll(
        2, kUsageLine + flags.Listing() + kAbout + standin::CommandList() + standin::MethodList());
    return 0;
  }
  if (!parsed.positional.empty()) {
    (void)tolvane::base::WriteAll(
        2, "unexpected argument " + parsed.positional[0] + "\n" + kUsageLine + flags.Listing());
    return 2;
  }
  uint16_t port = 0;
  {
    const char* end = port_text.data() + port_text.size();
    auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
    if (port_text.empty() || port_text[0] == '+' || ec != std::errc() || ptr != end) {
      (void)tolvane::base::WriteAll(2,
                                    "bad port " + port_text + "\n" + kUsageLine + flags.Listing());
      return 2;
    }
  }
  if (!record_dir.empty()) {
    struct stat st {};
    if (::stat(record_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fatal("-record " + record_dir + ": not a directory");
    }
  }

  auto [listener, err] = standin::Listen(host, port);
  if (err) return fatal(std::string(err.text()));
  say("listening on " + listener.address);

  for (unsigned long n = 1;; ++n) {
    auto [fd, aerr] = standin::Accept(listener);
    // Connections may still be served: no destructor of the tables and
    // caches they use may run under them, so the process ends without exit's
    // clean-up (standard output is flushed after every line already).
    if (aerr) std::_Exit(fatal(std::string(aerr.text())));
    std::thread thread;
    try {
      const std::string record =
          record_dir.empty() ? "" : record_dir + "/conn-" + std::to_string(n) + ".bin";
      thread = std::thread(serveConnection, fd, n, record);
    } catch (const std::system_error& e) {
      ::close(fd);
      say("conn " + std::to_string(n) + ": error: no thread for it: " + e.what());
      if (once) break;
      continue;
    } catch (const std::bad_alloc&) {
      ::close(fd);
      sayOutOfMemory(n, "no thread for it: ");
      if (once) break;
      continue;
    }
    if (once) {
      thread.join();
      break;
    }
    thread.detach();
  }
  ::close(listener.fd);
  return 0;
}
