// orbisto map: every located address on a world map, as one HTML file that needs no network.
#pragma once

#include <string>
#include <vector>

#include "cli/input_options.h"

namespace CLI {
class App;
}

namespace orbisto::cli {

struct TMapOptions {
  TSourceOptions Source;
  TServiceOptions Service;
  bool FromLog = false;
  std::string Output;  // empty or "-": standard output
};

CLI::App* AddMap(CLI::App& pApp, TMapOptions& pOptions);
int RunMap(const TMapOptions& pOptions);

}  // namespace orbisto::cli
