/*
 * Carries out the services, myip and cache subcommands and supplies the exit code text for the
 * help. Each command returns its exit code, and services and myip throw EUsageError for an unknown
 * format before they print anything. The list of services combines fixed facts about each service
 * with its current settings, and shows whether a key is set but not the key itself. services and
 * myip fill the buffer of a TOutput and flush it once, while cache prints straight to standard
 * output.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include <orbisto/getip.h>
#include <orbisto/offline.h>
#include <orbisto/services.h>

#include "cli/cache.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// One file of the offline database as a person reads it: where, and how old or what is wrong.
std::string DatabaseFileText(const TOrbistoDatabaseFile& pFile) {
  std::string text = pFile.Role + " " + pFile.Path;
  text += pFile.Usable ? " (built " + pFile.BuildDate + ")" : " (unusable: " + pFile.Problem + ")";
  return text;
}

nlohmann::ordered_json ServiceJSON(const TOrbistoService& pService) {
  nlohmann::ordered_json row;
  row["name"] = pService.Name;
  row["id"] = pService.ID;
  row["needs_key"] = pService.NeedsKey();
  const TServiceSettings settings = ReadServiceSettings(pService);
  row["key_set"] = !settings.Key.empty();
  // An offline service has files instead of a URL, so its object carries "databases" and
  // "attribution" where the others have "base_url" and "plain_http". A file gets a "problem" entry
  // only when it is unusable.
  if (pService.Offline) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const TOrbistoDatabaseFile& file : OrbistoOfflineDatabaseFiles()) {
      nlohmann::ordered_json entry;
      entry["role"] = file.Role;
      entry["path"] = file.Path;
      entry["usable"] = file.Usable;
      entry["type"] = file.Type;
      entry["build_date"] = file.BuildDate;
      if (!file.Usable) {
        entry["problem"] = file.Problem;
      }
      files.push_back(std::move(entry));
    }
    row["databases"] = std::move(files);
    row["attribution"] = pService.Attribution;
  } else {
    row["base_url"] = settings.BaseURL;
    // A refused URL arrives as an empty string, which gives false here.
    row["plain_http"] = settings.BaseURL.starts_with("http://");
  }
  return row;
}

std::string ServiceNotes(const TOrbistoService& pService, const std::string& pURL) {
  // This case has to come first: ServicesTable passes "-" as the URL of an offline service, which
  // says nothing about a setting.
  if (pService.Offline) {
    std::string notes;
    for (const TOrbistoDatabaseFile& file : OrbistoOfflineDatabaseFiles()) {
      notes += (notes.empty() ? "" : "; ") + DatabaseFileText(file);
    }
    if (!pService.Attribution.empty()) {
      notes += "; " + std::string(pService.Attribution);
    }
    return notes;
  }
  if (pURL.empty()) {
    // The library refuses it without naming its value, which could hold a secret.
    return "ORBISTO_" + std::string(pService.SettingName()) +
           "_URL is refused: it must be an http or https URL without query, fragment or user "
           "information";
  }
  if (pURL.starts_with("http://")) {
    return pService.NeedsKey() ? "plain HTTP: the key travels unencrypted" : "plain HTTP";
  }
  return "";
}

std::string ServicesTable() {
  std::vector<std::vector<std::string>> rows = {{"name", "id", "key", "base url", "notes"}};
  for (const TOrbistoService& service : OrbistoServices()) {
    const TServiceSettings settings = ReadServiceSettings(service);
    const std::string url = service.Offline ? "-" : settings.BaseURL;
    // Whether a key is needed is asked first, so a service that needs none says so even if one is
    // set.
    const std::string key = !service.NeedsKey()    ? "none needed"
                            : settings.Key.empty() ? "not set"
                                                   : "set";
    // The cell shows "-" for a refused URL, but ServiceNotes gets the empty string, by which it
    // recognises the refusal.
    rows.push_back({std::string(service.Name), std::string(service.ID), key,
                    url.empty() ? "-" : url, ServiceNotes(service, url)});
  }
  return AlignedRows(std::move(rows));
}

}  // namespace

std::string ExitCodeHelp() {
  // The numbers are written out by hand, so a change to the exit constants or to ExitCodeForKind
  // has to be repeated here.
  return "Exit codes:\n"
         "  0    every address was found\n"
         "  1    several addresses, and at least one failed\n"
         "  2    usage error (unknown option, service, field or format)\n"
         "  3    the one address failed: EXCEPTION_UNKNOWN\n"
         "  4    the one address failed: EXCEPTION_HTTP (transport)\n"
         "  6    the one address failed: EXCEPTION_API\n"
         "  7    the one address failed: EXCEPTION_JSON_INVALID\n"
         "  8    the one address failed: EXCEPTION_NO_CONTENT\n"
         "  130  interrupted (Ctrl-C)\n";
}

int RunServices(const std::string& pFormat) {
  TOutput output(STDOUT_FILENO);
  if (pFormat == "json") {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const TOrbistoService& service : OrbistoServices()) {
      rows.push_back(ServiceJSON(service));
    }
    // A path or a setting can hold bytes that are not valid UTF-8. With the replace handler they
    // become replacement characters; by default dump would throw and no service would be listed.
    output.Buffer() = rows.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (pFormat.empty() || pFormat == "table") {
    output.Buffer() = ServicesTable();
  } else {
    throw EUsageError("services: unknown format \"" + TerminalSafe(pFormat) +
                      "\"; services writes table or json");
  }
  output.Flush();
  return kExitOK;
}

int RunMyIP(std::int32_t pTimeout, const std::string& pFormat) {
  // The format is checked before the request, so a mistyped one costs no network exchange.
  if (!pFormat.empty() && pFormat != "table" && pFormat != "json" && pFormat != "ndjson") {
    throw EUsageError("myip: unknown format \"" + TerminalSafe(pFormat) +
                      "\"; myip writes table, json or ndjson");
  }
  TOrbistoGetIPResult result;
  try {
    result = OrbistoGetIP(OrbistoGetIPURL(), pTimeout);
  } catch (const std::exception& error) {
    std::cerr << "orbisto: " << TerminalSafe(error.what()) << '\n';
    return kExitSomeFailed;
  }
  // The request can succeed and still bring no address, which counts as a failure as well.
  if (!result.Found || result.IP.empty()) {
    std::cerr << "orbisto: the address-echo service gave no address\n";
    return kExitSomeFailed;
  }
  TOutput output(STDOUT_FILENO);
  output.Buffer() = pFormat == "json" || pFormat == "ndjson"
                        ? "{\"ip\":" + JSONString(result.IP) + "}\n"
                        : TerminalSafe(result.IP) + "\n";
  output.Flush();
  return kExitOK;
}

int RunCache(const std::string& pAction) {
  // This subcommand has no --cache-ttl option, so the cache is opened with a fixed duration of 24
  // hours.
  const auto cache = OpenDefaultCache(std::chrono::hours(24));
  if (!cache) {
    std::cerr << "orbisto: the cache is not available\n";
    return kExitSomeFailed;
  }
  // The figures are taken before clearing, because the message reports how many entries there
  // were.
  const TOrbistoCache::TStats before = cache->Stats();
  if (pAction == "clear") {
    cache->Clear();
    std::cout << "cleared " << before.Entries << " entries from " << TerminalSafe(before.Path)
              << '\n';
    return kExitOK;
  }
  std::cout << "path     " << TerminalSafe(before.Path) << '\n'
            << "entries  " << before.Entries << '\n'
            << "fresh    " << before.Fresh << '\n'
            << "bytes    " << before.Bytes << '\n';
  return kExitOK;
}

}  // namespace orbisto::cli
