/*
 * Asks each usable service about one address and shows the answers side by side with their
 * consensus. RunCompare checks the format, Compare gathers the answers and the consensus, and then
 * either ComparisonJSON or ComparisonTable renders them into the output buffer. A service keeps
 * one index throughout: results, fields, views and distances all line up with the list from
 * UsableServices, so a failed service still takes up its place. Key masking is applied to a
 * record's JSON before anything is read or printed from it.
 */
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include <orbisto/orbisto.h>
#include <orbisto/services.h>

#include "cli/commands.h"
#include "cli/consensus.h"
#include "cli/output.h"
#include "cli/record.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Keyless services, those with a key set, and the offline ones.
std::vector<const TOrbistoService*> UsableServices() {
  std::vector<const TOrbistoService*> usable;
  for (const TOrbistoService& service : OrbistoServices()) {
    // The settings are read only for an online service that needs a key; the two tests before it
    // settle the other cases. The pointers refer to the library's own list and own nothing.
    if (service.Offline || !service.NeedsKey() || !ReadServiceSettings(service).Key.empty()) {
      usable.push_back(&service);
    }
  }
  return usable;
}

// Runs as the body of a thread, where an escaping exception would end the process, so failures
// become result.Error. A request exception is copied whole; another std::exception is wrapped as
// an unknown failure under this service's ID, with what() as its message.
TOrbistoBatchResult LookUp(const TOrbistoService& pService, const TCompareOptions& pOptions) {
  TOrbistoBatchResult result;
  result.Address = pOptions.Address;
  try {
    auto provider = TOrbisto::New()->SetIP(pOptions.Address)->SelectProvider(pService.Kind);
    provider->SetTimeout(pOptions.Timeout);
    auto request = provider->GetRequest();
    if (!pOptions.Language.empty()) {
      request->SetResponseLanguage(pOptions.Language);
    }
    result.Record = request->Execute();
  } catch (const EOrbistoRequestException& error) {
    result.Error = std::make_shared<EOrbistoRequestException>(error);
  } catch (const std::exception& error) {
    result.Error = std::make_shared<EOrbistoRequestException>(
        orbEXCEPTION_UNKNOWN, std::string(pService.ID), "", 0, "", "", error.what());
  }
  return result;
}

// Every service at once, each on its own thread: the slowest one sets the wait.
std::vector<TOrbistoBatchResult> LookUpAll(const std::vector<const TOrbistoService*>& pServices,
                                           const TCompareOptions& pOptions) {
  // Sized before the first thread starts: each thread writes only its own element and the vector
  // never reallocates, so no lock is needed.
  std::vector<TOrbistoBatchResult> results(pServices.size());
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < pServices.size(); ++i) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads.
    threads.emplace_back([&, i] { results[i] = LookUp(*pServices[i], pOptions); });
  }
  // Destroying a jthread joins it. This must happen before the return, which could otherwise hand
  // over results while threads still write to them.
  threads.clear();
  return results;
}

// The whole text must be a number: "52.5" gives 52.5, while "52.5N" and an empty text give
// nothing. from_chars ignores the locale, so the decimal point is a dot everywhere.
std::optional<double> Coordinate(const std::string& pText) {
  double value = 0;
  const auto [end, error] = std::from_chars(pText.data(), pText.data() + pText.size(), value);
  return error == std::errc() && end == pText.data() + pText.size() ? std::optional<double>(value)
                                                                    : std::nullopt;
}

// A position needs both coordinates. Only the pair 0,0 is dropped; a point on the equator such as
// 0,13.4 stays.
TServiceView View(const TRecordFields& pFields) {
  TServiceView view;
  view.CountryCode = pFields.Text[kFieldCountryCode];
  view.City = pFields.Text[kFieldCity];
  const auto latitude = Coordinate(pFields.Text[kFieldLatitude]);
  const auto longitude = Coordinate(pFields.Text[kFieldLongitude]);
  // 0,0 is what a record holds when the service gave no position.
  if (latitude && longitude && (*latitude != 0 || *longitude != 0)) {
    view.Position = TPosition{*latitude, *longitude};
  }
  return view;
}

// One decimal, so 12.34 becomes "12.3"; no distance gives an empty cell. HaversineKm returns at
// most about 20015.1, which fits the buffer easily.
std::string Kilometres(const std::optional<double>& pDistance) {
  if (!pDistance) {
    return "";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *pDistance);
  return text;
}

