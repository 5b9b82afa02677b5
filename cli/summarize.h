// orbisto summarize: how many addresses, where they are, in one table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/input_options.h"

namespace CLI {
class App;
}

namespace orbisto::cli {

struct TSummarizeOptions {
  TSourceOptions Source;
  TServiceOptions Service;
  bool FromLog = false;
  std::size_t Top = 10;
  std::string Format;  // empty or "table", "json", "csv"
  // Distinct addresses counted exactly up to this many, then estimated in fixed memory.
  std::size_t ExactUnique = std::size_t{1} << 20;
};

CLI::App* AddSummarize(CLI::App& pApp, TSummarizeOptions& pOptions);
int RunSummarize(const TSummarizeOptions& pOptions);

}  // namespace orbisto::cli
