/*
 * Lists the services the library knows, as an aligned table or as JSON. Both forms walk the same
 * list and ask ReadServiceSettings for each service's URL and key; the key is reduced to whether
 * it is set, so its text does not reach the output. An offline service is described by its
 * database files and their credits instead of a URL. The text is built whole in the output's
 * buffer and Flush comes last.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <orbisto/database.h>
#include <orbisto/offline.h>
#include <orbisto/services.h>

#include "cli/commands.h"
#include "cli/db.h"
#include "cli/output.h"
#include "cli/service_settings.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// The credits the offline data's files ask for, each once; the service's own (DB-IP's) only
// for the installed data, never on a guess for a file of unknown origin.
std::string OfflineCredits(const TOrbistoService& pService,
                           const std::vector<TOrbistoDatabaseFile>& pFiles) {
  std::string credits;
  for (const TOrbistoDatabaseFile& file : pFiles) {
    // The search runs over the joined text, so two files with the same credit "A" give "A", and a
    // third with "B" makes it "A; B". An unusable file adds no credit.
    if (file.Usable && !file.Attribution.empty() &&
        credits.find(file.Attribution) == std::string::npos) {
      credits += (credits.empty() ? "" : "; ") + file.Attribution;
    }
  }
  // Reached with empty credits only when no usable file names one of its own.
  if (credits.empty() && TOrbistoDatabase::Default()->Installed()) {
    credits = pService.Attribution;
  }
  return credits;
}

// One file of the offline database as a person reads it: where, and how old or what is wrong.
std::string DatabaseFileText(const TOrbistoDatabaseFile& pFile) {
  std::string text = pFile.Role + " " + pFile.Path;
  text += pFile.Usable ? " (built " + pFile.BuildDate + ")" : " (unusable: " + pFile.Problem + ")";
  return text;
}

// The members depend on the kind of service: "databases" and "attribution" for an offline one,
// "base_url" and "plain_http" for the others. A reader of the JSON has to expect either pair.
nlohmann::ordered_json ServiceJSON(const TOrbistoService& pService) {
  nlohmann::ordered_json row;
  row["name"] = pService.Name;
  row["id"] = pService.ID;
  row["needs_key"] = pService.NeedsKey();
  const TServiceSettings settings = ReadServiceSettings(pService);
  row["key_set"] = !settings.Key.empty();
  if (pService.Offline) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // Read once, so the file rows and the credits describe the same state of the files.
    const std::vector<TOrbistoDatabaseFile> listed = OrbistoOfflineDatabaseFiles();
    for (const TOrbistoDatabaseFile& file : listed) {
      files.push_back(DatabaseFileJSON(file, false));
    }
    row["databases"] = std::move(files);
    row["attribution"] = OfflineCredits(pService, listed);
  } else {
    // A refused URL shows here as an empty string, and plain_http is then false.
    row["base_url"] = settings.BaseURL;
    row["plain_http"] = settings.BaseURL.starts_with("http://");
  }
  return row;
}

std::string ServiceNotes(const TOrbistoService& pService, const std::string& pURL) {
  // Must come before the tests of pURL: the table passes "-" for an offline service, which is no
  // URL.
  if (pService.Offline) {
    std::string notes;
    const std::vector<TOrbistoDatabaseFile> listed = OrbistoOfflineDatabaseFiles();
    for (const TOrbistoDatabaseFile& file : listed) {
      notes += (notes.empty() ? "" : "; ") + DatabaseFileText(file);
    }
    if (const std::string credits = OfflineCredits(pService, listed); !credits.empty()) {
      notes += "; " + credits;
    }
    return notes;
  }
  if (pURL.empty()) {
    // The library refuses it without naming its value, which could hold a secret.
    return std::string(pService.URLSetting) +
           " is refused: it must be an http or https URL without query, fragment or user "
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
    // NeedsKey is asked first because Key is empty for a keyless service too, which would
    // otherwise read "not set".
    const std::string key = !service.NeedsKey()    ? "none needed"
                            : settings.Key.empty() ? "not set"
                                                   : "set";
    rows.push_back({std::string(service.Name), std::string(service.ID), key,
                    url.empty() ? "-" : url, ServiceNotes(service, url)});
  }
  return AlignedRows(std::move(rows));
}

}  // namespace

int RunServices(const std::string& pFormat) {
  TOutput output(STDOUT_FILENO);
  if (pFormat == "json") {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const TOrbistoService& service : OrbistoServices()) {
      rows.push_back(ServiceJSON(service));
    }
    // The replace handler turns invalid UTF-8, possible in a path for example, into U+FFFD; by
    // default dump would throw.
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

}  // namespace orbisto::cli