// Services, Results, Fields and Consensus.DistanceKm share one index, and Consensus.Medoid is an
// index into the same lists.
struct TComparison {
  std::vector<const TOrbistoService*> Services;
  std::vector<TOrbistoBatchResult> Results;
  std::vector<TRecordFields> Fields;
  TConsensus Consensus;
};

TComparison Compare(const TCompareOptions& pOptions, const TKeyMask& pMask) {
  TComparison comparison;
  comparison.Services = UsableServices();
  comparison.Results = LookUpAll(comparison.Services, pOptions);
  std::vector<TServiceView> views;
  std::vector<bool> answered;
  for (const TOrbistoBatchResult& result : comparison.Results) {
    std::string json = result.Succeeded() ? result.Record->ToJSON() : std::string();
    // Masked before the fields are read, so the table cells and the consensus come from masked
    // text too.
    pMask.ApplyToRecord(json);
    // A failed service adds empty fields instead of being skipped; otherwise later services would
    // shift to the wrong index.
    comparison.Fields.push_back(result.Succeeded() ? ReadRecordFields(json) : TRecordFields());
    views.push_back(View(comparison.Fields.back()));
    answered.push_back(result.Succeeded());
  }
  comparison.Consensus = FindConsensus(views, answered);
  return comparison;
}

// The coordinates are the medoid service's own, not an average. Without a medoid all three keys
// are still present, as null, and so is agreement when nothing could be checked.
nlohmann::ordered_json ConsensusJSON(const TComparison& pComparison) {
  const TConsensus& consensus = pComparison.Consensus;
  nlohmann::ordered_json out;
  out["country_code"] = consensus.CountryCode;
  out["city"] = consensus.City;
  if (consensus.Medoid) {
    const TRecordFields& medoid = pComparison.Fields[*consensus.Medoid];
    // Needs no check: a medoid is chosen only among views with a position, and View sets one only
    // when both texts parse.
    out["latitude"] = *Coordinate(medoid.Text[kFieldLatitude]);
    out["longitude"] = *Coordinate(medoid.Text[kFieldLongitude]);
    out["medoid"] = pComparison.Services[*consensus.Medoid]->ID;
  } else {
    out["latitude"] = nullptr;
    out["longitude"] = nullptr;
    out["medoid"] = nullptr;
  }
  out["agreement"] = consensus.Agreement ? nlohmann::ordered_json(*consensus.Agreement)
                                         : nlohmann::ordered_json(nullptr);
  return out;
}

