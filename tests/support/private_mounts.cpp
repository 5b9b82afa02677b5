/*
 * Forks a child, gives it private namespaces and bind mounts, runs the caller's function there and
 * carries the result back over a pipe. The report is one string whose first letter says how it
 * ended: S for a refused setup, O for a returned text, E for an exception. The parent gathers
 * bytes until end of file or the deadline, reaps the child and then decodes the letter into a
 * ChildRun. The setup order matters: namespaces, loopback, private propagation, then mounts.
 */
#include "tests/support/private_mounts.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orbisto::test {

namespace {

void WriteAll(int pFd, const std::string& pText) {
  std::size_t done = 0;
  while (done < pText.size()) {
    const ssize_t n = ::write(pFd, pText.data() + done, pText.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string ErrnoText(const std::string& pWhat) {
  return pWhat + ": " + std::strerror(errno);
}

// A fresh network namespace has its loopback down.
bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that IFF_UP is added to those already set rather than replacing
  // them.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Empty when the child may go on; otherwise why it may not.
std::string EnterPrivateMounts(const std::vector<BindMount>& pMounts) {
  // A loopback of its own, so children of suites running side by side never share a fixed
  // port (a name server's 53); only where no network namespace can be had is the machine's
  // loopback shared.
  bool ownNetwork = true;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Each failure's text is taken at once, since the next unshare may overwrite errno.
    const std::string privileged = ErrnoText("unshare(CLONE_NEWNS|CLONE_NEWNET)");
    // A new user namespace gives the child capabilities over the namespaces made with it, which an
    // unprivileged process lacks.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      const std::string unprivileged = ErrnoText("unshare(CLONE_NEWUSER|CLONE_NEWNS|CLONE_NEWNET)");
      if (::unshare(CLONE_NEWNS) != 0) {
        return privileged + "; " + unprivileged + "; " + ErrnoText("unshare(CLONE_NEWNS)");
      }
      ownNetwork = false;
    }
  }
  if (ownNetwork && !BringLoopbackUp()) {
    return ErrnoText("bringing up the loopback of a new network namespace");
  }
  // Must come before the binds: under shared propagation they would also appear in the namespace
  // the child left.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ErrnoText("making / private");
  }
  for (const BindMount& m : pMounts) {
    if (::mount(m.Source.c_str(), m.Target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return ErrnoText("bind-mounting " + m.Source + " over " + m.Target);
    }
  }
  return {};
}

[[noreturn]] void RunChild(int pFd, const std::vector<BindMount>& pMounts,
                           const std::function<std::string()>& pBody) {
  std::string report;
  if (const std::string refused = EnterPrivateMounts(pMounts); !refused.empty()) {
    report = "S" + refused;
  } else {
    try {
      report = "O" + pBody();
    } catch (const std::exception& e) {
      report = std::string("E") + e.what();
    } catch (...) {
      report = "Ean exception that is no std::exception";
    }
  }
  WriteAll(pFd, report);
  ::close(pFd);
  // No atexit handlers or static destructors: they belong to the parent.
  ::_exit(0);
}

}  // namespace

ChildRun RunWithMounts(const std::vector<BindMount>& pMounts,
                       const std::function<std::string()>& pBody,
                       std::chrono::milliseconds pLimit) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.Reason = ErrnoText("pipe2");
    return run;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    run.Reason = ErrnoText("fork");
    return run;
  }
  if (child == 0) {
    ::close(fds[0]);
    RunChild(fds[1], pMounts, pBody);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so read returns 0 once the child's end goes too; left
  // open, it would keep the loop waiting until the deadline.
  std::string report;
  const auto until = std::chrono::steady_clock::now() + pLimit;
  bool timedOut = false;
  while (true) {
    // Rounds down to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without the kill, waitpid below could block for as long as the child runs.
  if (timedOut) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (timedOut) {
    run.Reason = "the child outlived its limit";
  } else if (report.empty()) {
    // This is the raw wait status, not the exit code: exit code 1 shows as 256, death by signal 9
    // as 9.
    run.Reason = "the child ended without a report (status " + std::to_string(status) + ")";
  } else if (report[0] == 'S') {
    run.Skipped = true;
    run.Reason = "no private mount namespace here: " + report.substr(1);
  } else if (report[0] == 'E') {
    run.Reason = "the child raised: " + report.substr(1);
  } else {
    // An empty text from pBody arrives as "O" and still counts as completed, with an empty Output.
    run.Completed = true;
    run.Output = report.substr(1);
  }
  return run;
}

}  // namespace orbisto::test
