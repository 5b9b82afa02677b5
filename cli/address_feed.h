// The addresses of the summary and the map: from the arguments or standard input, one a line,
// or found in log text; looked up through a chain with the batch engine, results in any order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <orbisto/batch.h>

namespace orbisto::cli {

struct TFeedOptions {
  std::vector<std::string> Addresses;  // none or "-": standard input
  bool FromLog = false;                // each line is text holding addresses
  std::string Provider;                // empty: the offline database
  bool Ordered = false;                // results in input order
};

// Calls pSink on this thread for each result. pRead hears each address read, on this thread
// too, and answers true when it has dealt with the address itself (it remembers the result
// of an address it saw before), which then is not looked up. Returns the signal that ended it
// early (Ctrl-C, SIGTERM, SIGHUP), 0 when it read to the end.
int LookUpEach(const TFeedOptions& pOptions, const std::function<bool(const std::string&)>& pRead,
               const std::function<void(TOrbistoBatchResult&&)>& pSink);

}  // namespace orbisto::cli
