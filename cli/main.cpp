// orbisto: where IP addresses are, from the terminal.
#include <CLI/CLI.hpp>
#include <array>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <orbisto/version.h>

#include "cli/commands.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// These names must match the subcommands registered below. One missing here would get "lookup" put
// in front of it and be taken for an address.
constexpr std::array<std::string_view, 5> kSubcommands = {"lookup", "myip", "compare", "services",
                                                          "cache"};

// "orbisto 8.8.8.8" and "orbisto -p ipinfo" mean "orbisto lookup ...".
std::vector<std::string> WithDefaultSubcommand(int pArgc, char** pArgv) {
  std::vector<std::string> args(pArgv + 1, pArgv + pArgc);
  const bool named = !args.empty() && std::find(kSubcommands.begin(), kSubcommands.end(),
                                                args.front()) != kSubcommands.end();
  const bool global = !args.empty() && (args.front() == "-h" || args.front() == "--help" ||
                                        args.front() == "--version");
  // Only the first argument decides: "-q myip" becomes "lookup -q myip", where myip is an address.
  // With no arguments at all the result is a bare "lookup", which reads standard input. The help
  // and version flags stay in front because they belong to the program, not to a subcommand.
  if (!named && !global) {
    args.insert(args.begin(), "lookup");
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  return args;
}

// CLI11 keeps references to the fields of pOptions and fills them while parsing, so the object
// must outlive the parse. The values it holds now are the defaults, and capture_default_str copies
// them into the help text.
void AddLookup(CLI::App& pApp, TLookupOptions& pOptions) {
  CLI::App* lookup = pApp.add_subcommand(
      "lookup", "Look up addresses (the default): arguments, or one per line on standard input");
  lookup->add_option("addresses", pOptions.Addresses,
                     "Addresses; \"-\" or none reads standard input");
  lookup->add_option("-p,--provider", pOptions.Provider,
                     "A service or a comma-separated chain tried in order, by name or ID "
                     "(default: the offline database)");
  // The value alone cannot tell a typed number from an equal default, so the callback records that
  // the option was given. BatchOptions needs this to decide whether the number also limits offline
  // lookups.
  lookup
      ->add_option("--concurrency", pOptions.Concurrency,
                   "Exchanges in flight per service (the offline database: all cores)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->each([&pOptions](const std::string&) { pOptions.ConcurrencyGiven = true; });
  lookup->add_option("--rate", pOptions.Rate, "Requests per second per service (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  lookup
      ->add_option("--retries", pOptions.Retries,
                   "Further attempts on 429, 503, time-outs and resets")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  lookup->add_option("--timeout", pOptions.Timeout, "Each exchange's time-out in milliseconds")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  lookup->add_option("--lang", pOptions.Language, "Answer language, for services that take one");
  lookup->add_flag("--no-cache", pOptions.NoCache, "Neither read nor fill the cache");
  lookup->add_option("--cache-ttl", pOptions.CacheTTL, "How long cached records stay fresh")
      ->capture_default_str();
  lookup->add_flag("--unordered", pOptions.Unordered, "Print results as they complete");
  lookup->add_option("--fields", pOptions.Fields, "Comma-separated record keys to show, in order");
  lookup->add_option("-f,--format", pOptions.Format,
                     "table, ndjson, json or csv (default: table on a terminal, else ndjson)");
  lookup->add_flag("-q,--quiet", pOptions.Quiet, "No progress line and no summary");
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

int Main(int pArgc, char** pArgv) {
  CLI::App app(
      "Where IP addresses are located, by twelve web services or an offline database.\n"
      "Keys come only from the environment (ORBISTO_<NAME>_KEY).",
      "orbisto");
  app.set_version_flag("--version", std::string("orbisto ") + ORBISTO_VERSION);
  // Bare arguments still pass this, because WithDefaultSubcommand names lookup for them.
  app.require_subcommand(1);
  app.footer(ExitCodeHelp());

  // The option variables from here on are bound by reference and filled by parse, so they live in
  // this function until Dispatch has used them.
  TLookupOptions lookup;
  AddLookup(app, lookup);

  TCompareOptions compare;
  std::string format;
  CLI::App* compareCommand =
      app.add_subcommand("compare", "Ask every usable service about one address, side by side");
  compareCommand->add_option("address", compare.Address, "The address")->required();
  compareCommand->add_option("-f,--format", compare.Format, "table or json");
  compareCommand->add_option("--timeout", compare.Timeout, "Time-out in milliseconds")
      ->check(CLI::NonNegativeNumber);
  compareCommand->add_option("--lang", compare.Language, "Answer language");

  CLI::App* myip = app.add_subcommand("myip", "This machine's public address (never cached)");
  myip->add_option("-f,--format", format, "table or json");
  myip->add_option("--timeout", compare.Timeout, "Time-out in milliseconds")
      ->check(CLI::NonNegativeNumber);

  CLI::App* services =
      app.add_subcommand("services", "Every service: ID, key set or not, base URL");
  services->add_option("-f,--format", format, "table or json");

  std::string cacheAction;
  CLI::App* cache = app.add_subcommand("cache", "The record cache");
  // RunCache treats whatever is not "clear" as "stats", so other words have to be stopped here.
  cache->add_option("action", cacheAction, "stats or clear")
      ->required()
      ->check(CLI::IsMember({"stats", "clear"}));

  try {
    std::vector<std::string> args = WithDefaultSubcommand(pArgc, pArgv);
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    // Help and version requests arrive here too, since CLI11 throws for them; exit prints their
    // text and returns 0. Its other codes are folded into kExitUsage, because CLI11 has its own
    // numbers, which do not follow the exit codes listed in the help.
    const int code = app.exit(error);
    return code == 0 ? kExitOK : kExitUsage;
  }
  try {
    return Dispatch(app, lookup, compare, format, cacheAction);
  } catch (const EUsageError& error) {
    std::cerr << "orbisto: " << error.what() << '\n';
    return kExitUsage;
  } catch (const std::exception& error) {
    std::string message = error.what();
    // The message may quote a URL or an answer that contains a key. Masking comes before
    // TerminalSafe, which could alter characters that the match depends on.
    TKeyMask().Apply(message);
    std::cerr << "orbisto: " << TerminalSafe(message) << '\n';
    return kExitSomeFailed;
  }
}

}  // namespace

}  // namespace orbisto::cli

// The variable is set before Main can start threads, since setenv must not run while another
// thread reads the environment. The last argument, 0, keeps a TZ that the user has already set.
int main(int argc, char** argv) {
  // Without TZ the C library re-reads /etc/localtime at every local-time conversion; the
  // clock goes to it only now and then, but a few hundred times in a row when it does. Naming
  // that same file makes it read once.
  ::setenv("TZ", ":/etc/localtime", 0);
  return orbisto::cli::Main(argc, argv);
}