// Each service object holds either record and distance_km or error. The distance is null when the
// service answered without a position.
std::string ComparisonJSON(const TComparison& pComparison, const std::string& pAddress,
                           const TKeyMask& pMask) {
  nlohmann::ordered_json out;
  out["ip"] = pAddress;
  out["services"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < pComparison.Results.size(); ++i) {
    const TOrbistoBatchResult& result = pComparison.Results[i];
    nlohmann::ordered_json service;
    service["provider"] = pComparison.Services[i]->ID;
    if (result.Succeeded()) {
      std::string json = result.Record->ToJSON();
      pMask.ApplyToRecord(json);
      service["record"] = nlohmann::ordered_json::parse(json, nullptr, false);
      const auto& distance = pComparison.Consensus.DistanceKm[i];
      service["distance_km"] =
          distance ? nlohmann::ordered_json(*distance) : nlohmann::ordered_json(nullptr);
    } else {
      service["error"] = nlohmann::ordered_json::parse(ErrorJSON(ViewError(result, pMask)));
    }
    out["services"].push_back(std::move(service));
  }
  out["consensus"] = ConsensusJSON(pComparison);
  // With the replace handler, invalid UTF-8 in a service's text becomes the replacement character;
  // the default handler would throw and lose the whole comparison.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Indexes into both kRecordKeys and TRecordFields::Text, in the order the rows are printed.
constexpr std::size_t kCompareRows[] = {4, 6, 8, 9, 11, 12, 13, 15};

// Rows all have the same width: a label, one cell per service, and the consensus. Three services
// give 5 cells in each of 11 rows: the header, eight fields, the distance and the error.
std::vector<std::vector<std::string>> TableCells(const TComparison& pComparison,
                                                 const TKeyMask& pMask) {
  const TConsensus& consensus = pComparison.Consensus;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"field"};
  for (const TOrbistoService* service : pComparison.Services) {
    header.emplace_back(service->ID);
  }
  header.emplace_back("consensus");
  rows.push_back(std::move(header));
  for (const std::size_t field : kCompareRows) {
    std::vector<std::string> row = {std::string(kRecordKeys[field])};
    for (const TRecordFields& fields : pComparison.Fields) {
      row.push_back(fields.Text[field]);
    }
    // Latitude and longitude are taken from the same service, so the pair shown is a place that
    // one of them really reported. Fields without a consensus get an empty last cell.
    const bool fromMedoid = field == kFieldLatitude || field == kFieldLongitude;
    row.push_back(field == kFieldCountryCode ? consensus.CountryCode
                  : field == kFieldCity      ? consensus.City
                  : fromMedoid && consensus.Medoid
                      ? pComparison.Fields[*consensus.Medoid].Text[field]
                      : std::string());
    rows.push_back(std::move(row));
  }
  std::vector<std::string> distance = {"distance_km"};
  std::vector<std::string> errors = {"error"};
  for (std::size_t i = 0; i < pComparison.Results.size(); ++i) {
    distance.push_back(Kilometres(consensus.DistanceKm[i]));
    const TOrbistoBatchResult& result = pComparison.Results[i];
    if (result.Succeeded()) {
      errors.emplace_back();
    } else {
      // The message is long; it follows the table, the cell only names the failure.
      const TErrorView error = ViewError(result, pMask);
      // The status code stands in when there is no transport cause: a refusal with status 429
      // reads as the kind followed by 429.
      errors.push_back(error.Kind + " " +
                       (error.Cause != "none" ? error.Cause : std::to_string(error.StatusCode)));
    }
  }
  // The consensus column has no distance of its own, so this cell names the service the distances
  // are measured from.
  distance.push_back(consensus.Medoid
                         ? "medoid " + std::string(pComparison.Services[*consensus.Medoid]->ID)
                         : std::string());
  errors.emplace_back();
  rows.push_back(std::move(distance));
  rows.push_back(std::move(errors));
  return rows;
}

// Rounds to the nearest percent by adding a half before the cast: 4 of 6 checks give 66.67 + 0.5,
// cut to 67%. An absent share prints as "none", which is not the same as 0%.
std::string AgreementLine(const std::optional<double>& pAgreement) {
  const std::string share =
      pAgreement ? std::to_string(static_cast<int>(*pAgreement * 100 + 0.5)) + "%" : "none";
  return "agreement: " + share + " (same country, same city, within " +
         std::to_string(static_cast<int>(kAgreementKm)) + " km of the medoid)\n";
}

std::string ComparisonTable(const TComparison& pComparison, const TKeyMask& pMask) {
  std::string out = AlignedRows(TableCells(pComparison, pMask));
  out += AgreementLine(pComparison.Consensus.Agreement);
  std::vector<std::vector<std::string>> messages;
  for (std::size_t i = 0; i < pComparison.Results.size(); ++i) {
    if (!pComparison.Results[i].Succeeded()) {
      const TErrorView error = ViewError(pComparison.Results[i], pMask);
      messages.push_back({std::string(pComparison.Services[i]->ID), error.Message});
    }
  }
  if (!messages.empty()) {
    // The messages are aligned as a table of their own, so a long one does not widen the columns
    // above.
    out += "\n" + AlignedRows(std::move(messages));
  }
  return out;
}

}  // namespace

// An unknown format is refused before a service is asked, so a typing error costs no lookups.
int RunCompare(const TCompareOptions& pOptions) {
  const std::string format = pOptions.Format.empty() ? "table" : pOptions.Format;
  if (format != "table" && format != "json") {
    throw EUsageError("compare: unknown format \"" + TerminalSafe(format) +
                      "\"; compare writes table or json");
  }
  const TKeyMask mask;
  const TComparison comparison = Compare(pOptions, mask);
  TOutput output(STDOUT_FILENO);
  output.Buffer() = format == "json" ? ComparisonJSON(comparison, pOptions.Address, mask)
                                     : ComparisonTable(comparison, mask);
  output.Flush();
  // One answer is enough for success: four failures out of five still return 0. The result is 1
  // only when none answered, which includes having no usable service.
  for (const TOrbistoBatchResult& result : comparison.Results) {
    if (result.Succeeded()) {
      return kExitOK;
    }
  }
  return kExitSomeFailed;
}

}  // namespace orbisto::cli
