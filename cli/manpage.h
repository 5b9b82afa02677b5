// The manual pages orbisto(1) and orbisto-SUBCOMMAND(1): their synopsis and options from the
// command's definitions, their prose from docs/ (cli.md, settings.md, exit-codes.md).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_tree.h"

namespace orbisto::cli {

// The Markdown the pages take their prose from.
struct TManualText {
  std::string Intro;                            // cli.md before its first "## " heading
  std::map<std::string, std::string> Sections;  // "orbisto lookup" -> its "## " section
  std::string Settings;                         // settings.md
  std::string ExitCodes;                        // exit-codes.md
};

// Reads pDocs/cli.md, settings.md and exit-codes.md; a missing file leaves its part empty.
TManualText ReadManualText(const std::string& pDocs);

// Each page's file name ("orbisto-lookup.1") and roff text: the command and each of its
// subcommands (theirs in turn within their page).
std::vector<std::pair<std::string, std::string>> ManualPages(const TCommandInfo& pRoot,
                                                             const TManualText& pText);

// Markdown as roff body text, for the pages' prose.
std::string RoffFromMarkdown(const std::string& pMarkdown);

// The option tables of a docs/cli.md, between "<!-- options: orbisto lookup -->" and
// "<!-- end of options -->", written anew from pRoot.
std::string WithOptionTables(const std::string& pMarkdown, const TCommandInfo& pRoot);
void RefreshOptionTables(const std::string& pPath, const TCommandInfo& pRoot);

// Writes the manual pages into pFolder/man1 and each of pFiles (a path under pFolder, its
// text) into pFolder.
void WriteInstalledFiles(const std::string& pFolder, const std::string& pDocs,
                         const TCommandInfo& pRoot,
                         const std::vector<std::pair<std::string, std::string>>& pFiles);

}  // namespace orbisto::cli
