// The library's MMDB writer under the names the tests have always used, and the careful
// replacement of a file they rely on.
#pragma once

#include <string>

#include "lookup/helpers/mmdb_writer.h"

namespace orbisto::test {

using orbisto::MMDBArray;
using orbisto::MMDBBoolean;
using orbisto::MMDBDouble;
using orbisto::MMDBFloat;
using orbisto::MMDBInt32;
using orbisto::MMDBMap;
using orbisto::MMDBPointer;
using orbisto::MMDBText;
using orbisto::MMDBUInt16;
using orbisto::MMDBUInt32;
using orbisto::MMDBUInt64;
using orbisto::TMMDBWriter;

// Writes pBytes to pPath through a new file and a rename, as a careful updater does, so a
// reader sees either the old file or the new one whole (and a new inode).
inline void ReplaceFile(const std::string& pPath, const std::string& pBytes) {
  ReplaceFileAtomically(pPath, pBytes);
}

}  // namespace orbisto::test
