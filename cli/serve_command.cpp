/*
 * Declares the serve command's options and runs the service from them. AddServe binds each option
 * to a field of TServeOptions, which the parse fills; RunServe then builds the lookup, metrics,
 * router, access log and server in that order, since the later ones refer to the earlier. It binds
 * the addresses before announcing them and blocks in the server's Run until a signal has drained
 * it. Bad settings surface as exceptions, before any request is served.
 */
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <orbisto/services.h>

#include "cli/cache.h"
#include "cli/commands.h"
#include "cli/input_options.h"
#include "cli/serve.h"
#include "cli/serve_http.h"
#include "cli/serve_lookup.h"
#include "cli/serve_metrics.h"
#include "cli/serve_routes.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Enough descriptors for the connection cap and the files, as far as the hard limit allows.
void RaiseDescriptorLimit(std::size_t pConnections) {
  // The 256 leaves room beside the connections for listeners, files and outgoing exchanges. For
  // 10000 connections 10256 are wanted; with a soft limit of 1024 and a hard one of 4096 the
  // result is 4096. A soft limit already high enough is left alone, and a failure here is not
  // fatal.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  const rlim_t wanted = static_cast<rlim_t>(pConnections) + 256;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TOrbistoBatchOptions LookupOptions(const TServeOptions& pOptions) {
  TOrbistoBatchOptions options;
  // The chain comes first because the cache decision below depends on the services in it. It must
  // hold only kinds FindOrbistoService knows, as the result is dereferenced at once.
  options.Chain = ResolveChain(pOptions.Provider);
  options.Concurrency = pOptions.Concurrency;
  options.Rate = pOptions.Rate;
  options.Retries = pOptions.Retries;
  options.Timeout = pOptions.Timeout;
  options.Language = pOptions.Language;
  // One online service in the chain is enough to open the cache; a chain of offline services goes
  // without.
  const bool online = std::any_of(options.Chain.begin(), options.Chain.end(),
                                  [](auto pKind) { return !FindOrbistoService(pKind)->Offline; });
  // Parsed outside the condition, so the value is read even when no cache will be opened.
  const std::chrono::seconds ttl = ParseTTL(pOptions.CacheTTL);
  if (!pOptions.NoCache && online) {
    options.Cache = OpenDefaultCache(ttl);
  }
  return options;
}

}  // namespace

// CLI11 keeps references to the fields of pOptions and writes them while parsing, so pOptions must
// outlive the parse. The defaults in the help text are read from the fields now: set them before
// this call. The returned command belongs to pApp.
CLI::App* AddServe(CLI::App& pApp, TServeOptions& pOptions) {
  CLI::App* serve = pApp.add_subcommand(
      "serve", "Answer lookups over HTTP: GET /{address}, /{address}/{field}, POST /batch");
  serve->add_option("-l,--listen", pOptions.Listen,
                    "Address and port to listen on, several allowed (default 127.0.0.1:8080; "
                    "\"[::1]:8080\", \"[::]:8080\" for every address)");
  serve->add_option("-p,--provider", pOptions.Provider,
                    "A service or a comma-separated chain tried in order (default: the offline "
                    "database)");
  serve->add_option("--db", pOptions.Database, "The offline database file (as ORBISTO_MMDB_FILE)");
  serve->add_option("--concurrency", pOptions.Concurrency, "Exchanges in flight per web service")
      ->check(CLI::Range(1, kMostConcurrency))
      ->capture_default_str();
  serve->add_option("--rate", pOptions.Rate, "Requests per second per web service (0: no limit)")
      ->check(CLI::Range(0.0, kFastestRate));
  serve->add_option("--retries", pOptions.Retries, "Further attempts on 429, 503, time-outs")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  serve->add_option("--timeout", pOptions.Timeout, "Each exchange's time-out in milliseconds")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  serve->add_option("--lang", pOptions.Language,
                    "Answer language when a request names none (default: each service's own)");
  serve->add_flag("--no-cache", pOptions.NoCache, "Neither read nor fill the record cache");
  serve->add_option("--cache-ttl", pOptions.CacheTTL, "How long cached records stay fresh")
      ->capture_default_str();
  serve->add_option("--trust-proxy", pOptions.TrustProxy,
                    "An address block (10.0.0.0/8, ::1) of proxies whose Forwarded or "
                    "X-Forwarded-For is believed; several allowed");
  serve
      ->add_option("--access-log", pOptions.AccessLog,
                   "off, stderr, or a file to append one line per request to")
      ->capture_default_str();
  serve->add_option("--threads", pOptions.Threads, "Threads serving connections (0: one per core)")
      ->check(CLI::Range(0, 1024))
      ->capture_default_str();
  // A reference, not a copy: the options below must write into pOptions itself.
  TServeLimits& limits = pOptions.Limits;
  serve->add_option("--max-connections", limits.Connections, "Connections open at once, at most")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  serve->add_option("--max-batch", limits.BatchAddresses, "Addresses in one POST /batch, at most")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  // The upper bound, 1 << 30, is 1073741824 bytes; it also still fits an int.
  serve->add_option("--max-body", limits.BodyBytes, "Bytes of a request body, at most")
      ->check(CLI::Range(1, 1 << 30))
      ->capture_default_str();
  serve
      ->add_option("--client-rate", limits.ClientRate,
                   "Requests a second per client address (0: no limit)")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  serve
      ->add_option("--client-burst", limits.ClientBurst,
                   "Requests a client may send at once beyond its rate (0: one second's worth)")
      ->check(CLI::Range(0.0, 1e6));
  // Durations are read as whole milliseconds and converted by the callback, since the field is not
  // a plain number. The inner lambda outlives this call but refers to the field in pOptions, not
  // to the local parameter. Accepted values run from 1 to 3600000, one hour, so zero cannot be
  // given to mean "no limit".
  const auto milliseconds = [serve](const char* pName, std::chrono::milliseconds& pValue,
                                    const char* pHelp) {
    serve
        ->add_option_function<long long>(
            pName,
            [&pValue](const long long& pGiven) { pValue = std::chrono::milliseconds(pGiven); },
            pHelp)
        ->check(CLI::Range(1LL, 3600000LL))
        ->default_str(std::to_string(pValue.count()));
  };
  milliseconds("--header-timeout", limits.HeaderTimeout,
               "Milliseconds a request's header may take to arrive");
  milliseconds("--idle-timeout", limits.IdleTimeout,
               "Milliseconds a kept-alive connection may wait for its next request");
  milliseconds("--body-timeout", limits.BodyTimeout, "Milliseconds a request's body may take");
  milliseconds("--drain-timeout", pOptions.DrainTimeout,
               "Milliseconds SIGTERM waits for the requests in flight");
  serve->footer(
      "A bearer token is required when ORBISTO_SERVE_TOKEN is set (/healthz excepted).\n"
      "SIGTERM or Ctrl-C stop accepting and finish the requests in flight; SIGHUP looks at\n"
      "the database files again and reopens the access log. docs/serve.md has the routes\n"
      "and the status of each failure.\n\n"
      "Exit codes:\n  0    stopped by SIGTERM or SIGINT, every request answered\n"
      "  1    cannot serve (an address that cannot be bound, an unusable log file)\n"
      "  2    usage error\n");
  return serve;
}

