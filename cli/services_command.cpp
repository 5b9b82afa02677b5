#include <unistd.h>

#include <nlohmann/json.hpp>

#include <orbisto/offline.h>
#include <orbisto/services.h>

#include "cli/commands.h"
#include "cli/db.h"
#include "cli/output.h"
#include "cli/service_settings.h"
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
  if (pService.Offline) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const TOrbistoDatabaseFile& file : OrbistoOfflineDatabaseFiles()) {
      files.push_back(DatabaseFileJSON(file, false));
    }
    row["databases"] = std::move(files);
    row["attribution"] = pService.Attribution;
  } else {
    row["base_url"] = settings.BaseURL;
    row["plain_http"] = settings.BaseURL.starts_with("http://");
  }
  return row;
}

std::string ServiceNotes(const TOrbistoService& pService, const std::string& pURL) {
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
