// File helpers behind the one writer, for the library's own use.
#pragma once

#include <string>

namespace orbisto {

// A name in pTarget's directory, "." + its name + ".orbisto-" + random letters: what the
// writer's temporary files are called, so the abandoned ones can be found again.
std::string TemporaryNameBeside(const std::string& pTarget);
// The prefix every such name of pTarget starts with, without its directory.
std::string TemporaryPrefix(const std::string& pTarget);

// pExisting's file also under pTarget, replacing what was there: a hard link made under a
// fresh temporary name, then renamed. Raises std::runtime_error naming pTarget and the cause.
void LinkOver(const std::string& pExisting, const std::string& pTarget);

// Makes the renames in pPath's directory durable; failures only cost durability.
void SyncDirectoryOf(const std::string& pPath) noexcept;

}  // namespace orbisto
