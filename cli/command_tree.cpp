/*
 * Walks a CLI11 application and copies what it takes into plain TCommandInfo values, so that code
 * working on the tree need not touch the parser. DescribeCommand starts at the root and Describe
 * calls itself for each visible subcommand, while AddOptions and ReadValue turn options into data.
 * An option with empty Names is a positional, and one with an empty Value is a flag; code that
 * reads the tree relies on both marks.
 */
#include "cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace orbisto::cli {

namespace {

// CLI11 names a value "TEXT", "INT:INT in [1 - 256]" or "TEXT:{stats,clear}" (a set check).
void ReadValue(const CLI::Option& pOption, TOptionInfo& pInfo) {
  const std::string type = pOption.get_type_name();
  // Only the first colon splits: "TEXT:{stats,clear}" gives the Value "TEXT" and the check
  // "{stats,clear}". "INT:INT in [1 - 256]" gives "INT" and a check without braces, so Choices
  // stays empty.
  const std::size_t colon = type.find(':');
  pInfo.Value = type.substr(0, colon);
  if (pInfo.Value.empty()) {
    pInfo.Value = "VALUE";
  }
  if (colon == std::string::npos) {
    return;
  }
  const std::string check = type.substr(colon + 1);
  if (check.size() < 2 || check.front() != '{' || check.back() != '}') {
    return;
  }
  std::string choice;
  for (const char c : check.substr(1, check.size() - 2)) {
    if (c == ',') {
      pInfo.Choices.push_back(choice);
      choice.clear();
    } else {
      choice += c;
    }
  }
  // No comma follows the last choice, so the loop leaves it in hand.
  pInfo.Choices.push_back(choice);
}

TOptionInfo DescribeOption(const CLI::Option& pOption) {
  TOptionInfo info;
  for (const std::string& name : pOption.get_snames()) {
    info.Names.push_back("-" + name);
  }
  for (const std::string& name : pOption.get_lnames()) {
    info.Names.push_back("--" + name);
  }
  if (info.Names.empty()) {
    info.Positional = pOption.get_name(true, false);
  }
  // A flag expects no items, so its Value stays empty.
  if (pOption.get_items_expected_max() > 0) {
    ReadValue(pOption, info);
  }
  info.Description = pOption.get_description();
  info.Default = pOption.get_default_str();
  info.Required = pOption.get_required();
  info.Repeats = pOption.get_items_expected_max() > 1;
  return info;
}

void AddOptions(const CLI::App& pApp, TCommandInfo& pInfo) {
  std::vector<TOptionInfo> positionals;
  for (const CLI::Option* option : pApp.get_options()) {
    if (option->get_group().empty()) {
      continue;
    }
    TOptionInfo info = DescribeOption(*option);
    (info.Names.empty() ? positionals : pInfo.Options).push_back(std::move(info));
  }
  pInfo.Options.insert(pInfo.Options.end(), positionals.begin(), positionals.end());
}

TCommandInfo Describe(const CLI::App& pApp, std::vector<std::string> pPath) {
  TCommandInfo info;
  info.Path = std::move(pPath);
  info.Description = pApp.get_description();
  info.Footer = pApp.get_footer();
  info.NeedsSubcommand = pApp.get_require_subcommand_min() > 0;
  AddOptions(pApp, info);
  // The filter that accepts everything is needed: without one, CLI11 returns the subcommands
  // parsed on this run, not those defined.
  for (const CLI::App* sub : pApp.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty()) {  // an option group: its options are the command's
      AddOptions(*sub, info);
      continue;
    }
    // Skipping here drops the whole branch below a hidden or disabled command.
    if (sub->get_group().empty() || sub->get_disabled()) {
      continue;
    }
    std::vector<std::string> path = info.Path;
    path.push_back(sub->get_name());
    info.Subcommands.push_back(Describe(*sub, std::move(path)));
  }
  return info;
}

}  // namespace

std::string TCommandInfo::Name() const {
  std::string name;
  for (const std::string& word : Path) {
    name += (name.empty() ? "" : " ") + word;
  }
  return name;
}

std::string TCommandInfo::PageName() const {
  std::string name = Name();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

bool TCommandInfo::HasPositionals() const {
  return std::any_of(Options.begin(), Options.end(),
                     [](const TOptionInfo& pOption) { return pOption.Names.empty(); });
}

TCommandInfo DescribeCommand(const CLI::App& pApp) {
  return Describe(pApp, {pApp.get_name()});
}

std::string Summary(const std::string& pDescription) {
  std::string summary = pDescription.substr(0, pDescription.find('\n'));
  // The first ": ", "; " or ". " outside parentheses ends it.
  int depth = 0;
  // Writing i + 1 < size keeps summary[i + 1] in range and copes with empty text. "Show it (e.g.
  // here): more" becomes "Show it (e.g. here)", since the dot inside the parentheses is met at
  // depth 1.
  for (std::size_t i = 0; i + 1 < summary.size(); ++i) {
    depth += summary[i] == '(' ? 1 : summary[i] == ')' ? -1 : 0;
    if (depth == 0 && (summary[i] == ':' || summary[i] == ';' || summary[i] == '.') &&
        summary[i + 1] == ' ') {
      summary.resize(i);
      break;
    }
  }
  // A full stop at the very end has no space after it, so the loop above does not catch it.
  while (!summary.empty() && summary.back() == '.') {
    summary.pop_back();
  }
  return summary;
}

}  // namespace orbisto::cli
