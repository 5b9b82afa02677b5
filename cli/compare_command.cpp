/*
 * Asks every usable service about one address at the same time and shows the answers side by side
 * with their consensus, as a table or as JSON. RunCompare checks the format and the address,
 * Compare does the lookups and gathers everything in a TComparison, and the JSON and table
 * functions only read from it. Field texts are masked once, while they are gathered; error
 * messages are masked when they are shown, which is why the mask is passed on to the output
 * functions.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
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
#include "cli/service_settings.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Keyless services, those with a key set, and the offline ones.
std::vector<const TOrbistoService*> UsableServices() {
  std::vector<const TOrbistoService*> usable;
  for (const TOrbistoService& service : OrbistoServices()) {
    // The order of the tests matters: settings are read only for an online service that needs a
    // key.
    if (service.Offline || !service.NeedsKey() || !ReadServiceSettings(service).Key.empty()) {
      // The pointers refer to the elements of OrbistoServices() themselves and are valid only as
      // long as those are.
      usable.push_back(&service);
    }
  }
  return usable;
}

TOrbistoBatchResult LookUp(const TOrbistoService& pService, const TCompareOptions& pOptions) {
  TOrbistoBatchOptions options;
  options.Timeout = pOptions.Timeout;
  options.Language = pOptions.Language;
  return OrbistoLookUpOnce(pService.Kind, pOptions.Address, options);
}

// Every service at once, each on its own thread: the slowest one sets the wait.
std::vector<TOrbistoBatchResult> LookUpAll(const std::vector<const TOrbistoService*>& pServices,
                                           const TCompareOptions& pOptions) {
  // The full size is set before any thread starts, so each thread writes to its own element
  // without a lock and the vector never moves under them.
  std::vector<TOrbistoBatchResult> results(pServices.size());
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < pServices.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before this
    // function returns.
    threads.emplace_back([&, i] { results[i] = LookUp(*pServices[i], pOptions); });
  }
  // Destroying a jthread joins it, so this line waits for every lookup. Leaving the join to the
  // end of the scope would let results be moved out while threads still write to it.
  threads.clear();
  return results;
}

// Accepts a text only if all of it is a number: "48.85" gives 48.85, while "48.85N" and the empty
// text give nothing. from_chars ignores the locale, so the decimal point is a dot everywhere.
std::optional<double> Coordinate(const std::string& pText) {
  double value = 0;
  const auto [end, error] = std::from_chars(pText.data(), pText.data() + pText.size(), value);
  return error == std::errc() && end == pText.data() + pText.size() ? std::optional<double>(value)
                                                                    : std::nullopt;
}

// Each field's text as the command shows it; all empty for a service that failed.
using TFieldTexts = std::array<std::string, kOrbistoFields.size()>;

TFieldTexts FieldTexts(const TOrbistoBatchResult& pResult, const TOrbistoKeyMask& pMask) {
  TFieldTexts texts;
  // Record is read only after a success; a failed service keeps its row of empty texts, so the
  // indexes still match.
  if (pResult.Succeeded()) {
    for (const TOrbistoFieldInfo& field : kOrbistoFields) {
      // The enum value is the index, so each field's value must be below the size of
      // kOrbistoFields. Text() reads by the same rule.
      texts[static_cast<std::size_t>(field.Field)] = FieldText(*pResult.Record, field.Field, pMask);
    }
  }
  return texts;
}

// The reference points into pTexts and must not outlive it.
const std::string& Text(const TFieldTexts& pTexts, TOrbistoField pField) {
  return pTexts[static_cast<std::size_t>(pField)];
}

TServiceView View(const TFieldTexts& pTexts, const TOrbistoBatchResult& pResult) {
  // A failed service still yields a view, with empty texts and no Position, so that it keeps its
  // place in the list given to FindConsensus.
  TServiceView view;
  view.CountryCode = Text(pTexts, TOrbistoField::CountryCode);
  view.City = Text(pTexts, TOrbistoField::City);
  const auto latitude = Coordinate(Text(pTexts, TOrbistoField::Latitude));
  const auto longitude = Coordinate(Text(pTexts, TOrbistoField::Longitude));
  // A record without a position reads 0,0, which is no place; a real 0,0 is one.
  if (pResult.Succeeded() && pResult.Record->HasPosition() && latitude && longitude) {
    view.Position = TPosition{*latitude, *longitude};
  }
  return view;
}

std::string Kilometres(const std::optional<double>& pDistance) {
  if (!pDistance) {
    return "";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *pDistance);
  return text;
}

// Index i means the same service in Services, Results, Fields and Consensus.DistanceKm, and Medoid
// is such an index too. Filtering or sorting one of them alone would credit answers to the wrong
// service.
struct TComparison {
  std::vector<const TOrbistoService*> Services;
  std::vector<TOrbistoBatchResult> Results;
  std::vector<TFieldTexts> Fields;
  TConsensus Consensus;
};

TComparison Compare(const TCompareOptions& pOptions, const TOrbistoKeyMask& pMask) {
  TComparison comparison;
  comparison.Services = UsableServices();
  comparison.Results = LookUpAll(comparison.Services, pOptions);
  std::vector<TServiceView> views;
  std::vector<bool> answered;
  for (const TOrbistoBatchResult& result : comparison.Results) {
    comparison.Fields.push_back(FieldTexts(result, pMask));
    // The view is built from the texts just stored, so the consensus compares the same values that
    // the user sees.
    views.push_back(View(comparison.Fields.back(), result));
    answered.push_back(result.Succeeded());
  }
  comparison.Consensus = FindConsensus(views, answered);
  return comparison;
}

std::string Key(TOrbistoField pField) {
  return std::string(OrbistoFieldInfo(pField).Key);
}

// The consensus under the record's own keys.
nlohmann::ordered_json ConsensusJSON(const TComparison& pComparison) {
  const TConsensus& consensus = pComparison.Consensus;
  nlohmann::ordered_json out;
  out[Key(TOrbistoField::CountryCode)] = consensus.CountryCode;
  out[Key(TOrbistoField::City)] = consensus.City;
  // A tie is said: the value shown is only the first service's.
  out["country_code_tie"] = consensus.CountryTie;
  out["city_tie"] = consensus.CityTie;
  for (const TOrbistoField field : {TOrbistoField::Latitude, TOrbistoField::Longitude}) {
    // Coordinate is dereferenced without a test. This relies on the medoid being a service whose
    // view had a Position, and View sets one only when both texts parse.
    out[Key(field)] = consensus.Medoid ? nlohmann::ordered_json(*Coordinate(
                                             Text(pComparison.Fields[*consensus.Medoid], field)))
                                       : nlohmann::ordered_json(nullptr);
  }
  // Both branches are spelled as ordered_json because a conditional needs one common type; nullptr
  // becomes a JSON null, so the key is present either way.
  out["medoid"] = consensus.Medoid
                      ? nlohmann::ordered_json(pComparison.Services[*consensus.Medoid]->ID)
                      : nlohmann::ordered_json(nullptr);
  out["agreement"] = consensus.Agreement ? nlohmann::ordered_json(*consensus.Agreement)
                                         : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json RecordJSON(const TFieldTexts& pTexts) {
  nlohmann::ordered_json record;
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    // Parsing "75" gives the integer 75, where a conversion to double would be written as 75.0.
    const std::string& text = Text(pTexts, field.Field);
    // A number keeps its form: a whole one stays whole.
    record[field.Key] = field.Kind == TOrbistoFieldKind::Number
                            ? nlohmann::ordered_json::parse(text, nullptr, false)
                            : nlohmann::ordered_json(text);
  }
  return record;
}

std::string ComparisonJSON(const TComparison& pComparison, const std::string& pAddress,
                           const TOrbistoKeyMask& pMask) {
  nlohmann::ordered_json out;
  // This is the address as the user typed it, while the services were asked for the canonical
  // form.
  out[Key(TOrbistoField::IP)] = pAddress;
  out["services"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < pComparison.Results.size(); ++i) {
    const TOrbistoBatchResult& result = pComparison.Results[i];
    nlohmann::ordered_json service;
    service[Key(TOrbistoField::Provider)] = pComparison.Services[i]->ID;
    if (result.Succeeded()) {
      service["record"] = RecordJSON(pComparison.Fields[i]);
      // A service can answer and still have no distance; the key is then written as null, not left
      // out.
      const auto& distance = pComparison.Consensus.DistanceKm[i];
      service["distance_km"] =
          distance ? nlohmann::ordered_json(*distance) : nlohmann::ordered_json(nullptr);
    } else {
      // ErrorJSON returns text, so it is parsed again to nest as an object; assigned directly it
      // would become one quoted string.
      service["error"] = nlohmann::ordered_json::parse(ErrorJSON(ViewError(result, pMask)));
    }
    out["services"].push_back(std::move(service));
  }
  out["consensus"] = ConsensusJSON(pComparison);
  // Text from a service may hold invalid UTF-8. The replace handler writes a replacement character
  // for it, where the default handler would throw and lose the whole comparison.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The table shows these fields in this order; the JSON record goes through all of kOrbistoFields.
constexpr TOrbistoField kCompareRows[] = {TOrbistoField::CountryCode,  TOrbistoField::CountryName,
                                          TOrbistoField::State,        TOrbistoField::City,
                                          TOrbistoField::Latitude,     TOrbistoField::Longitude,
                                          TOrbistoField::TimeZoneName, TOrbistoField::ISP};

// Each row has one cell for the label, one for each service and one for the consensus: three
// services make five cells. A new row must keep to that, or its cells end up under the wrong
// heading.
std::vector<std::vector<std::string>> TableCells(const TComparison& pComparison,
                                                 const TOrbistoKeyMask& pMask) {
  const TConsensus& consensus = pComparison.Consensus;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"field"};
  for (const TOrbistoService* service : pComparison.Services) {
    header.emplace_back(service->ID);
  }
  header.emplace_back("consensus");
  rows.push_back(std::move(header));
  for (const TOrbistoField field : kCompareRows) {
    std::vector<std::string> row = {std::string(OrbistoFieldInfo(field).Key)};
    for (const TFieldTexts& texts : pComparison.Fields) {
      row.push_back(Text(texts, field));
    }
    const bool fromMedoid = field == TOrbistoField::Latitude || field == TOrbistoField::Longitude;
    // An empty value gets no mark, so a tie with nothing to show leaves the cell blank.
    const auto tied = [](const std::string& pValue, bool pTie) {
      return pTie && !pValue.empty() ? pValue + " (tie)" : pValue;
    };
    // Only the country code, the city and the two coordinates have a consensus. The coordinates
    // are the medoid's own texts, not an average, and the other rows end in an empty cell.
    row.push_back(
        field == TOrbistoField::CountryCode ? tied(consensus.CountryCode, consensus.CountryTie)
        : field == TOrbistoField::City      ? tied(consensus.City, consensus.CityTie)
        : fromMedoid && consensus.Medoid    ? Text(pComparison.Fields[*consensus.Medoid], field)
                                            : std::string());
    rows.push_back(std::move(row));
  }
  // These two rows are filled in one pass over the services and added last, below the fields.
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
      // The cause is shown when there is one, otherwise the status code: with the cause "none" and
      // status 503 the cell is the kind followed by 503.
      errors.push_back(error.Kind + " " +
                       (error.Cause != "none" ? error.Cause : std::to_string(error.StatusCode)));
    }
  }
  distance.push_back(consensus.Medoid
                         ? "medoid " + std::string(pComparison.Services[*consensus.Medoid]->ID)
                         : std::string());
  // The consensus column has no error, but the row still needs its last cell.
  errors.emplace_back();
  rows.push_back(std::move(distance));
  rows.push_back(std::move(errors));
  return rows;
}

std::string AgreementLine(const std::optional<double>& pAgreement) {
  // The share is a fraction from 0 to 1, rounded to a whole percentage: 0.667 becomes "67%".
  // "none" is kept apart from "0%", which would mean that a share was worked out.
  const std::string share =
      pAgreement ? std::to_string(std::lround(*pAgreement * 100)) + "%" : "none";
  return "agreement: " + share + " (same country, same city, within " +
         std::to_string(static_cast<int>(kAgreementKm)) + " km of the medoid)\n";
}

std::string ComparisonTable(const TComparison& pComparison, const TOrbistoKeyMask& pMask) {
  std::string out = AlignedRows(TableCells(pComparison, pMask));
  out += AgreementLine(pComparison.Consensus.Agreement);
  // The full messages form a table of their own, since one long cell would widen a whole column of
  // the comparison.
  std::vector<std::vector<std::string>> messages;
  for (std::size_t i = 0; i < pComparison.Results.size(); ++i) {
    if (!pComparison.Results[i].Succeeded()) {
      const TErrorView error = ViewError(pComparison.Results[i], pMask);
      messages.push_back({std::string(pComparison.Services[i]->ID), error.Message});
    }
  }
  if (!messages.empty()) {
    out += "\n" + AlignedRows(std::move(messages));
  }
  return out;
}

}  // namespace

int RunCompare(const TCompareOptions& pOptions) {
  // An empty format means a table here even when the output is not a terminal, unlike in the
  // lookup command.
  const std::string format = pOptions.Format.empty() ? "table" : pOptions.Format;
  if (format != "table" && format != "json") {
    throw EUsageError("compare: unknown format \"" + TerminalSafe(format) +
                      "\"; compare writes table or json");
  }
  // Checked as the batch engine checks: nothing unchecked goes to any service.
  const TOrbistoAddressCheck check = OrbistoCheckAddress(pOptions.Address);
  // A refused address ends the command before any service is asked, with the exit code of a single
  // failed address.
  if (!check.Refusal.empty()) {
    std::cerr << "orbisto: " << TerminalSafe(check.Refusal) << '\n';
    return ExitCodeForKind(orbEXCEPTION_API);
  }
  // The copy carries the canonical address to the services, and pOptions keeps the typed one for
  // the JSON output.
  TCompareOptions canonical = pOptions;
  canonical.Address = check.Address;
  const TOrbistoKeyMask mask = TOrbistoKeyMask::FromSettings();
  const TComparison comparison = Compare(canonical, mask);
  TOutput output(STDOUT_FILENO);
  output.Buffer() = format == "json" ? ComparisonJSON(comparison, pOptions.Address, mask)
                                     : ComparisonTable(comparison, mask);
  output.Flush();
  // One answer is enough for success. When all the services failed, or none was usable, the loop
  // finds nothing and the code is kExitSomeFailed, after the comparison has been written.
  for (const TOrbistoBatchResult& result : comparison.Results) {
    if (result.Succeeded()) {
      return kExitOK;
    }
  }
  return kExitSomeFailed;
}

}  // namespace orbisto::cli
