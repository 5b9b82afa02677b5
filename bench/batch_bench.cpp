// Prints how fast the batch engine runs one web service against a loopback nginx, next to
// wrk with four threads and a bare libcurl loop with as many threads and connections, at 16,
// 64 and 256 connections: requests per second and client CPU (user + system) per request.
// With the command's path given, the command as a process over the same addresses too.
//
//   orbisto_batch_bench [lookups] [path/to/orbisto]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/batch.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientThreads = 4;  // wrk's and the bare loop's
// main reads the engine's medians by position, 0, 1 and 2, and finds the 64 round by value. The
// list therefore has to keep three ascending entries with 64 among them, or the closing ratios
// lose their meaning.
constexpr int kConnections[] = {16, 64, 256};
// An odd number, so Median lands on a true middle value: with 3 rounds it takes the second
// smallest.
constexpr int kRounds = 3;
// Sent in the Authorization header by wrk and the bare loop, and put into the environment for the
// engine and the command, so the sides send requests of like size.
constexpr const char* kKey = "0123456789abcd";
// This text is pasted between single quotes into nginx's return directive, so it must hold no
// single quote and no dollar sign. Engine compares the city with "Mountain View", so a change here
// needs the same change there.
constexpr const char* kBody = R"({"ip":"8.8.8.8","hostname":"dns.google","city":"Mountain View",)"
                              R"("region":"California","country":"US","loc":"37.4056,-122.0775",)"
                              R"("org":"AS15169 Google LLC","postal":"94043",)"
                              R"("timezone":"America/Los_Angeles","anycast":true})";

// perror reads errno, so call this straight after the failing call. It leaves through std::exit,
// which runs StopNginx once that has been registered.
[[noreturn]] void Fail(const char* pWhat) {
  std::perror(pWhat);
  std::exit(1);
}

// What one side did: requests per second and CPU seconds per request.
struct TFigure {
  double Rate = 0;
  // Held in seconds; Print multiplies by 1e6 to show microseconds.
  double CPUPerRequest = 0;
};

// Whole seconds and microseconds are summed apart and then joined, so no carry is needed: 1 s
// 700000 us of user time and 0 s 600000 us of system time give 1 + 1.3 = 2.3.
double CPUSeconds(const rusage& pUsage) {
  return static_cast<double>(pUsage.ru_utime.tv_sec + pUsage.ru_stime.tv_sec) +
         static_cast<double>(pUsage.ru_utime.tv_usec + pUsage.ru_stime.tv_usec) / 1e6;
}

// Counts the threads of this process, including those already joined, but not nginx or other
// children. The value grows from process start, so callers subtract a reading taken before their
// work.
double SelfCPU() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CPUSeconds(usage);
}

