// Runs a piece of a test in a child process whose file system view the test changes: a
// private mount namespace where chosen files or directories are bind-mounted over others
// (/etc/resolv.conf, the CA directory), leaving the machine's own untouched.
//
//   const ChildRun run = RunWithMounts({{myResolvConf, "/etc/resolv.conf"}}, [] {
//     ... runs in the child; returns what the parent should check ...
//     return std::string("elapsed=812");
//   });
//   if (run.Skipped) GTEST_SKIP() << run.Reason;
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include "tests/support/temp_dir.h"

namespace orbisto::test {

struct BindMount {
  std::string Source;
  std::string Target;
};

struct ChildRun {
  bool Skipped = false;  // namespaces or mounts are not allowed here; Reason says which
  bool Completed = false;
  std::string Reason;  // why it was skipped or did not complete
  std::string Output;  // what pBody returned
};

// Forks; the child enters a private mount namespace with its own network namespace and
// loopback (through a user namespace when not privileged; where neither is allowed, a mount
// namespace alone on the machine's network), makes pMounts and runs pBody.
// The child is killed when it outlives pLimit. Call it while the test process runs no
// other threads of its own: only the calling thread goes on in the child.
ChildRun RunWithMounts(const std::vector<BindMount>& pMounts,
                       const std::function<std::string()>& pBody,
                       std::chrono::milliseconds pLimit = std::chrono::seconds(30));

}  // namespace orbisto::test
