// The addresses of the summary and the map: from files or standard input, one a line, or
// found in log text; looked up through a chain with the batch engine, results in any order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <orbisto/batch.h>

#include "cli/input_options.h"

namespace orbisto::cli {

struct TFeedOptions {
  const TSourceOptions& Source;    // no files: standard input
  const TServiceOptions& Service;  // the chain (empty: the offline database) and its pace
  bool FromLog = false;            // each line is text holding addresses
  bool Ordered = false;            // results in input order
};

struct TFeedEnd {
  int Signal = 0;              // the signal that ended it early (Ctrl-C, SIGTERM, SIGHUP)
  std::string ReadFailure;     // the input could not be read part way: reading ended there
  std::optional<int> Refused;  // the offline database cannot be used: said, and the exit code
};

// Calls pSink on this thread for each result. pRead hears each address read, on this thread
// too, and answers true when it has dealt with the address itself (it remembers the result
// of an address it saw before), which then is not looked up. Shows a progress line on a
// terminal's standard error unless quiet.
TFeedEnd LookUpEach(const TFeedOptions& pOptions,
                    const std::function<bool(const std::string&)>& pRead,
                    const std::function<void(TOrbistoBatchResult&&)>& pSink);

}  // namespace orbisto::cli