// The address is zeroed, so bind asks for port 0 and the kernel picks an unused one, which
// getsockname then reads back. The socket is closed before returning so that nginx can bind the
// port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Runs pArgs with its output into pOutput (or /dev/null) and its input from pInput; the
// child's own CPU time comes back in pCPU.
int RunChild(std::vector<std::string> pArgs, const std::string& pInput, const std::string& pOutput,
             double& pCPU) {
  // The pointers lead into the strings of pArgs, which is taken by value to have writable text.
  // pArgs must not change between here and the exec.
  std::vector<char*> argv;
  for (std::string& arg : pArgs) {
    argv.push_back(arg.data());
  }
  // execvp finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open(pInput.empty() ? "/dev/null" : pInput.c_str(), O_RDONLY);
    // Truncating matters because Wrk uses one file name for its runs: a longer report from an
    // earlier run would otherwise leave its tail behind.
    const int out =
        ::open(pOutput.empty() ? "/dev/null" : pOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Error output is dropped, so a child that fails shows it through its exit status alone.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  // wait4 reports the usage of the child it reaped, so the CPU time of nginx and of this process
  // stays out of the figure.
  pCPU = CPUSeconds(usage);
  // A child ended by a signal gives -1 and one whose exec failed gives 127. Callers take anything
  // but 0 as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Global because an atexit handler takes no arguments; -1 means there is nothing to stop.
pid_t gNginx = -1;

// A failure anywhere ends nginx too.
void StopNginx() {
  // The test lets both the destructor and the exit handler call this, the second call doing
  // nothing. It also keeps kill from getting -1, which would signal every process the user may
  // signal.
  if (gNginx > 0) {
    ::kill(gNginx, SIGQUIT);
    ::waitpid(gNginx, nullptr, 0);
    gNginx = -1;
  }
}

// nginx on 127.0.0.1 answering every GET with the same JSON, connections kept open.
class TNginx {
 public:
  // FPort is declared before the other members, so it is known by the time the configuration below
  // is written.
  TNginx() : FPort(FreePort()) {
    // The process id in the name keeps two benchmarks running at once out of each other's
    // directory.
    FDir = std::filesystem::temp_directory_path() /
           ("orbisto-bench-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(FDir);
    std::ofstream config(FDir / "nginx.conf");
    // The very high keepalive_requests keeps nginx from closing connections in the middle of a
    // run, which would add reconnects to the figures. The temp paths point into FDir so that nginx
    // needs no directories of its installation for them.
    config << "worker_processes 4;\nuser root;\npid " << (FDir / "nginx.pid").string()
           << ";\nerror_log " << (FDir / "error.log").string()
           << ";\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
           << " keepalive_requests 100000000;\n keepalive_timeout 300s;\n"
           << " client_body_temp_path " << FDir.string() << ";\n"
           << " proxy_temp_path " << FDir.string() << ";\n"
           << " fastcgi_temp_path " << FDir.string() << ";\n"
           << " uwsgi_temp_path " << FDir.string() << ";\n"
           << " scgi_temp_path " << FDir.string() << ";\n"
           << " server {\n  listen 127.0.0.1:" << FPort << ";\n"
           << "  location / { default_type application/json; return 200 '" << kBody << "'; }\n"
           << " }\n}\n";
    // Closing flushes the text to disk; nginx could otherwise read an incomplete configuration.
    config.close();
    FChild = ::fork();
    if (FChild == 0) {
      // With "daemon off" nginx stays in the foreground, so the pid from fork is its master
      // process, the one StopNginx signals and waits for.
      const std::string file = (FDir / "nginx.conf").string();
      ::execlp("nginx", "nginx", "-c", file.c_str(), "-p", FDir.c_str(), "-g", "daemon off;",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    gNginx = FChild;
    // Registered before the wait below, because std::exit does not run the destructors of main's
    // locals: without the handler, a failure after this point would leave nginx running.
    std::atexit(StopNginx);
    // Up once it accepts a connection.
    for (int i = 0; i < 200; ++i) {
      // A fresh socket for each try, since one whose connect has failed can't be relied on for
      // another.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(FPort));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) {
        return;
      }
      // 200 tries with 25 ms between them give nginx about 5 seconds to come up.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The exit below skips the removal of FDir, so the log named here is still there to read.
    std::fprintf(stderr, "nginx did not start (see %s)\n", (FDir / "error.log").c_str());
    std::exit(1);
  }
  ~TNginx() {
    // nginx has to be gone before its directory is removed, as it may still write there.
    StopNginx();
    // Given an error code, remove_all reports a failure through it instead of throwing from a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort); }

 private:
  int FPort;
  std::filesystem::path FDir;
  pid_t FChild = -1;
};

// wrk with four threads for two seconds, the same headers as a lookup.
TFigure Wrk(const std::string& pURL, int pConnections) {
  const std::string output = (std::filesystem::temp_directory_path() / "orbisto-bench-wrk.txt");
  double cpu = 0;
  // wrk prints its report on stdout, so that goes to a file which is parsed below; cpu receives
  // the time of the whole wrk process, its start included.
  const int status =
      RunChild({"wrk", "-t" + std::to_string(kClientThreads), "-c" + std::to_string(pConnections),
                "-d2s", "-H", "Accept: application/json", "-H", "User-Agent: Orbisto", "-H",
                std::string("Authorization: Bearer ") + kKey, pURL + "/8.8.8.8"},
               "", output, cpu);
  std::ifstream in(output);
  std::string line;
  double requests = 0;
  double seconds = 0;
  while (std::getline(in, line)) {
    // "  400000 requests in 2.00s, 120.00MB read"
    if (const auto at = line.find(" requests in "); at != std::string::npos) {
      // atof skips the leading blanks and stops at the first character that is not part of a
      // number, so the sample line gives 400000.
      requests = std::atof(line.c_str());
      // 13 is the length of " requests in ", so parsing starts at "2.00s" and stops at the "s".
      seconds = std::atof(line.c_str() + at + 13);
    }
  }
  // Both numbers stay 0 when the report has no such line, so this catches an unreadable report as
  // well and keeps the divisions below from dividing by zero.
  if (status != 0 || requests <= 0 || seconds <= 0) {
    std::fprintf(stderr, "wrk failed\n");
    std::exit(1);
  }
  return {requests / seconds, cpu / requests};
}

// libcurl takes any other return value than the full size as a write error and aborts the
// transfer. Without a callback it would print the bodies to stdout.
std::size_t Discard(char*, std::size_t pSize, std::size_t pCount, void*) {
  return pSize * pCount;
}

// pCount GETs on one multi handle with pInFlight transfers at once, each easy handle reused
// so its connection is kept; the same request headers as a lookup.
void BareLoop(const std::string& pURL, int pInFlight, int pCount) {
  CURLM* multi = curl_multi_init();
  // Lets the handle keep one idle connection per transfer, so a handle that is added again finds
  // its connection open. The cast matters: the option is read as a long from variable arguments.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(pInFlight));
  // libcurl keeps a pointer to this list and does not copy it, so it is freed only after the easy
  // handles are cleaned up.
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "User-Agent: Orbisto");
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kKey).c_str());
  const std::string url = pURL + "/8.8.8.8";
  std::vector<CURL*> easies;
  int started = 0;
  // Opens the first transfers, as many as pInFlight or pCount, whichever is less. From then on
  // each finished transfer starts the next.
  for (int i = 0; i < pInFlight && started < pCount; ++i, ++started) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    easies.push_back(easy);
    curl_multi_add_handle(multi, easy);
  }
  int done = 0;
  while (done < pCount) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // One perform call may finish several transfers, so the queue is emptied before waiting again.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      if (message->data.result != CURLE_OK) {
        std::fprintf(stderr, "bare GET failed: %s\n", curl_easy_strerror(message->data.result));
        std::exit(1);
      }
      ++done;
      // Copied out first, because the message is no longer valid once its handle has been removed
      // from the multi handle.
      CURL* easy = message->easy_handle;
      // A finished handle has to be removed before it can be added again, and adding it again is
      // what starts the next request.
      curl_multi_remove_handle(multi, easy);
      if (started < pCount) {
        ++started;
        curl_multi_add_handle(multi, easy);
      }
    }
    // Sleeps until a socket has something to do, 100 ms at most, instead of spinning and inflating
    // the CPU figure.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (CURL* easy : easies) {
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
}

