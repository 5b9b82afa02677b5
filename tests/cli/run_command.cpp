#include "tests/cli/run_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <orbisto/services.h>

namespace orbisto::test {

namespace {

// Bounds a run that hangs: past this the child is killed and WaitFor reports 128 + 9 = 137.
constexpr auto kLimit = std::chrono::seconds(60);
constexpr const char* kNowhere = "http://127.0.0.1:9";

// Owns both ends of a pipe. A closed end is -1, so CloseEnd can be called again and the destructor
// closes just what is left. Close-on-exec keeps stray copies out of the command.
struct TPipe {
  int fd[2] = {-1, -1};
  TPipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
  }
  ~TPipe() {
    CloseEnd(0);
    CloseEnd(1);
  }
  void CloseEnd(int pEnd) {
    if (fd[pEnd] >= 0) {
      ::close(fd[pEnd]);
      fd[pEnd] = -1;
    }
  }
};

// The pointers lead into pTexts, which must outlive them and stay unchanged. The null at the end
// is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& pTexts) {
  std::vector<char*> pointers;
  for (std::string& text : pTexts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// AddressSanitizer says once per process that it follows the event loop's stack switches
// only partly; that note is the sanitizer's, not the command's output.
std::string WithoutSanitizerNotes(const std::string& pErr) {
  static const std::regex kNote(
      R"re(==[0-9]+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n)re");
  return std::regex_replace(pErr, kNote, "");
}

// Reads both descriptors to their end (pOut closed early once it brought pCloseAfter bytes);
// the signal once pInterrupt has passed, SIGKILL at kLimit.
void Collect(pid_t pChild, int& pOut, int pErr, CommandResult& pResult,
             const CommandEnvironment::Run& pRun) {
  bool interrupt = pRun.interruptAfter.has_value();
  const std::chrono::milliseconds interruptAt = pRun.interruptAfter.value_or(kLimit);
  const auto start = std::chrono::steady_clock::now();
  pollfd fds[2] = {{pOut, POLLIN, 0}, {pErr, POLLIN, 0}};
  std::string* texts[2] = {&pResult.out, &pResult.err};
  int open = pOut < 0 ? 1 : 2;
  if (pOut < 0) {
    fds[0].fd = -1;
  }
  while (open > 0) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (interrupt && elapsed >= interruptAt) {
      ::kill(pChild, pRun.interruptSignal);
      interrupt = false;
    }
    if (elapsed >= kLimit) {
      ::kill(pChild, SIGKILL);
    }
    if (::poll(fds, 2, 20) < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char block[65536];
      const ssize_t got = ::read(fds[i].fd, block, sizeof block);
      if (got > 0) {
        if (i == 0 && !pResult.firstOutput) {
          pResult.firstOutput = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
        }
        texts[i]->append(block, static_cast<std::size_t>(got));
        if (i == 0 && pRun.closeOutputAfter && texts[i]->size() >= *pRun.closeOutputAfter) {
          ::close(pOut);  // the reader is gone
          pOut = -1;
          fds[0].fd = -1;
          --open;
        }
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // a pseudo-terminal reports its end as EIO
        --open;
      }
    }
  }
}

// Both ends of a loopback TCP connection, close-on-exec.
void LoopbackConnection(int& pClient, int& pServer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback listener");
  }
  pClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(pClient, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("no loopback connection");
  }
  pServer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
}

