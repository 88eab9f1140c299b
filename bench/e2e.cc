// tolvane-bench-e2e: the end-to-end benchmark. Starts the stand-in server
// (its "stream" command sends a prebuilt reply stream with one write loop),
// then runs the tool (and, with -baseline, a second build of it, "today") and
// the reference clients as processes, their output on /dev/null, in turns,
// and reports median times, throughput, ratios and peak resident memory.
// Before timing, one run of each client writes to a file that is checked for
// size and checksum, so a broken client cannot look fast. Pinning is left to
// the caller (bench/run.sh uses taskset); children inherit the driver's CPU set.
//
// The server never outlives the driver: every way out stops it, a run that
// hangs is stopped by a watchdog, and the kernel stops the server if the
// driver itself is killed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/standin/commands.h"

extern char** environ;

namespace {

// Stopped on every way out, signal handlers included.
volatile sig_atomic_t server_pid = 0;
volatile sig_atomic_t client_pid = 0;  // the client being run, if any

// A run that takes longer than this is taken for a hang. It guards against
// waiting forever, it does not judge speed.
constexpr unsigned kRunLimitSeconds = 300;

void StopChildren() {
  if (client_pid > 0) kill(client_pid, SIGKILL);
  if (server_pid > 0) kill(server_pid, SIGTERM);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tolvane-bench-e2e: %s\n", what.c_str());
  StopChildren();
  std::_Exit(1);
}

void OnSignal(int sig) {
  StopChildren();
  static const char kHang[] = "tolvane-bench-e2e: a run took too long; stopped\n";
  static const char kStopped[] = "tolvane-bench-e2e: interrupted\n";
  if (sig == SIGALRM) {
    [[maybe_unused]] ssize_t n = write(2, kHang, sizeof kHang - 1);
  } else {
    [[maybe_unused]] ssize_t n = write(2, kStopped, sizeof kStopped - 1);
  }
  _exit(128 + sig);
}

void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaction(sig, &sa, nullptr);
}

struct Sample {
  double seconds = 0;
  double cpu = 0;  // CPU seconds of the client process, user and system
  long max_rss_kib = 0;
  int status = -1;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// The server, started so that the kernel sends it SIGTERM when the driver
// dies (the main thread, which never ends before the process, starts it).
pid_t SpawnServer(const std::string& binary, int stdout_fd) {
  std::string port_flag = "-port", port = "0";
  char* args[] = {const_cast<char*>(binary.c_str()), port_flag.data(), port.data(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    if (dup2(stdout_fd, 1) < 0) _exit(127);
    execv(args[0], args);
    _exit(127);
  }
  return pid;
}

// Runs argv with standard output on stdout_fd and waits for it.
Sample RunOnce(const std::vector<std::string>& argv, int stdout_fd) {
  Sample s;
  alarm(kRunLimitSeconds);
  const double start = Now();
  const pid_t pid = Spawn(argv, stdout_fd);
  client_pid = pid;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  s.seconds = Now() - start;
  client_pid = 0;
  alarm(0);
  s.max_rss_kib = usage.ru_maxrss;
  // The split between user and system time is sampled; their sum is exact.
  s.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

// The stand-in server, its standard output read by a thread of its own so
// that its per-connection lines never fill the pipe.
class Server {
 public:
  explicit Server(const std::string& binary) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) Die("pipe");
    alarm(kRunLimitSeconds);
    pid_ = SpawnServer(binary, p[1]);
    server_pid = pid_;
    close(p[1]);
    fd_ = p[0];
    const std::string first = ReadLine();
    alarm(0);
    const std::string prefix = "listening on ";
    if (first.rfind(prefix, 0) != 0) Die("server said \"" + first + "\"");
    address_ = first.substr(prefix.size());
    reader_ = std::thread([this] {
      for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
        std::lock_guard<std::mutex> lock(mu_);
        if (line.find(": quit") == std::string::npos) bad_.push_back(line);
      }
    });
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    server_pid = 0;
    reader_.join();
    close(fd_);
  }

  const std::string& address() const { return address_; }

  // Connections that did not end with the client's quit header.
  std::vector<std::string> Bad() {
    std::lock_guard<std::mutex> lock(mu_);
    return bad_;
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string address_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> bad_;
};

// FNV-1a, 64 bits.
struct Checksum {
  uint64_t h = 1469598103934665603ull;
  uint64_t size = 0;
  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    size += n;
  }
  bool operator==(const Checksum& o) const { return h == o.h && size == o.size; }
};

Checksum Expected(uint64_t bytes) {
  Checksum c;
  constexpr uint64_t kBlock = 1 << 20;
  for (uint64_t at = 0; at < bytes; at += kBlock) {
    const std::string text =
        standin::BigText(at, static_cast<size_t>(std::min(kBlock, bytes - at)));
    c.Add(text.data(), text.size());
  }
  return c;
}

Checksum OfFile(int fd) {
  Checksum c;
  std::vector<char> buf(1 << 20);
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    c.Add(buf.data(), static_cast<size_t>(n));
  }
  return c;
}