// Takes its own copy of the options; the server keeps a reference to that copy, which therefore
// has to last until the server is gone.
int RunServe(TServeOptions pOptions) {
  if (const char* token = std::getenv(kServeTokenSetting); token != nullptr) {
    pOptions.Token = token;
  }
  for (const std::string& block : pOptions.TrustProxy) {
    try {
      // Parsed only to check it, so that a bad block is reported as a usage error naming its
      // option; the server parses the blocks again for use.
      TServeNetwork::Parse(block);
    } catch (const std::invalid_argument& error) {
      throw EUsageError(std::string("--trust-proxy: ") + error.what());
    }
  }
  // Done before the listeners and connections start taking descriptors.
  RaiseDescriptorLimit(pOptions.Limits.Connections);
  // As the variable, with the owner data and zones that go with it; read once, here.
  if (!pOptions.Database.empty()) {
    ::setenv("ORBISTO_MMDB_FILE", pOptions.Database.c_str(), 1);
  }
  // Has to follow the setenv above, or the lookup would be built without the file named by --db.
  TServeLookup lookup(LookupOptions(pOptions));
  if (lookup.UsesDatabase()) {
    const TServeLookup::THealth health = lookup.Health();
    // A database named explicitly must work, so its problem ends the command; one found by default
    // only earns a warning.
    if (!health.Ready && !pOptions.Database.empty()) {
      throw std::runtime_error("--db: " + health.Problem);
    }
    if (!health.Ready) {
      // Served anyway: /healthz says not ready until the data is installed.
      std::cerr << "orbisto: warning: " << TerminalSafe(health.Problem) << '\n';
    }
  }
  TServeMetrics metrics;
  TServeRouter router(lookup, metrics, pOptions);
  TServeAccessLog log(pOptions.AccessLog);
  // The server holds references to the router, the metrics and the log, so it is declared last and
  // destroyed first.
  TServeServer server(pOptions, router, metrics, log);
  try {
    // An address that cannot be parsed is a usage error; one that cannot be bound raises
    // std::runtime_error, which passes through.
    server.Bind();
  } catch (const std::invalid_argument& error) {
    throw EUsageError(error.what());
  }
  // Asked after Bind, so that port 0 is shown as the port the system picked.
  for (const std::string& endpoint : server.Endpoints()) {
    std::cerr << "orbisto: serving on http://" << endpoint << "/\n";
  }
  // Blocks until the server has drained. The callback runs for SIGHUP on this same thread, between
  // events of the accept loop.
  server.Run(true, [&] {
    try {
      lookup.Reopen();
      log.Reopen();
    } catch (const std::exception& error) {
      std::cerr << "orbisto: " << error.what() << '\n';
    }
  });
  // Run has joined its workers by now, so no session can ask the lookup for anything more.
  lookup.Stop();
  std::cerr << "orbisto: stopped\n";
  return kExitOK;
}

}  // namespace orbisto::cli