int WaitFor(pid_t pChild) {
  int status = 0;
  while (::waitpid(pChild, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: death by SIGINT (2) gives 130, the same number as a command
  // that catches the signal and exits with 130.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

CommandEnvironment::CommandEnvironment() {
  // mkdtemp overwrites the X's in this string, which then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "orbisto-cli-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  FHome = pattern;
  FVariables = {{"PATH", "/usr/bin:/bin"},
                {"HOME", FHome},
                {"XDG_CACHE_HOME", FHome + "/cache"},
                {"XDG_DATA_HOME", FHome + "/data"},
                {"XDG_CONFIG_HOME", FHome + "/config"},
                {"ORBISTO_GETIP_URL", kNowhere}};
  for (const TOrbistoService& service : OrbistoServices()) {
    FVariables["ORBISTO_" + std::string(service.SettingName()) + "_URL"] = kNowhere;
  }
}

CommandEnvironment::~CommandEnvironment() {
  // The error_code overload does not throw for file system errors, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(FHome, ignored);
}

void CommandEnvironment::Service(const std::string& pName, const std::string& pBaseURL,
                                 std::optional<std::string> pKey) {
  Set("ORBISTO_" + pName + "_URL", pBaseURL);
  if (pKey) {
    Set("ORBISTO_" + pName + "_KEY", *pKey);
  }
}

std::vector<std::string> CommandEnvironment::Environment() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : FVariables) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

CommandResult CommandEnvironment::Start(const Run& pRun) const {
  std::vector<std::string> argvTexts = {ORBISTO_COMMAND};
  argvTexts.insert(argvTexts.end(), pRun.args.begin(), pRun.args.end());
  std::vector<std::string> envTexts = Environment();
  std::vector<char*> argv = Pointers(argvTexts);
  std::vector<char*> envp = Pointers(envTexts);

  std::string inputPath = "/dev/null";
  if (pRun.input && pRun.inputAsFile) {
    inputPath = FHome + "/input.txt";
    std::FILE* file = std::fopen(inputPath.c_str(), "wb");
    std::fwrite(pRun.input->data(), 1, pRun.input->size(), file);
    std::fclose(file);
  }
  TPipe in, out, err;
  int master = -1, slave = -1;
  if (pRun.stderrTerminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  if (master >= 0) {
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  // Standard output on a terminal of its own, raw, so its bytes arrive as written.
  int outMaster = -1, outSlave = -1;
  if (pRun.stdoutTerminal) {
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&outMaster, &outSlave, nullptr, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(outMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(outSlave, F_SETFD, FD_CLOEXEC);
  }
  int socketIn = -1, socketFeed = -1;
  if (pRun.resetInput) {
    LoopbackConnection(socketIn, socketFeed);
  }
  // The feeder may outlive a command that stops reading.
  ::signal(SIGPIPE, SIG_IGN);
  const bool pipedInput =
      !pRun.resetInput && ((pRun.input && !pRun.inputAsFile) || !pRun.inputPieces.empty());
  const int outputFile =
      pRun.outputFile ? ::open(pRun.outputFile->c_str(), O_WRONLY | O_CLOEXEC) : -1;
  const int fileInput =
      pipedInput || socketIn >= 0 ? -1 : ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);

  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, pRun.ignoreBrokenPipe ? SIG_IGN : SIG_DFL);
    ::dup2(socketIn >= 0 ? socketIn : pipedInput ? in.fd[0] : fileInput, STDIN_FILENO);
    ::dup2(outputFile >= 0 ? outputFile : outSlave >= 0 ? outSlave : out.fd[1], STDOUT_FILENO);
    ::dup2(pRun.stderrTerminal ? slave : err.fd[1], STDERR_FILENO);
    for (const int fd : pRun.closed) {
      ::close(fd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (fileInput >= 0) {
    ::close(fileInput);
  }
  if (outputFile >= 0) {
    ::close(outputFile);
    out.CloseEnd(0);  // nothing comes through the pipe
  }
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  if (socketIn >= 0) {
    ::close(socketIn);
  }
  if (slave >= 0) {
    ::close(slave);
  }
  if (outSlave >= 0) {
    ::close(outSlave);
  }
  std::thread feeder([&] {
    std::vector<std::string> pieces = pRun.inputPieces;
    if (pRun.input && (pipedInput || socketFeed >= 0)) {
      pieces.push_back(*pRun.input);
    }
    const int feed = socketFeed >= 0 ? socketFeed : in.fd[1];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(pRun.pieceGap);
      }
      std::string_view rest(pieces[i]);
      while (!rest.empty()) {
        const ssize_t written = ::write(feed, rest.data(), rest.size());
        if (written <= 0) {
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    if (socketFeed >= 0) {
      std::this_thread::sleep_for(pRun.pieceGap);
      const linger reset{1, 0};  // closed with a reset, not an end
      ::setsockopt(socketFeed, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(socketFeed);
    }
    if (!pRun.keepInputOpen) {
      in.CloseEnd(1);
    }
  });
  CommandResult result;
  int& outFd = outMaster >= 0 ? outMaster : out.fd[0];
  Collect(child, outFd, pRun.stderrTerminal ? master : err.fd[0], result, pRun);
  feeder.join();
  in.CloseEnd(1);
  if (master >= 0) {
    ::close(master);
  }
  if (outMaster >= 0) {
    ::close(outMaster);
  }
  result.exitCode = WaitFor(child);
  result.err = WithoutSanitizerNotes(result.err);
  return result;
}

std::string MaskDateTimes(const std::string& pText) {
  static const std::regex kDateTime(R"re("datetime":"[^"]*")re");
  return std::regex_replace(pText, kDateTime, R"("datetime":"*")");
}

}  // namespace orbisto::test
