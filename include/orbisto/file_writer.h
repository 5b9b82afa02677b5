// The one way Orbisto writes a file it produces (a database, a map page, a download): the
// bytes go to a new file made exclusively beside the target, are synced, and the new file is
// renamed over the target, so a reader sees the old file or the whole new one and nobody can
// make the writer follow a planted link. Devices and pipes are written directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <orbisto/export.h>

namespace orbisto {

class ORBISTO_API TOrbistoFileWriter {
 public:
  // Opens pTarget for writing. Missing or a regular file: a temporary file is made in its
  // directory (a random name, O_EXCL|O_NOFOLLOW, pMode less the umask, or the mode of the
  // file it replaces). A device, FIFO or socket: opened as it is, never created or truncated.
  // A symbolic link: refused, unless it lies in a directory nobody else may write (/dev/stdout)
  // and leads to a device, FIFO or socket, which is then written directly. Raises
  // std::runtime_error "cannot write <target>: <why>" (std::system_error, with its code, when
  // the system refused).
  explicit TOrbistoFileWriter(std::string pTarget, unsigned pMode = 0644);
  // Without Commit the temporary file is removed and the target stays as it was.
  ~TOrbistoFileWriter();
  TOrbistoFileWriter(const TOrbistoFileWriter&) = delete;
  TOrbistoFileWriter& operator=(const TOrbistoFileWriter&) = delete;

  // Raises std::runtime_error naming the target and the cause.
  void Write(std::string_view pBytes);
  // For writers that need the descriptor itself (positioned writes, truncation).
  int Descriptor() const noexcept { return FFD; }
  // The file being written: the temporary one, or the target when written directly.
  const std::string& Path() const noexcept { return FPath; }
  const std::string& Target() const noexcept { return FTarget; }
  bool Direct() const noexcept { return FDirect; }
  // Syncs, closes and renames the file over the target (a direct target is only closed).
  void Commit();

  // Removes temporary files a writer of pTarget left when it was killed (none still being
  // written: a writer holds a lock on its file); how many were removed.
  static std::size_t RemoveAbandoned(const std::string& pTarget);

 private:
  std::string FTarget;
  std::string FPath;
  int FFD = -1;
  bool FDirect = false;
};

// pBytes as the whole content of pTarget, through a TOrbistoFileWriter.
ORBISTO_API void OrbistoWriteFile(const std::string& pTarget, std::string_view pBytes,
                                  unsigned pMode = 0644);

}  // namespace orbisto
