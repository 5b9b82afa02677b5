// orbisto annotate: log text with each address's location written after it.
#pragma once

#include <string>

#include "cli/input_options.h"

namespace CLI {
class App;
}

namespace orbisto::cli {

struct TAnnotateOptions {
  TSourceOptions Source;
  TServiceOptions Service;
  std::string Fields;    // empty: country_code,city,isp
  std::string Template;  // "{key}" placeholders; empty: " [" fields ", " joined "]"
  bool Only = false;     // just the addresses, one a line
  bool Unique = false;   // with Only: each address once
  bool QuietSpecial = false;
  int Threads = 0;  // 0: every core
};

CLI::App* AddAnnotate(CLI::App& pApp, TAnnotateOptions& pOptions);
int RunAnnotate(const TAnnotateOptions& pOptions);

}  // namespace orbisto::cli
