// Times "orbisto annotate" as a process on the offline database: N access-log lines of about
// 200 bytes with one address each, read from a file, written to /dev/null. Two inputs: the
// addresses drawn from a pool of distinct ones (as a server's clients repeat), and every
// address different. Prints lines per second and peak memory for each.
//
//   orbisto_annotate_bench [N] [pool] [path/to/orbisto]   (defaults 2000000 100000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TRun {
  int Status = -1;
  double Seconds = 0;
  long MaxRSSKiB = 0;
};

TRun Annotate(const std::string& pCommand, const std::string& pInput) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(pCommand.c_str(), pCommand.c_str(), "annotate", "--input", pInput.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  TRun run;
  rusage usage{};
  ::wait4(child, &run.Status, 0, &usage);
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.MaxRSSKiB = usage.ru_maxrss;
  return run;
}

// Public-looking IPv4 addresses: the first octet avoids the private, loopback, multicast and
// reserved blocks, so nearly every address has a record.
std::string RandomAddress(std::mt19937_64& pRandom) {
  constexpr unsigned kFirst[] = {2,  5,   8,   23,  31,  41,  45,  62,  77,  81,
                                 91, 103, 117, 134, 151, 176, 185, 190, 201, 213};
  const std::uint64_t bits = pRandom();
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", kFirst[bits % std::size(kFirst)],
                unsigned(bits >> 8 & 0xFF), unsigned(bits >> 16 & 0xFF),
                unsigned(bits >> 24 & 0xFF));
  return text;
}

// A combined-log-format line of about 200 bytes.
std::string AccessLine(const std::string& pAddress, std::size_t pNumber) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%s - - [24/Dec/2026:18:%02zu:%02zu +0000] \"GET /static/app/v2/bundle.%zu.js "
                "HTTP/1.1\" 200 %zu \"https://www.example.org/\" \"Mozilla/5.0 (X11; Linux "
                "x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36\"\n",
                pAddress.c_str(), pNumber / 60 % 60, pNumber % 60, pNumber % 97,
                1000 + pNumber % 50000);
  return line;
}

std::string WriteInput(const std::string& pPath, std::size_t pLines, std::size_t pPool,
                       std::size_t& pBytes) {
  std::mt19937_64 random(20261224);
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < pPool; ++i) {
    pool.push_back(RandomAddress(random));
  }
  std::FILE* file = std::fopen(pPath.c_str(), "w");
  pBytes = 0;
  for (std::size_t i = 0; i < pLines; ++i) {
    const std::string line =
        AccessLine(pPool == 0 ? RandomAddress(random) : pool[random() % pool.size()], i);
    pBytes += line.size();
    std::fputs(line.c_str(), file);
  }
  std::fclose(file);
  return pPath;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const std::size_t pool = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string command = argc > 3 ? argv[3] : ORBISTO_COMMAND;
  const std::string directory = (std::filesystem::temp_directory_path() /
                                 ("orbisto-annotate-bench-" + std::to_string(::getpid())))
                                    .string();
  std::filesystem::create_directories(directory);
  std::printf("orbisto annotate, %zu lines, %u hardware threads, offline database\n", lines,
              std::thread::hardware_concurrency());
  for (const std::size_t distinct : {pool, std::size_t{0}}) {
    std::size_t bytes = 0;
    const std::string input = WriteInput(directory + "/access.log", lines, distinct, bytes);
    Annotate(command, input);  // the page cache and the database warmed once
    const TRun run = Annotate(command, input);
    if (!WIFEXITED(run.Status) || WEXITSTATUS(run.Status) != 0) {
      std::printf("the command failed (status %d); is the offline database installed?\n",
                  run.Status);
      return 1;
    }
    std::printf("  %-30s %6.0f bytes/line  %8.3f s  %10.0f lines/s  peak %ld MiB\n",
                distinct == 0
                    ? "every address different"
                    : ("addresses from " + std::to_string(distinct) + " distinct").c_str(),
                static_cast<double>(bytes) / static_cast<double>(lines), run.Seconds,
                static_cast<double>(lines) / run.Seconds, run.MaxRSSKiB / 1024);
  }
  std::filesystem::remove_all(directory);
  return 0;
}
