// Times the orbisto command as a process, as a user runs it, on the offline database:
//   orbisto -p mmdb -f ndjson --no-cache < N random public addresses > /dev/null
//     (all IPv4, then half IPv6), three runs each
//   orbisto 8.8.8.8, next to mmdblookup --file <the same database> --ip 8.8.8.8
//   orbisto -p ipdig --no-cache 8.8.8.8, next to curl, against one loopback service
// and prints the rate, the CPU time per address, wall times and peak memory (the child's
// ru_maxrss) as min / median / max, each goal's ratio last. Given a second command (an
// earlier build), each batch run of it follows one of the first, so both meet the same load.
//
//   orbisto_cli_bench [N] [path/to/orbisto] [path/to/earlier/orbisto]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TRun {
  // The raw status from wait4, not an exit code: read it through WIFEXITED and WEXITSTATUS.
  int Status = -1;
  double Seconds = 0;
  double CPUSeconds = 0;  // user + system
  // Linux reports ru_maxrss in KiB; main divides by 1024 to print MiB.
  long MaxRSSKiB = 0;
};

double Seconds(const timeval& pTime) {
  return static_cast<double>(pTime.tv_sec) + static_cast<double>(pTime.tv_usec) / 1e6;
}

// One run with stdin from pInput (or /dev/null) and stdout and stderr to /dev/null.
TRun RunCommand(const std::string& pCommand, const std::vector<std::string>& pArgs,
                const char* pInput) {
  // The texts are copied to have writable characters for argv. The list has to be complete before
  // the pointers are taken, as growing it would move the strings.
  std::vector<std::string> texts = {pCommand};
  texts.insert(texts.end(), pArgs.begin(), pArgs.end());
  std::vector<char*> argv;
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  // Read before the fork, so the time spans what a user waits for: process creation, loading, the
  // work and the exit.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // A null pInput gives the command an empty input that ends at once, so a run that reads stdin
    // can't hang on the terminal.
    const int in = ::open(pInput ? pInput : "/dev/null", O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  TRun run;
  rusage usage{};
  ::wait4(child, &run.Status, 0, &usage);
  // Taken right after wait4 returns, before any other bookkeeping, so that none of it counts as
  // the command's time.
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.MaxRSSKiB = usage.ru_maxrss;
  run.CPUSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return run;
}

// Random unicast addresses outside the private, loopback, link-local and shared ranges; with
// pHalfIPv6 every other one an IPv6 address of the blocks the registries hand out.
std::string WriteAddresses(const std::filesystem::path& pDirectory, std::size_t pCount,
                           bool pHalfIPv6) {
  std::string path = (pDirectory / (pHalfIPv6 ? "half-ipv6.txt" : "ipv4.txt")).string();
  std::FILE* file = std::fopen(path.c_str(), "w");
  // The fixed seed gives the same addresses on each run with the same standard library, so runs
  // can be compared with each other.
  std::mt19937 random(20201209);
  std::uniform_int_distribution<int> octet(0, 255);
  std::uniform_int_distribution<int> first(1, 223);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  constexpr int kIPv6Blocks[] = {0x2001, 0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00};
  // i moves on only after an address has been written. A rejected draw is repeated for the same i,
  // so the file ends up with exactly pCount lines.
  for (std::size_t i = 0; i < pCount;) {
    if (pHalfIPv6 && i % 2 == 1) {
      const int block =
          kIPv6Blocks[static_cast<std::size_t>(word(random)) % std::size(kIPv6Blocks)];
      const int second = word(random);
      if (block == 0x2001 && second < 0x0200) {
        continue;  // the IETF's and the documentation's blocks
      }
      std::fprintf(file, "%x:%x:%x:%x::%x\n", block | (second >> 4 & 0x0FFF), word(random),
                   word(random), word(random), word(random));
      ++i;
      continue;
    }
    // Drawn from 1 to 223, which leaves out the zero block as well as multicast and everything
    // above it.
    const int a = first(random);
    const int b = octet(random);
    // The ranges that need the second octet are matched by both: 172.16 to 172.31 is rejected
    // while 172.32 passes, and 100.64 to 100.127 is rejected while 100.128 passes.
    if (a == 10 || a == 127 || (a == 100 && b >= 64 && b < 128) || (a == 169 && b == 254) ||
        (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168)) {
      continue;
    }
    std::fprintf(file, "%d.%d.%d.%d\n", a, b, octet(random), octet(random));
    ++i;
  }
  std::fclose(file);
  return path;
}

// Where the set-up script installs the offline data.
std::filesystem::path InstalledDataDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_DATA_HOME counts as unset. With HOME unset too, the result is a path relative to
  // the working directory.
  return (data != nullptr && *data != '\0')
             ? std::filesystem::path(data) / "orbisto"
             : std::filesystem::path(home ? home : "") / ".local/share/orbisto";
}

