// orbisto completion: shell completion scripts, and (hidden, for the build) the manual pages,
// all written from the command's own option definitions.
#pragma once

#include <string>

#include "cli/command_tree.h"

namespace CLI {
class App;
}

namespace orbisto::cli {

struct TCompletionOptions {
  std::string Shell;           // bash, zsh or fish
  std::string Generate;        // a folder: write man1/, bash/, zsh/ and fish/ into it
  std::string Docs;            // the docs/ folder the manual pages take their text from
  std::string RefreshOptions;  // a docs/cli.md whose option tables are written anew
};

CLI::App* AddCompletion(CLI::App& pApp, TCompletionOptions& pOptions);
// pRoot: the whole command, parsed, whose tree the scripts describe.
int RunCompletion(const CLI::App& pRoot, const TCompletionOptions& pOptions);

std::string BashCompletion(const TCommandInfo& pRoot);
std::string ZshCompletion(const TCommandInfo& pRoot);
std::string FishCompletion(const TCommandInfo& pRoot);

}  // namespace orbisto::cli