// The bare loop on four threads, the connections split between them.
TFigure Bare(const std::string& pURL, int pConnections, int pCount) {
  const double cpu = SelfCPU();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) {
    // The remainder goes to the first threads, one each: 64 connections give 16 per thread, and 18
    // would give 5, 5, 4 and 4.
    const int share = pConnections / kClientThreads + (i < pConnections % kClientThreads ? 1 : 0);
    threads.emplace_back(BareLoop, pURL, share, pCount / kClientThreads);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The division above drops a remainder, so the figures use the number of requests really made:
  // 100003 asked for means 25000 per thread and 100000 in total.
  const int count = pCount / kClientThreads * kClientThreads;
  return {count / seconds, (SelfCPU() - cpu) / count};
}

// Writes the index as three base-256 digits after a fixed first octet: 70000 gives 1, 17 and 112.
// Results are distinct for the first 16777216 indexes and repeat after that.
std::string AddressOf(int pIndex) {
  return "11." + std::to_string(pIndex / 65536 % 256) + "." + std::to_string(pIndex / 256 % 256) +
         "." + std::to_string(pIndex % 256);
}

TFigure Engine(int pConnections, int pCount) {
  orbisto::TOrbistoBatchOptions options;
  options.Chain = {orbisto::TOrbistoProviderKind::IPInfo};
  options.Concurrency = pConnections;
  orbisto::TOrbistoBatch batch(options);
  // Plain ints without a lock: each is changed by one callback alone, so the counts hold as long
  // as a callback does not run on two threads at once.
  int read = 0;
  int good = 0;
  // Read after the batch object is built, so its construction is outside both the time and the CPU
  // figure.
  const double cpu = SelfCPU();
  const auto start = Clock::now();
  batch.Run(
      [&](std::string& pAddress) {
        // Returning false tells the engine that the input has ended; pAddress is left untouched
        // then.
        if (read == pCount) {
          return false;
        }
        pAddress = AddressOf(read++);
        return true;
      },
      [&](orbisto::TOrbistoBatchResult&& pResult) {
        // Checking the city shows that the body was really fetched and parsed, so a fast run of
        // failed or empty lookups can't pass as a good figure.
        if (!pResult.Succeeded() || pResult.Record->GetCity() != "Mountain View") {
          std::fprintf(stderr, "lookup failed: %s\n",
                       pResult.Error ? pResult.Error->what() : "wrong record");
          std::exit(1);
        }
        ++good;
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The figures below divide by pCount, which is right only if every address came back with a
  // result.
  if (good != pCount) {
    std::fprintf(stderr, "%d of %d lookups delivered\n", good, pCount);
    std::exit(1);
  }
  return {pCount / seconds, (SelfCPU() - cpu) / pCount};
}

// The command as a process: orbisto -p ipinfo --concurrency N -f ndjson < addresses.
TFigure Command(const std::string& pCommand, const std::string& pInput, int pConnections,
                int pCount) {
  double cpu = 0;
  // The clock covers starting and ending the process too, which Engine's figure does not include.
  const auto start = Clock::now();
  const int status = RunChild({pCommand, "-p", "ipinfo", "--no-cache", "--concurrency",
                               std::to_string(pConnections), "-f", "ndjson"},
                              pInput, "", cpu);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "the command failed with %d\n", status);
    std::exit(1);
  }
  return {pCount / seconds, cpu / pCount};
}