struct Client {
  std::string name;
  std::string binary;
  bool tool;    // takes -a ADDRESS; the references take ADDRESS alone
  bool writes;  // prints the command's text (all but the drain reader)
};

std::vector<std::string> Argv(const Client& c, const std::string& address,
                              const std::vector<std::string>& command) {
  std::vector<std::string> argv = {c.binary};
  if (c.tool) argv.push_back("-a");
  argv.push_back(address);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

struct Workload {
  std::string name;
  uint64_t bytes;
  uint64_t chunk;
  int runs;
  bool latency;  // report time per run instead of throughput
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string CpuSet() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string cpus;
  int count = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) {
      if (count++ >= 8) continue;
      if (!cpus.empty()) cpus.push_back(',');
      cpus.append(std::to_string(i));
    }
  }
  if (count > 8) return std::to_string(count) + " CPUs (unpinned)";
  if (count == 1) return std::string("CPU ").append(cpus).append(" (pinned)");
  return std::string("CPUs ").append(cpus);
}

// The first line of a file, e.g. a setting under /sys; "unknown" if unreadable.
std::string FirstLine(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return "unknown";
  char line[256] = {};
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return "unknown";
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string SizeName(uint64_t bytes) {
  constexpr uint64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
  if (bytes >= GiB && bytes % GiB == 0) return std::to_string(bytes / GiB) + " GiB";
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + " B";
}

void Usage() {
  Die("usage: tolvane-bench-e2e -server BIN -tolvane BIN -keep BIN -hold BIN -drain BIN "
      "[-baseline BIN] [-quick]");
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_bin, tool_bin, baseline_bin, keep_bin, hold_bin, drain_bin;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "-server")
      server_bin = value();
    else if (a == "-tolvane")
      tool_bin = value();
    else if (a == "-baseline")
      baseline_bin = value();
    else if (a == "-keep")
      keep_bin = value();
    else if (a == "-hold")
      hold_bin = value();
    else if (a == "-drain")
      drain_bin = value();
    else if (a == "-quick")
      quick = true;
    else
      Usage();
  }
  if (server_bin.empty() || tool_bin.empty() || keep_bin.empty() || hold_bin.empty() ||
      drain_bin.empty()) {
    Usage();
  }
  signal(SIGPIPE, SIG_IGN);
  CatchSignals();

  std::vector<Client> clients = {{"tolvane", tool_bin, true, true}};
  if (!baseline_bin.empty()) clients.push_back({"today", baseline_bin, true, true});
  clients.push_back({"keep", keep_bin, false, true});
  clients.push_back({"hold", hold_bin, false, true});
  clients.push_back({"drain", drain_bin, false, false});
  auto index = [&](const std::string& name) -> int {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  // The ratios shown: the tool against every other client, then the holding
  // references against the drain reader.
  std::vector<std::pair<int, int>> ratios;
  for (size_t i = 1; i < clients.size(); ++i) ratios.emplace_back(0, static_cast<int>(i));
  ratios.emplace_back(index("keep"), index("drain"));
  ratios.emplace_back(index("hold"), index("drain"));

  constexpr uint64_t MiB = 1 << 20;
  std::vector<Workload> workloads = {
      {"", 64, 64, 301, true},
      {"", 12 * MiB, 64 * 1024, 21, false},
      {"", 64 * MiB, 64 * 1024, 21, false},
      {"", 16 * MiB, 64, 21, false},
      {"", 256 * MiB, 64 * 1024, 7, false},
      {"", 1024 * MiB, 64 * 1024, 5, false},
      {"", 256 * MiB, 256 * MiB, 7, false},
  };
  for (Workload& w : workloads) {
    const bool one_fragment = w.chunk == w.bytes && !w.latency;
    if (quick) {
      w.runs = w.latency ? 21 : 3;
      if (w.bytes > 16 * MiB) w.bytes /= 16;
      if (one_fragment) w.chunk = w.bytes;
    }
    if (w.latency) {
      w.name = "tiny command (" + std::to_string(w.bytes) + " B)";
    } else if (one_fragment) {
      w.name = SizeName(w.bytes) + ", one fragment";
    } else {
      w.name = SizeName(w.bytes) + ", " +
               (w.chunk >= 1024 ? SizeName(w.chunk) + " fragments"
                                : std::to_string(w.chunk) + "-byte replies");
    }
  }

  Server server(server_bin);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) Die("open /dev/null");
  utsname uts{};
  uname(&uts);
  std::printf("# tolvane end-to-end benchmark\n\n");
  std::printf("- tolvane: `%s`\n", tool_bin.c_str());
  if (!baseline_bin.empty()) std::printf("- today: `%s`\n", baseline_bin.c_str());
  std::printf("- server %s, server and clients on %s\n", server.address().c_str(),
              CpuSet().c_str());
  std::printf("- transparent huge pages: enabled `%s`, defrag `%s`\n",
              FirstLine("/sys/kernel/mm/transparent_hugepage/enabled").c_str(),
              FirstLine("/sys/kernel/mm/transparent_hugepage/defrag").c_str());
  std::printf("- kernel %s %s\n\n", uts.sysname, uts.release);
  std::printf(
      "Each figure is the median of the runs shown; throughput counts the command's "
      "text only.\n\n");
  std::fflush(stdout);

  struct Row {
    const Workload* w;
    std::vector<std::vector<double>> secs, cpu;
    std::vector<long> rss;
  };
  std::vector<Row> rows;
  for (const Workload& w : workloads) {
    const std::vector<std::string> command = {"stream", std::to_string(w.bytes),
                                              std::to_string(w.chunk)};
    // The checked run; it also makes the server build the stream before any timing.
    const Checksum want = Expected(w.bytes);
    for (const Client& c : clients) {
      if (!c.writes) continue;
      char path[] = "/tmp/tolvane-bench-XXXXXX";
      const int fd = mkstemp(path);
      if (fd < 0) Die("mkstemp");
      unlink(path);
      const Sample s = RunOnce(Argv(c, server.address(), command), fd);
      const Checksum got = OfFile(fd);
      close(fd);
      if (s.status != 0 || !(got == want)) {
        Die(c.name + " on \"" + w.name + "\": status " + std::to_string(s.status) + ", " +
            std::to_string(got.size) + " bytes, want " + std::to_string(want.size) +
            (got.size == want.size ? " (checksum differs)" : ""));
      }
    }
    Row row{&w, std::vector<std::vector<double>>(clients.size()),
            std::vector<std::vector<double>>(clients.size()), std::vector<long>(clients.size())};
    for (int r = 0; r < w.runs; ++r) {
      for (size_t k = 0; k < clients.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(r)) % clients.size();  // rotate the order
        const Sample s = RunOnce(Argv(clients[i], server.address(), command), devnull);
        if (s.status != 0) {
          Die(clients[i].name + " on \"" + w.name + "\" failed with status " +
              std::to_string(s.status));
        }
        row.secs[i].push_back(s.seconds);
        row.cpu[i].push_back(s.cpu);
        row.rss[i] = std::max(row.rss[i], s.max_rss_kib);
      }
    }
    rows.push_back(std::move(row));
  }
  if (!server.Bad().empty()) Die("a connection did not end with quit: " + server.Bad().front());

  // One table: medians, ratios, peak resident memory.
  std::string head = "| workload | runs |", rule = "|---|---|";
  for (const Client& c : clients) {
    head += " " + c.name + " |";
    rule += "---|";
  }
  for (const auto& [a, b] : ratios) {
    head += " " + clients[static_cast<size_t>(a)].name + "/" +
            clients[static_cast<size_t>(b)].name + " |";
    rule += "---|";
  }
  for (const Client& c : clients) {
    head += " RSS " + c.name + " |";
    rule += "---|";
  }
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
  for (const Row& row : rows) {
    const Workload& w = *row.w;
    std::vector<double> med;
    for (const auto& v : row.secs) med.push_back(Median(v));
    std::printf("| %s | %d |", w.name.c_str(), w.runs);
    for (const double m : med) {
      if (w.latency) {
        std::printf(" %.3f ms |", m * 1e3);
      } else {
        std::printf(" %.0f MiB/s, %.0f ms |", static_cast<double>(w.bytes) / MiB / m, m * 1e3);
      }
    }
    // Of speed for throughput, of time for the tiny command.
    for (const auto& [a, b] : ratios) {
      const double ta = med[static_cast<size_t>(a)], tb = med[static_cast<size_t>(b)];
      std::printf(" %.2f |", w.latency ? ta / tb : tb / ta);
    }
    for (const long kib : row.rss) std::printf(" %.1f MiB |", static_cast<double>(kib) / 1024);
    std::printf("\n");
  }
  std::printf(
      "\nRatios are of speed (higher is faster) for throughput, of time (lower is faster) "
      "for the tiny command. RSS is the peak resident memory of the client process.\n\n"
      "Spread of the times, p10 / median / p90 in ms:\n\n");
  head = "| workload |";
  rule = "|---|";
  for (const Client& c : clients) {
    head += " " + c.name + " |";
    rule += "---|";
  }
  std::printf("%s tolvane peak RSS / output |\n%s---|\n", head.c_str(), rule.c_str());
  for (const Row& row : rows) {
    std::printf("| %s |", row.w->name.c_str());
    for (const auto& v : row.secs) {
      std::printf(" %.2f / %.2f / %.2f |", Quantile(v, 0.1) * 1e3, Median(v) * 1e3,
                  Quantile(v, 0.9) * 1e3);
    }
    if (row.w->latency) {
      std::printf(" - |\n");
    } else {
      const double rss = static_cast<double>(row.rss[0]) * 1024;
      std::printf(" %.3f (output + %.1f MiB) |\n", rss / static_cast<double>(row.w->bytes),
                  (rss - static_cast<double>(row.w->bytes)) / MiB);
    }
  }
  std::printf("\nCPU time of the client process (user and system together), median in ms:\n\n");
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
  for (const Row& row : rows) {
    std::printf("| %s |", row.w->name.c_str());
    for (size_t i = 0; i < clients.size(); ++i) std::printf(" %.2f |", Median(row.cpu[i]) * 1e3);
    std::printf("\n");
  }
  close(devnull);
  return 0;
}
