// The command's subcommands and options as plain data, read from its CLI11 definitions, so the
// shell completions, the manual pages and the option tables of docs/cli.md are never out of step
// with what the parser takes.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orbisto::cli {

struct TOptionInfo {
  std::vector<std::string> Names;  // "-p", "--provider"; empty for a positional
  std::string Positional;          // the positional's name ("addresses")
  std::string Value;               // what the option takes ("TEXT", "INT"); empty: a flag
  std::vector<std::string> Choices;
  std::string Description;
  std::string Default;
  bool Required = false;
  bool Repeats = false;  // takes any number of values
};

struct TCommandInfo {
  std::vector<std::string> Path;  // {"orbisto", "db", "update"}
  std::string Description;
  std::string Footer;
  std::vector<TOptionInfo> Options;  // the named ones, then the positionals, each in order
  std::vector<TCommandInfo> Subcommands;
  bool NeedsSubcommand = false;

  std::string Name() const;      // "orbisto db update"
  std::string PageName() const;  // "orbisto-db-update"
  bool HasPositionals() const;
};

// What pApp and its subcommands take, leaving out what is hidden (an empty group).
TCommandInfo DescribeCommand(const CLI::App& pApp);

// A description's first sentence or clause, for the one-line summaries of completion menus
// and NAME sections.
std::string Summary(const std::string& pDescription);

}  // namespace orbisto::cli
