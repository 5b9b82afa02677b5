// A temporary directory for one test, removed with all it holds when the guard goes.
#pragma once

#include <filesystem>
#include <string>

namespace orbisto::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const noexcept { return FPath; }
  // Path() as text, for building paths and command lines.
  std::string Text() const { return FPath.string(); }
  // Writes pText to Path()/pName and returns the file's path.
  std::string Write(const std::string& pName, const std::string& pText) const;

 private:
  std::filesystem::path FPath;
};

}  // namespace orbisto::test
