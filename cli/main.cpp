// orbisto: where IP addresses are, from the terminal.
#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <orbisto/masking.h>
#include <orbisto/version.h>

#include "cli/annotate.h"
#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/db.h"
#include "cli/map.h"
#include "cli/output.h"
#include "cli/serve.h"
#include "cli/summarize.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

constexpr std::array<std::string_view, 11> kSubcommands = {
    "lookup",    "myip", "compare", "services",   "cache", "annotate",
    "summarize", "map",  "db",      "completion", "serve"};

// Edits that turn one word into the other (insert, delete, replace a letter).
std::size_t EditDistance(std::string_view pA, std::string_view pB) {
  std::vector<std::size_t> row(pB.size() + 1);
  for (std::size_t j = 0; j <= pB.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= pA.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= pB.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (pA[i - 1] == pB[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[pB.size()];
}

// A first word of letters only is no address, block or range: a mistyped subcommand, or a
// word meant for no one. Refused before anything is looked up.
void RefuseAWord(const std::string& pWord) {
  if (pWord.empty() || !std::all_of(pWord.begin(), pWord.end(),
                                    [](unsigned char c) { return std::isalpha(c) != 0; })) {
    return;
  }
  if (pWord == "help") {
    throw EUsageError("\"help\" is not a subcommand; did you mean \"--help\"?");
  }
  for (const std::string_view name : kSubcommands) {
    if (EditDistance(pWord, name) <= 2) {
      throw EUsageError("\"" + TerminalSafe(pWord) + "\" is not a subcommand; did you mean \"" +
                        std::string(name) + "\"?");
    }
  }
  throw EUsageError("\"" + TerminalSafe(pWord) +
                    "\" is neither an address nor a subcommand (\"orbisto --help\" lists them)");
}

bool IsSubcommand(std::string_view pWord) {
  return std::find(kSubcommands.begin(), kSubcommands.end(), pWord) != kSubcommands.end();
}

// "orbisto -q annotate": options before a subcommand's name are its options. Each word before
// the name is an option or may be the value of the one before it ("-p ipinfo map"); a word
// of letters is never an address, so such a name is never one the lookup was meant to read.
void SubcommandFirst(std::vector<std::string>& pArgs) {
  for (std::size_t i = 0; i < pArgs.size() && pArgs[i] != "--"; ++i) {
    if (IsSubcommand(pArgs[i])) {
      std::rotate(pArgs.begin(), pArgs.begin() + static_cast<std::ptrdiff_t>(i),
                  pArgs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return;
    }
    const bool option = pArgs[i].starts_with('-');
    const bool value =
        i > 0 && pArgs[i - 1].starts_with('-') && pArgs[i - 1].find('=') == std::string::npos;
    if (!option && !value) {
      return;  // an address: the lookup's
    }
  }
}

// "orbisto 8.8.8.8" and "orbisto -p ipinfo" mean "orbisto lookup ...".
std::vector<std::string> WithDefaultSubcommand(int pArgc, char** pArgv) {
  std::vector<std::string> args(pArgv + 1, pArgv + pArgc);
  SubcommandFirst(args);
  const bool named = !args.empty() && std::find(kSubcommands.begin(), kSubcommands.end(),
                                                args.front()) != kSubcommands.end();
  const bool global = !args.empty() && (args.front() == "-h" || args.front() == "--help" ||
                                        args.front() == "--version" || args.front() == "-V");
  if (!named && !global && !args.empty()) {
    RefuseAWord(args.front());
  }
  if (!named && !global) {
    args.insert(args.begin(), "lookup");
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  return args;
}

void AddLookup(CLI::App& pApp, TLookupOptions& pOptions) {
  CLI::App* lookup = pApp.add_subcommand(
      "lookup",
      "Look up addresses (the default): arguments, or one per line on standard input or in "
      "files; blocks and ranges expand in order");
  lookup->add_option("addresses", pOptions.Addresses,
                     "Addresses; \"-\" or none reads standard input (or the -i files)");
  AddSourceOptions(*lookup, pOptions.Source, /*pPositional=*/false);
  AddServiceOptions(*lookup, pOptions.Service);
  lookup->add_flag("--unordered", pOptions.Unordered, "Print results as they complete");
  lookup->add_option("--fields", pOptions.Fields, "Comma-separated record keys to show, in order");
  lookup->add_option("-f,--format", pOptions.Format,
                     "table, ndjson, json, csv or geojson (default: table on a terminal, else "
                     "ndjson)");
  lookup
      ->add_option("--max-expand", pOptions.MaxExpand,
                   "Most addresses one block (8.8.8.0/24) or range (8.8.8.0-8.8.8.255) expands "
                   "to, 1 to 4294967296")
      ->check(Between(1, 4294967296.0))
      ->capture_default_str();
  lookup->add_flag("--network", pOptions.Network,
                   "Add the offline database's network holding each address (\"network\")");
  lookup->add_flag("--ascii", pOptions.ASCII,
                   "JSON with \\u escapes for everything past ASCII (default: UTF-8 as it is)");
  lookup->add_flag("--no-header", pOptions.NoHeader, "CSV without its header row");
  lookup->footer(ExitCodeHelp());
}

// Parsing has already made sure that exactly one subcommand was given, so what is left at the end
// is lookup. This also lets subcommands share variables: myip takes its time-out from pCompare,
// and myip and services both use pFormat.
int Dispatch(CLI::App& pApp, const TLookupOptions& pLookup, const TCompareOptions& pCompare,
             const std::string& pFormat, const std::string& pCacheAction) {
  if (pApp.got_subcommand("myip")) {
    return RunMyIP(pCompare.Timeout, pFormat);
  }
  if (pApp.got_subcommand("compare")) {
    return RunCompare(pCompare);
  }
  if (pApp.got_subcommand("services")) {
    return RunServices(pFormat);
  }
  if (pApp.got_subcommand("cache")) {
    return RunCache(pCacheAction);
  }
  return RunLookup(pLookup);
}

// The parser's messages in the command's own words: lower case, the offending words quoted.
std::string UsageText(const CLI::ParseError& pError) {
  const std::string text = pError.what();
  const std::string kind = pError.get_name();
  const std::size_t colon = text.find(": ");
  const std::string after = colon == std::string::npos ? text : text.substr(colon + 2);
  // A subcommand's error is named after the subcommand: told by its text.
  if (text.starts_with("The following argument")) {
    // The words come last first, as the parser took them.
    std::vector<std::string> words = SplitList(after, ' ');
    std::reverse(words.begin(), words.end());
    std::string quoted;
    for (const std::string& word : words) {
      quoted += (quoted.empty() ? "\"" : " \"") + word + "\"";
    }
    return (words.size() > 1 ? "unexpected arguments " : "unexpected argument ") + quoted;
  }
  if (kind == "RequiredError" && text.ends_with(" is required")) {
    std::string what = text.substr(0, text.size() - std::string_view(" is required").size());
    if (what.starts_with("A ")) {
      what.front() = 'a';
    }
    return "missing " + what;
  }
  // "--format: xml not in {table,json,csv}"
  if (const std::size_t set = text.find(" not in {"); set != std::string::npos &&
                                                      colon != std::string::npos && colon < set &&
                                                      text.ends_with("}")) {
    std::string choices = text.substr(set + 9, text.size() - set - 10);
    std::replace(choices.begin(), choices.end(), ',', ' ');
    std::string listed;
    for (const std::string& choice : SplitList(choices, ' ')) {
      listed += (listed.empty() ? "" : ", ") + choice;
    }
    return text.substr(0, colon) + ": \"" + text.substr(colon + 2, set - colon - 2) +
           "\" is not one of " + listed;
  }
  if (kind == "ConversionError" && text.starts_with("Could not convert: ")) {
    const std::string rest = text.substr(std::string_view("Could not convert: ").size());
    const std::size_t equals = rest.find(" = ");
    if (equals != std::string::npos) {
      return rest.substr(0, equals) + ": \"" + rest.substr(equals + 3) +
             "\" is not a value it takes";
    }
  }
  if (kind == "ArgumentMismatch" && colon != std::string::npos) {
    return text.substr(0, colon) + ": a value is missing";
  }
  std::string plain = text;
  if (!plain.empty() && plain.front() >= 'A' && plain.front() <= 'Z' &&
      !(plain.size() > 1 && plain[1] >= 'A' && plain[1] <= 'Z')) {
    plain.front() = static_cast<char>(plain.front() - 'A' + 'a');
  }
  return plain;
}

// A subcommand's run: what it raises becomes a message and its exit code.
template <typename TRun>
int Guarded(const TRun& pRun) {
  try {
    return pRun();
  } catch (const EWriteError& error) {
    std::cerr << "orbisto: " << error.what() << '\n';
    return kExitWriteError;
  } catch (const EUsageError& error) {
    std::cerr << "orbisto: " << error.what() << '\n';
    return kExitUsage;
  } catch (const std::exception& error) {
    std::string message = error.what();
    TOrbistoKeyMask::FromSettings().Apply(message);
    std::cerr << "orbisto: " << TerminalSafe(message) << '\n';
    return kExitSomeFailed;
  }
}

// "orbisto 8.8.8.8", the commonest run: one word, neither an option, nor a subcommand, nor a
// word of letters (which RefuseAWord answers), is an address for the lookup with its defaults;
// the parser, built with every subcommand's options, would make nothing else of it.
bool OneAddressOnly(int pArgc, char** pArgv) {
  if (pArgc != 2) {
    return false;
  }
  const std::string_view word = pArgv[1];
  return !word.empty() && word.front() != '-' &&
         std::find(kSubcommands.begin(), kSubcommands.end(), word) == kSubcommands.end() &&
         !std::all_of(word.begin(), word.end(),
                      [](unsigned char c) { return std::isalpha(c) != 0; });
}

int Main(int pArgc, char** pArgv) {
  if (OneAddressOnly(pArgc, pArgv)) {
    TLookupOptions lookup;
    lookup.Addresses.emplace_back(pArgv[1]);
    return Guarded([&lookup] { return RunLookup(lookup); });
  }
  CLI::App app(
      "Where IP addresses are located, by twelve web services or an offline database.\n"
      "Keys come only from the environment (ORBISTO_<NAME>_KEY).",
      "orbisto");
  app.set_version_flag("-V,--version", std::string("orbisto ") + ORBISTO_VERSION);
  app.require_subcommand(1);
  app.footer(ExitCodeHelp());

  TLookupOptions lookup;
  AddLookup(app, lookup);

  TCompareOptions compare;
  std::string format;
  CLI::App* compareCommand =
      app.add_subcommand("compare", "Ask every usable service about one address, side by side");
  compareCommand->add_option("address", compare.Address, "The address")->required();
  compareCommand->add_option("-f,--format", compare.Format, "table or json");
  compareCommand
      ->add_option("--timeout", compare.Timeout,
                   "Each exchange's time-out in milliseconds, 0 to 600000 (0: none)")
      ->check(Between(0, kLongestTimeout));
  compareCommand->add_option("--lang", compare.Language, "Answer language");
  compareCommand->footer(
      "Exit codes:\n"
      "  0    at least one service answered\n"
      "  1    no service answered\n"
      "  2    usage error\n"
      "  6    the address was refused before any service was asked (not an address, or a\n"
      "       range no service locates)\n");

  CLI::App* myip = app.add_subcommand("myip", "This machine's public address (never cached)");
  myip->add_option("-f,--format", format, "table, json or ndjson");
  myip->footer(
      "Exit codes:\n  0    the address was found\n  1    no address came back\n"
      "  2    usage error\n");
  myip->add_option("--timeout", compare.Timeout,
                   "The exchange's time-out in milliseconds, 0 to 600000 (0: none)")
      ->check(Between(0, kLongestTimeout));

  CLI::App* services =
      app.add_subcommand("services", "Every service: ID, key set or not, base URL");
  services->add_option("-f,--format", format, "table or json");
  services->footer("Exit codes:\n  0    listed\n  2    usage error\n");

  std::string cacheAction;
  CLI::App* cache = app.add_subcommand("cache", "The record cache");
  cache->add_option("action", cacheAction, "stats or clear")
      ->required()
      ->check(CLI::IsMember({"stats", "clear"}));
  cache->footer(
      "Exit codes:\n  0    done (also when there is no cache file yet)\n"
      "  1    the cache cannot be used\n  2    usage error\n");

  TAnnotateOptions annotate;
  const CLI::App* annotateCommand = AddAnnotate(app, annotate);
  TSummarizeOptions summarize;
  const CLI::App* summarizeCommand = AddSummarize(app, summarize);
  TMapOptions mapOptions;
  const CLI::App* mapCommand = AddMap(app, mapOptions);
  TDbOptions db;
  const CLI::App* dbCommand = AddDb(app, db);
  TCompletionOptions completion;
  const CLI::App* completionCommand = AddCompletion(app, completion);
  TServeOptions serve;
  const CLI::App* serveCommand = AddServe(app, serve);

  try {
    std::vector<std::string> args = WithDefaultSubcommand(pArgc, pArgv);
    app.parse(args);
  } catch (const EUsageError& error) {
    std::cerr << "orbisto: " << error.what() << '\n';
    return kExitUsage;
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help, --version
      return app.exit(error) == 0 ? kExitOK : kExitUsage;
    }
    std::string where = "orbisto";
    for (const CLI::App* command = &app; !command->get_subcommands().empty();) {
      command = command->get_subcommands().front();
      where += " " + command->get_name();
    }
    std::cerr << "orbisto: " << TerminalSafe(UsageText(error)) << " (see \"" << where
              << " --help\")\n";
    return kExitUsage;
  }
  // Format names in any letter case (the lookup's own are read by FormatFromName).
  for (std::string* name : {&format, &compare.Format}) {
    std::transform(name->begin(), name->end(), name->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return Guarded([&] {
    if (annotateCommand->parsed()) {
      return RunAnnotate(annotate);
    }
    if (summarizeCommand->parsed()) {
      return RunSummarize(summarize);
    }
    if (mapCommand->parsed()) {
      return RunMap(mapOptions);
    }
    if (dbCommand->parsed()) {
      return RunDb(*dbCommand, db);
    }
    if (completionCommand->parsed()) {
      return RunCompletion(app, completion);
    }
    if (serveCommand->parsed()) {
      return RunServe(serve);
    }
    return Dispatch(app, lookup, compare, format, cacheAction);
  });
}

}  // namespace

}  // namespace orbisto::cli

namespace {

// A descriptor 0-2 closed at start would be the next file opened (a pipe, the cache): the
// command would read its own pipe or write its output into a file. /dev/null takes its place.
void SecureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd) {
        ::_exit(orbisto::cli::kExitSomeFailed);  // the lowest free descriptor, or nothing
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  SecureStandardDescriptors();
  // Without TZ the C library re-reads /etc/localtime at every local-time conversion; the
  // clock goes to it only now and then, but a few hundred times in a row when it does. Naming
  // that same file makes it read once.
  ::setenv("TZ", ":/etc/localtime", 0);
  return orbisto::cli::Main(argc, argv);
}
