/*
 * Replaces a file's contents in one step: bytes go to a hidden temporary file beside the target,
 * which is then renamed over it, so the target's name leads to either the old contents or the
 * complete new ones. The constructor picks the route, Write adds bytes and Commit publishes them;
 * a writer destroyed before Commit removes its temporary file. Devices, pipes and sockets are
 * opened directly instead, and their bytes cannot be taken back. LinkOver gives an existing file a
 * second name by the same rename, and RemoveAbandoned finds leftovers by the prefix that the
 * temporary names share.
 */
#include <orbisto/file_writer.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "lookup/platform/files.h"

namespace orbisto {

namespace {

namespace fs = std::filesystem;

// Bounds the retries in LinkOver and the constructor; only a name that is already taken leads to
// another try.
constexpr int kNameTries = 100;

std::string Failure(const std::string& pTarget, const std::string& pWhy) {
  return "cannot write " + pTarget + ": " + pWhy;
}

// A failure of the system, its cause kept for callers that report codes.
[[noreturn]] void RaiseErrno(const std::string& pTarget, int pError) {
  throw std::system_error(pError, std::generic_category(), "cannot write " + pTarget);
}

// A bare name such as "a.txt" has an empty parent and gives ".", while "/tmp/a.txt" gives "/tmp".
std::string DirectoryOf(const std::string& pPath) {
  const fs::path parent = fs::path(pPath).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A link is only followed where nobody but the user and root can have put it.
bool TrustedPlace(const std::string& pLink) {
  struct stat link {};
  struct stat directory {};
  // lstat reads the owner of the link itself, not of what it points to.
  if (::lstat(pLink.c_str(), &link) != 0 || ::stat(DirectoryOf(pLink).c_str(), &directory) != 0) {
    return false;
  }
  const uid_t me = ::geteuid();
  const auto ours = [me](uid_t pOwner) { return pOwner == me || pOwner == 0; };
  return ours(link.st_uid) && ours(directory.st_uid) &&
         (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool StreamLike(mode_t pMode) {
  return S_ISCHR(pMode) || S_ISBLK(pMode) || S_ISFIFO(pMode) || S_ISSOCK(pMode);
}

}  // namespace

// For "/tmp/out.txt" this gives ".out.txt.orbisto-". RemoveAbandoned matches on it, so files left
// under an older prefix would no longer be found.
std::string TemporaryPrefix(const std::string& pTarget) {
  return "." + fs::path(pTarget).filename().string() + ".orbisto-";
}

std::string TemporaryNameBeside(const std::string& pTarget) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating null: 37 - 2 = 35 is the index of
  // the last character, '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name = TemporaryPrefix(pTarget);
  for (int i = 0; i < 12; ++i) {
    name += kLetters[pick(random)];
  }
  // The same directory as the target, because rename cannot cross file systems.
  return (fs::path(DirectoryOf(pTarget)) / name).string();
}

// Best effort: a directory that cannot be opened or synced is passed over without an error.
void SyncDirectoryOf(const std::string& pPath) noexcept {
  const int fd = ::open(DirectoryOf(pPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void LinkOver(const std::string& pExisting, const std::string& pTarget) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = TemporaryNameBeside(pTarget);
    // link() never follows or replaces what is at the new name.
    if (::link(pExisting.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      RaiseErrno(pTarget, errno);
    }
    if (::rename(name.c_str(), pTarget.c_str()) != 0) {
      // Saved first, since unlink may overwrite errno.
      const int error = errno;
      ::unlink(name.c_str());
      RaiseErrno(pTarget, error);
    }
    return;
  }
  throw std::runtime_error(Failure(pTarget, "no free temporary name"));
}

TOrbistoFileWriter::TOrbistoFileWriter(std::string pTarget, unsigned pMode)
    : FTarget(std::move(pTarget)) {
  if (FTarget.empty()) {
    throw std::runtime_error("cannot write a file without a name");
  }
  struct stat info {};
  const bool exists = ::lstat(FTarget.c_str(), &info) == 0;
  // Only a missing target counts as new; any other lstat error, such as a denied directory, stops
  // here.
  if (!exists && errno != ENOENT) {
    RaiseErrno(FTarget, errno);
  }
  if (exists && S_ISLNK(info.st_mode)) {
    struct stat followed {};
    if (!TrustedPlace(FTarget) || ::stat(FTarget.c_str(), &followed) != 0 ||
        !StreamLike(followed.st_mode)) {
      throw std::runtime_error(Failure(FTarget, "it is a symbolic link, which is never followed"));
    }
    // From here on the link counts as the stream it leads to, so the direct branch below takes it.
    info = followed;
  }
  if (exists && S_ISDIR(info.st_mode)) {
    RaiseErrno(FTarget, EISDIR);
  }
  if (exists && StreamLike(info.st_mode)) {
    // Neither created nor truncated: a terminal, a pipe or /dev/null takes the bytes as they come.
    FFD = ::open(FTarget.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (FFD < 0) {
      RaiseErrno(FTarget, errno);
    }
    // Tells Commit and the destructor that FPath is the target itself, not to be renamed or
    // unlinked.
    FDirect = true;
    FPath = FTarget;
    return;
  }
  // A replaced file keeps its permissions, so a private file never becomes readable by all.
  const mode_t mode = exists && info.st_uid == ::geteuid() ? (info.st_mode & 07777) : pMode;
  for (int attempt = 0; attempt < kNameTries && FFD < 0; ++attempt) {
    FPath = TemporaryNameBeside(FTarget);
    // O_EXCL makes an existing name fail with EEXIST, so a file already there is never opened.
    FFD = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (FFD < 0 && errno != EEXIST) {
      RaiseErrno(FTarget, errno);
    }
  }
  if (FFD < 0) {
    throw std::runtime_error(Failure(FTarget, "no free temporary name"));
  }
  // Held until the file is renamed or removed: it tells a live writer from an abandoned file.
  ::flock(FFD, LOCK_EX | LOCK_NB);
  // open applies the umask, so a replaced file's mode is set again: 0664 under umask 022 would
  // otherwise become 0644. A new file keeps the masked pMode.
  if (exists && info.st_uid == ::geteuid()) {
    ::fchmod(FFD, mode);
  }
}

TOrbistoFileWriter::~TOrbistoFileWriter() {
  // Still open means Commit was never reached, so the temporary file is dropped and the target
  // stays as it was.
  if (FFD >= 0) {
    ::close(FFD);
    if (!FDirect) {
      ::unlink(FPath.c_str());
    }
  }
}

void TOrbistoFileWriter::Write(std::string_view pBytes) {
  if (FFD < 0) {
    throw std::runtime_error(Failure(FTarget, "the file is already closed"));
  }
  while (!pBytes.empty()) {
    const ssize_t n = ::write(FFD, pBytes.data(), pBytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes is reported as a full disk, which also keeps the loop from spinning.
    if (n <= 0) {
      RaiseErrno(FTarget, n < 0 ? errno : ENOSPC);
    }
    // A write may be partial: if 4 of 10 bytes are taken, the next round offers the remaining 6.
    pBytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TOrbistoFileWriter::Commit() {
  if (FFD < 0) {
    throw std::runtime_error(Failure(FTarget, "the file is already closed"));
  }
  const int fd = FFD;
  // Cleared before anything can fail, so the destructor does not close the descriptor again and a
  // later Write or Commit raises.
  FFD = -1;
  if (FDirect) {
    if (::close(fd) != 0 && errno != EINTR) {
      RaiseErrno(FTarget, errno);
    }
    return;
  }
  // A crash after the rename must not leave the name on unwritten blocks.
  const bool synced = ::fsync(fd) == 0;
  int error = errno;
  const bool closed = ::close(fd) == 0;
  // The first failure is the one reported: an fsync error is kept even if close fails too.
  if (!closed && synced) {
    error = errno;
  }
  if (!synced || !closed || ::rename(FPath.c_str(), FTarget.c_str()) != 0) {
    error = synced && closed ? errno : error;
    ::unlink(FPath.c_str());
    RaiseErrno(FTarget, error);
  }
  // The rename itself is an entry in the directory, which the file's own fsync does not cover.
  SyncDirectoryOf(FTarget);
}

std::size_t TOrbistoFileWriter::RemoveAbandoned(const std::string& pTarget) {
  const std::string directory = DirectoryOf(pTarget);
  const std::string prefix = TemporaryPrefix(pTarget);
  std::size_t removed = 0;
  std::error_code error;
  // A directory that cannot be opened yields no entries, so the result is 0.
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    // O_NONBLOCK keeps a FIFO with a matching name from blocking the open.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat held {};
    struct stat named {};
    // Only the user's own regular file that no writer holds, still under that name.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(entry.path().c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev &&
        ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

// If Write or Commit raises, the writer's destructor cleans up as the exception passes.
void OrbistoWriteFile(const std::string& pTarget, std::string_view pBytes, unsigned pMode) {
  TOrbistoFileWriter writer(pTarget, pMode);
  writer.Write(pBytes);
  writer.Commit();
}

}  // namespace orbisto
