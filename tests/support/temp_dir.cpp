#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orbisto::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orbisto-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  FPath = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have made a part of the tree read-only or odd; take it all down anyway.
  std::filesystem::remove_all(FPath, ignored);
}

std::string TempDir::Write(const std::string& pName, const std::string& pText) const {
  std::string path = (FPath / pName).string();
  std::ofstream(path, std::ios::binary) << pText;
  return path;
}

}  // namespace orbisto::test