// Both lists gain one entry per round. Their medians are taken separately, so the rate and the CPU
// time that Print shows may come from different rounds.
struct TSeries {
  std::vector<double> Rates;
  std::vector<double> CPUs;
  void Add(const TFigure& pFigure) {
    Rates.push_back(pFigure.Rate);
    CPUs.push_back(pFigure.CPUPerRequest);
  }
};

// Sorts its own copy, so the caller's order survives. An even count gives the upper of the two
// middle values, and the list must not be empty.
double Median(std::vector<double> pValues) {
  std::sort(pValues.begin(), pValues.end());
  return pValues[pValues.size() / 2];
}

void Print(const char* pName, int pConnections, const TSeries& pSeries) {
  std::vector<double> rates = pSeries.Rates;
  std::sort(rates.begin(), rates.end());
  std::printf("%-28s c=%-4d %8.0f /s (min %.0f, max %.0f)  %6.2f us CPU per request\n", pName,
              pConnections, Median(rates), rates.front(), rates.back(), Median(pSeries.CPUs) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number counts as 0 and so becomes 1000. The lower bound also keeps the
  // per-thread share in Bare above zero.
  const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const std::string command = argc > 2 ? argv[2] : "";
  // Done before any thread exists, as libcurl's global set-up should not race with other threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Has to come before the two settings below, since the URL holds the port chosen here. Children
  // started later inherit both variables.
  TNginx server;
  ::setenv("ORBISTO_IPINFO_URL", server.URL().c_str(), 1);
  ::setenv("ORBISTO_IPINFO_KEY", kKey, 1);
  std::string input;
  if (!command.empty()) {
    input = std::filesystem::temp_directory_path() / "orbisto-bench-addresses.txt";
    // The stream ends with this block, which flushes and closes the file before Command first
    // reads it.
    std::ofstream out(input);
    for (int i = 0; i < count; ++i) {
      out << AddressOf(i) << '\n';
    }
  }

  std::printf("lookups per run: %d; medians of %d rounds; wrk and the bare loop on %d threads\n",
              count, kRounds, kClientThreads);
  // The result is dropped; this run is there to get first-time costs out of the way before the
  // measured rounds.
  Engine(64, std::min(count, 10000));  // warm-up
  double wrk64 = 0;
  double wrkCPU64 = 0;
  double engine64 = 0;
  double engineCPU64 = 0;
  std::vector<double> engineRates;
  for (const int connections : kConnections) {
    // process stays empty when no command was given, so it must not reach Print or Median without
    // the same check.
    TSeries wrk, bare, engine, process;
    // Alternated, so drift on the machine hits all alike.
    for (int round = 0; round < kRounds; ++round) {
      wrk.Add(Wrk(server.URL(), connections));
      bare.Add(Bare(server.URL(), connections, count));
      engine.Add(Engine(connections, count));
      if (!command.empty()) {
        process.Add(Command(command, input, connections, count));
      }
    }
    Print("wrk", connections, wrk);
    Print("bare libcurl multi loops", connections, bare);
    Print("batch engine", connections, engine);
    if (!command.empty()) {
      Print("orbisto -p ipinfo (process)", connections, process);
    }
    engineRates.push_back(Median(engine.Rates));
    if (connections == 64) {
      wrk64 = Median(wrk.Rates);
      wrkCPU64 = Median(wrk.CPUs);
      // With a command given, the goals are judged on the whole process rather than on the engine
      // inside this one.
      const TSeries& ours = command.empty() ? engine : process;
      engine64 = Median(ours.Rates);
      engineCPU64 = Median(ours.CPUs);
    }
  }
  const char* ours = command.empty() ? "engine" : "command";
  std::printf(
      "goal: %s >= 0.5 x wrk at 64 connections, CPU per request <= 3 x wrk's, "
      "no fall from 16 to 64 to 256\n",
      ours);
  // Values of 1 or more mean no fall: 40000 at 16 connections and 60000 at 64 print 1.500. This
  // line uses the engine's rates even when a command was given.
  std::printf("rate 64 vs 16, 256 vs 64 (engine):      %.3f, %.3f\n",
              engineRates[1] / engineRates[0], engineRates[2] / engineRates[1]);
  std::printf("CPU per request %s / wrk (c=64):   %.3f\n", ours, engineCPU64 / wrkCPU64);
  std::printf("ratio %s / wrk (c=64):             %.3f\n", ours, engine64 / wrk64);
  curl_global_cleanup();
  return 0;
}
