// Whether a database file serves before it replaces the one in use.
#pragma once

#include <string>

#include "lookup/core/offline/mmdb_file.h"

namespace orbisto {

// Walks the whole search tree and decodes every data record it points at, as libmaxminddb's
// own verifier does; "" when the file is whole, else what is wrong.
std::string VerifyMMDBTree(const TMMDBFile& pFile);

// How the new file answers a sample of the addresses the installed files locate, each family
// against the file that serves it: found at all, and in the same country. "" when it answers
// as a successor should, else why not. pBothFamilies: the new file must locate IPv6 addresses
// too. An old file may be null (nothing usable installed): the new file's own addresses are
// sampled then, for the families it must serve.
std::string CompareMMDBSample(const TMMDBFile* pOldIPv4, const TMMDBFile* pOldIPv6,
                              const TMMDBFile& pNew, bool pBothFamilies);

}  // namespace orbisto