// ORBISTO_MMDB_FILE, or the largest .mmdb file where the set-up script puts it.
std::uintmax_t DatabaseBytes() {
  if (const char* file = std::getenv("ORBISTO_MMDB_FILE"); file != nullptr && *file != '\0') {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // An unreadable file counts as 0 bytes, so the benchmark goes on and shows 0.0 MiB in its
    // heading and in the memory goal.
    return error ? 0 : size;
  }
  const std::filesystem::path dir = InstalledDataDir();
  std::uintmax_t largest = 0;
  std::error_code error;
  // With the error code a missing directory yields no entries instead of an exception, and the
  // result is then 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".mmdb") {
      largest = std::max(largest, entry.file_size(error));
    }
  }
  return largest;
}

// The file an IPv4 lookup reads: ORBISTO_MMDB_FILE, or the installed default.
std::string IPv4Database() {
  // mmdblookup gets this path, so it must name the file the command itself reads; otherwise the
  // two single lookups would not do the same work. Nothing checks here that the file exists.
  if (const char* file = std::getenv("ORBISTO_MMDB_FILE"); file != nullptr && *file != '\0') {
    return file;
  }
  const std::filesystem::path dir = InstalledDataDir();
  return (dir / "dbip-city-ipv4.mmdb").string();
}

// Works on a copy, so the caller's order stays. For 31 runs it returns the sorted element at index
// 15; the list must not be empty.
template <typename TValue>
TValue Median(std::vector<TValue> pValues) {
  std::sort(pValues.begin(), pValues.end());
  return pValues[pValues.size() / 2];
}

struct TSpread {
  double Min = 0;
  double Median = 0;
  double Max = 0;
};

// Needs at least one value, since it dereferences the smallest and largest element. main keeps to
// that by skipping the report of a failed batch.
TSpread SpreadOf(const std::vector<double>& pValues) {
  return {*std::min_element(pValues.begin(), pValues.end()), Median(pValues),
          *std::max_element(pValues.begin(), pValues.end())};
}

// Exit codes 0 and 1 both pass; higher ones fail, such as the 127 from RunCommand when the exec
// failed, and so does death by a signal, printed as -1. The web lookups in main are stricter and
// accept 0 alone.
bool Exited(const TRun& pRun) {
  if (!WIFEXITED(pRun.Status) || WEXITSTATUS(pRun.Status) > 1) {
    std::printf("  the command failed (status %d): is the offline database installed?\n",
                WIFEXITED(pRun.Status) ? WEXITSTATUS(pRun.Status) : -1);
    return false;
  }
  return true;
}

// A service on 127.0.0.1 that answers every request with one record in IPDig's shape and
// closes the connection, so the command and curl make the same exchange.
class TLoopbackService {
 public:
  TLoopbackService() {
    // Closed on exec, so the commands that main starts do not inherit the listening socket.
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back. Listening
    // starts before the thread does, so an early client waits in the queue instead of being
    // refused.
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(FListener, 64) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("loopback service");
      // Leaves FPort at 0 and the thread unstarted. main tests for that 0, and the destructor
      // copes with it through joinable.
      return;
    }
    FPort = ntohs(address.sin_port);
    // Started last, when the listener and the port are set, because Serve works on this object
    // from another thread.
    FThread = std::thread([this] { Serve(); });
  }
  ~TLoopbackService() {
    // Set before the shutdown, so that when accept fails because of it, Serve finds the flag and
    // leaves its loop.
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);  // wakes the accept
    // The listener is closed after the join, so its number can't be reused for something else
    // while Serve may still pass it to accept.
    if (FThread.joinable()) {
      FThread.join();
    }
    ::close(FListener);
  }
  // The thread holds a pointer to this very object and the destructor closes its descriptor, so a
  // copy would be wrong on both counts.
  TLoopbackService(const TLoopbackService&) = delete;
  TLoopbackService& operator=(const TLoopbackService&) = delete;

  // 0 means that the service could not be set up.
  int Port() const noexcept { return FPort; }

 private:
  void Serve() {
    static constexpr char kBody[] =
        R"({"ip":"8.8.8.8","country":"US","country_full":"United States","region":"California",)"
        R"("city":"Mountain View","postal":"94043","loc":"37.4056,-122.0775",)"
        R"("organization":"AS15169 Google LLC"})";
    // The length is that of the array without its closing null. It works because kBody is an
    // array; for a pointer, sizeof would give the pointer's size.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(sizeof kBody - 1) + "\r\nConnection: close\r\n\r\n" + kBody;
    while (!FStop) {
      const int connection = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      // Goes back to the loop's test: after a shutdown that ends the thread, after a passing error
      // it accepts again.
      if (connection < 0) {
        continue;
      }
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the headers, or 64 KiB. The whole text is searched
      // each time, so an end mark split over two reads is still found. The content is not looked
      // at, as each request gets the same answer.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // write may take fewer bytes than it was offered, so the loop goes on from where the last
      // one stopped.
      for (std::size_t at = 0; at < answer.size();) {
        const ssize_t put = ::write(connection, answer.data() + at, answer.size() - at);
        if (put <= 0) {
          break;
        }
        at += static_cast<std::size_t>(put);
      }
      ::close(connection);
    }
  }

  int FListener = -1;
  int FPort = 0;
  // Written by the destructor's thread and read by Serve's, hence atomic.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string command = argc > 2 ? argv[2] : ORBISTO_COMMAND;
  const double databaseMiB = static_cast<double>(DatabaseBytes()) / (1 << 20);
  std::printf("orbisto %s, %u hardware threads, offline database %.1f MiB\n", command.c_str(),
              std::thread::hardware_concurrency(), databaseMiB);

  // Left empty, it switches off the second command throughout the batch part.
  const std::string earlier = argc > 3 ? argv[3] : "";
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
  // directory's name can be read from pattern only afterwards.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orbisto-cli-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path directory = pattern;
  for (const bool halfIPv6 : {false, true}) {
    // Written once for each kind of address and shared by both builds, so they look up the same
    // list in the same order.
    const std::string input = WriteAddresses(directory, count, halfIPv6);
    std::printf(
        "offline batch: orbisto -p mmdb -f ndjson --no-cache < %zu addresses%s > /dev/null\n",
        count, halfIPv6 ? " (half IPv6)" : "");
    constexpr int kBatchRuns = 3;
    // Index 0 holds the figures of this build, index 1 those of the earlier one.
    std::vector<double> rates[2], cpu[2], peak[2];
    bool failed = false;
    for (int i = 0; i < kBatchRuns && !failed; ++i) {
      for (int which = 0; which < (earlier.empty() ? 1 : 2); ++which) {
        const TRun batch =
            RunCommand(which == 0 ? command : earlier,
                       {"-p", "mmdb", "-f", "ndjson", "--no-cache", "-q"}, input.c_str());
        // Once a run has failed, Exited is not called again, so its message appears once. The
        // figures of that round are still stored but not shown.
        failed = failed || !Exited(batch);
        rates[which].push_back(static_cast<double>(count) / batch.Seconds);
        // Converts to microseconds per address: 2.1 s of CPU time over 1000000 addresses is 2.1.
        // The lower bound of 1 avoids a division by zero for an empty list.
        cpu[which].push_back(batch.CPUSeconds * 1e6 /
                             static_cast<double>(std::max<std::size_t>(count, 1)));
        peak[which].push_back(static_cast<double>(batch.MaxRSSKiB) / 1024);
      }
    }
    std::filesystem::remove(input);
    // After a failure nothing is printed for this list, yet the benchmark goes on with the next
    // part.
    const int shown = failed ? 0 : (earlier.empty() ? 1 : 2);
    for (int which = 0; which < shown; ++which) {
      const TSpread rate = SpreadOf(rates[which]);
      const TSpread perAddress = SpreadOf(cpu[which]);
      const TSpread memory = SpreadOf(peak[which]);
      std::printf("  %s (min / median / max of %d):\n", which == 0 ? "this build" : "earlier build",
                  kBatchRuns);
      std::printf("    lookups/s        %10.0f %10.0f %10.0f (goal >= 1500000 on 15 cores)\n",
                  rate.Min, rate.Median, rate.Max);
      std::printf("    CPU us/address   %10.2f %10.2f %10.2f (goal <= %s)\n", perAddress.Min,
                  perAddress.Median, perAddress.Max, halfIPv6 ? "2.5" : "2");
      std::printf("    peak MiB         %10.1f %10.1f %10.1f (goal <= database %.1f + 64)\n",
                  memory.Min, memory.Median, memory.Max, databaseMiB);
    }
  }
  std::filesystem::remove_all(directory);

  // Taken in turns, so a busy moment of the machine falls on both alike.
  const std::string database = IPv4Database();
  // Many more runs than in the batch part, since a single lookup is short and the start of a
  // process varies a good deal; odd, so that the median is one real run.
  constexpr int kRuns = 31;
  std::printf("one lookup: orbisto 8.8.8.8 next to mmdblookup --file %s --ip 8.8.8.8 (%d each)\n",
              database.c_str(), kRuns);
  std::vector<double> ours, theirs;
  std::vector<long> ourRSS, theirRSS;
  bool failed = false;
  for (int i = 0; i < kRuns && !failed; ++i) {
    const TRun run = RunCommand(command, {"8.8.8.8"}, nullptr);
    const TRun bare = RunCommand("mmdblookup", {"--file", database, "--ip", "8.8.8.8"}, nullptr);
    if (!Exited(run)) {
      failed = true;
    } else if (!WIFEXITED(bare.Status) || WEXITSTATUS(bare.Status) != 0) {
      std::printf("  mmdblookup failed (status %d): apt-get install mmdb-bin\n",
                  WIFEXITED(bare.Status) ? WEXITSTATUS(bare.Status) : -1);
      failed = true;
    }
    ours.push_back(run.Seconds);
    theirs.push_back(bare.Seconds);
    ourRSS.push_back(run.MaxRSSKiB);
    theirRSS.push_back(bare.MaxRSSKiB);
  }
  if (!failed) {
    const double wall = Median(ours);
    const double bareWall = Median(theirs);
    // Times are compared by their median, memory by the largest of the runs.
    const long rss = *std::max_element(ourRSS.begin(), ourRSS.end());
    const long bareRSS = *std::max_element(theirRSS.begin(), theirRSS.end());
    std::printf("  orbisto:    %.2f ms median (%.2f best), %.1f MiB peak\n", wall * 1000,
                *std::min_element(ours.begin(), ours.end()) * 1000,
                static_cast<double>(rss) / 1024);
    std::printf("  mmdblookup: %.2f ms median (%.2f best), %.1f MiB peak\n", bareWall * 1000,
                *std::min_element(theirs.begin(), theirs.end()) * 1000,
                static_cast<double>(bareRSS) / 1024);
    // Above 1 the command is the slower one: 3 ms next to 2 ms prints 1.50 and meets the goal.
    std::printf("  ratio start to exit: %.2f (goal <= 2)\n", wall / bareWall);
    std::printf("  ratio peak memory:   %.2f (goal <= 2)\n",
                static_cast<double>(rss) / static_cast<double>(bareRSS));
  }

  // The same in turns for one web lookup; the engine must end as soon as its answer is in.
  TLoopbackService service;
  // Port 0 tells that the set-up failed, and perror has already said why.
  if (service.Port() == 0) {
    return 1;
  }
  // Clients run as child processes, so the command learns this URL from the environment it
  // inherits, while curl gets it as an argument.
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Port());
  ::setenv("ORBISTO_IPDIG_URL", base.c_str(), 1);
  std::printf(
      "one web lookup: orbisto -p ipdig --no-cache 8.8.8.8 next to curl %s/8.8.8.8 (%d "
      "each)\n",
      base.c_str(), kRuns);
  std::vector<double> web, curl;
  for (int i = 0; i < kRuns; ++i) {
    const TRun run = RunCommand(command, {"-p", "ipdig", "--no-cache", "8.8.8.8"}, nullptr);
    const TRun bare = RunCommand("curl", {"-s", "-o", "/dev/null", base + "/8.8.8.8"}, nullptr);
    // Only exit code 0 counts here, so a lookup that failed quickly can't enter the times.
    if (!WIFEXITED(run.Status) || WEXITSTATUS(run.Status) != 0) {
      std::printf("  the command failed (status %d)\n",
                  WIFEXITED(run.Status) ? WEXITSTATUS(run.Status) : -1);
      // Returning destroys the service, which stops and joins its thread, so this early way out
      // needs no clean-up of its own.
      return 1;
    }
    if (!WIFEXITED(bare.Status) || WEXITSTATUS(bare.Status) != 0) {
      std::printf("  curl failed (status %d): apt-get install curl\n",
                  WIFEXITED(bare.Status) ? WEXITSTATUS(bare.Status) : -1);
      return 1;
    }
    web.push_back(run.Seconds);
    curl.push_back(bare.Seconds);
  }
  const TSpread ourWeb = SpreadOf(web);
  const TSpread curlWeb = SpreadOf(curl);
  std::printf("  orbisto: %.2f / %.2f / %.2f ms (min / median / max)\n", ourWeb.Min * 1000,
              ourWeb.Median * 1000, ourWeb.Max * 1000);
  std::printf("  curl:    %.2f / %.2f / %.2f ms\n", curlWeb.Min * 1000, curlWeb.Median * 1000,
              curlWeb.Max * 1000);
  // Compares the medians rather than the best runs, so one lucky start on either side does not
  // decide the result.
  std::printf("  ratio start to exit: %.2f (goal <= 1.5)\n", ourWeb.Median / curlWeb.Median);
  return 0;
}
