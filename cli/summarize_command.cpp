/*
 * Counts many addresses into totals and top lists and writes them as a table, JSON or CSV.
 * LookUpEach drives it: an address goes to TUniqueCounter and to TSummary's Repeat, and the result
 * of a lookup goes to TSummary's Count. Count keeps pointers to the counters it raised, and Repeat
 * raises those again when the same text returns. Once the feed has ended, the writers only read
 * the summary, and Sections gives them the same lists in the same order.
 */
#include "cli/summarize.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include <orbisto/addresses.h>

#include "cli/address_feed.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Distinct addresses counted exactly up to this many, then estimated in fixed memory.
constexpr std::size_t kExactUnique = 1 << 20;
// The usual HyperLogLog error is 1.04 / sqrt(registers), here 1.04 / 128 = 0.0081.
constexpr int kSketchBits = 14;  // 16384 registers: about 0.8 % error
// In character cells; the largest entry of a section fills it.
constexpr std::size_t kBarWidth = 24;

// Exact while small, then a HyperLogLog sketch, so ten million different addresses cost
// 16 KiB rather than a set of them.
class TUniqueCounter {
 public:
  // An empty FSketch means exact mode. The change to the sketch comes once, at the 1048577th
  // different address, and is not undone.
  void Add(std::string_view pAddress) {
    ++FAdded;
    if (FSketch.empty()) {
      FExact.emplace(pAddress);
      if (FExact.size() > kExactUnique) {
        // The registers must exist before AddToSketch indexes them. The address just added is
        // already in FExact, so the loop carries it over as well.
        FSketch.assign(std::size_t{1} << kSketchBits, 0);
        for (const std::string& address : FExact) {
          AddToSketch(address);
        }
        FExact = {};
      }
      return;
    }
    AddToSketch(pAddress);
  }

  bool Exact() const noexcept { return FSketch.empty(); }

  std::uint64_t Count() const {
    if (Exact()) {
      return FExact.size();
    }
    const double registers = static_cast<double>(FSketch.size());
    double sum = 0;
    std::size_t zeros = 0;
    for (const std::uint8_t rank : FSketch) {
      // A register of rank r adds 2^-r: an untouched one adds 1, one of rank 3 adds 0.125. The
      // higher the ranks, the smaller the sum and the larger the estimate.
      sum += std::ldexp(1.0, -rank);
      zeros += rank == 0 ? 1 : 0;
    }
    // HyperLogLog's bias correction for 128 registers or more; about 0.72125 for 16384.
    const double alpha = 0.7213 / (1 + 1.079 / registers);
    double estimate = alpha * registers * registers / sum;
    // Up to 40960 the share of untouched registers tells more than the ranks do (linear counting).
    // The test for zeros also keeps the division below from dividing by 0.
    if (estimate <= 2.5 * registers && zeros > 0) {
      estimate = registers * std::log(registers / static_cast<double>(zeros));
    }
    // Never more than were added, nor fewer than were counted exactly before the sketch.
    return std::clamp(static_cast<std::uint64_t>(std::llround(estimate)),
                      std::uint64_t{kExactUnique + 1}, FAdded);
  }

 private:
  void AddToSketch(std::string_view pAddress) {
    // std::hash's 64 bits, mixed once more so nearby texts spread over the registers.
    std::uint64_t hash = std::hash<std::string_view>()(pAddress);
    // The register comes from the top bits, so these must depend on the whole hash. Shifts and an
    // odd multiplier can be undone, so two different hashes stay different.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    // The top 14 bits, 0 to 16383, which is why FSketch must have exactly 2^kSketchBits registers.
    const std::size_t index = static_cast<std::size_t>(hash >> (64 - kSketchBits));
    // The remaining 50 bits move to the top, and a guard bit is set right below them. If all 50
    // are zero, countl_zero stops at the guard with 50, so the rank is at most 51 and fits a byte.
    const std::uint64_t rest = (hash << kSketchBits) | (std::uint64_t{1} << (kSketchBits - 1));
    // The position of the first set bit, counted from 1: bits starting 0001 give rank 4. Rank 0 is
    // left to mean an untouched register.
    const auto rank = static_cast<std::uint8_t>(std::countl_zero(rest) + 1);
    // Keeping the maximum makes a repeated address change nothing, and makes the order of the
    // addresses irrelevant.
    FSketch[index] = std::max(FSketch[index], rank);
  }

  std::unordered_set<std::string> FExact;
  std::vector<std::uint8_t> FSketch;
  // Counts repeats too, as the upper bound of the estimate. The sketch starts only after 1048577
  // additions, so this is never below the clamp's lower bound, which std::clamp requires.
  std::uint64_t FAdded = 0;
};

// A row of a top list, copied out of a TCounter so that sorting leaves the map alone.
struct TEntry {
  std::string Key;
  std::string Name;  // what the table shows
  std::uint64_t Count = 0;
};

// Counts by key; memory grows with the distinct keys only.
class TCounter {
 public:
  // The key's count, once more; stays where it is while the counter lives.
  std::uint64_t* Add(std::string pKey, const std::string& pName) {
    // The name given with a key's first occurrence stays; later ones are ignored.
    auto [at, added] = FCounts.try_emplace(std::move(pKey));
    if (added) {
      at->second.Name = pName;
    }
    ++at->second.Count;
    return &at->second.Count;
  }
  // The pTop largest, ties by key.
  std::vector<TEntry> Top(std::size_t pTop) const {
    std::vector<TEntry> entries;
    for (const auto& [key, value] : FCounts) {
      entries.push_back({key, value.Name, value.Count});
    }
    // The map's order is unspecified, so without the tie on the key equal counts could be listed,
    // or cut off at pTop, differently from run to run.
    const auto order = [](const TEntry& pLeft, const TEntry& pRight) {
      return pLeft.Count != pRight.Count ? pLeft.Count > pRight.Count : pLeft.Key < pRight.Key;
    };
    // Fewer keys than asked for give a shorter list, and no keys an empty one, which Table takes
    // as a section to leave out.
    const std::size_t kept = std::min(pTop, entries.size());
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept),
                      entries.end(), order);
    entries.resize(kept);
    return entries;
  }

 private:
  struct TValue {
    std::string Name;
    std::uint64_t Count = 0;
  };
  // Add's pointers rely on this container: a rehash of unordered_map moves no element. A flat map
  // or a vector, or erasing a key, would leave them dangling.
  std::unordered_map<std::string, TValue> FCounts;
};

// Distinct addresses whose counts are remembered, so a repeated one is counted without a
// lookup; forgotten all at once when full.
constexpr std::size_t kRemembered = 1 << 16;

// FSeen holds pointers into the maps and counters of this same object, so a copy would go on
// raising the original's counts. Keep it in one place while counting.
struct TSummary {
  std::uint64_t Total = 0;
  std::uint64_t Located = 0;
  std::uint64_t Placed = 0;  // located with a position (a record may name a country alone)
  std::map<std::string, std::uint64_t> FailedByKind;
  std::map<std::string, std::uint64_t> Special;  // by the range's purpose
  TCounter Countries, Regions, Cities, Networks;

  // Counts an address seen before as it was counted then; false for a new one.
  bool Repeat(const std::string& pAddress) {
    const auto found = FSeen.find(pAddress);
    if (found == FSeen.end()) {
      return false;
    }
    ++Total;
    Located += found->second.Located ? 1 : 0;
    Placed += found->second.Placed ? 1 : 0;
    // The slots need no meaning here: whatever Count raised, be it a country or a kind of failure,
    // is raised once more. Null marks a slot the record had nothing for.
    for (std::uint64_t* count : found->second.Counts) {
      if (count != nullptr) {
        ++*count;
      }
    }
    return true;
  }

  void Count(const TOrbistoBatchResult& pResult) {
    // Forgetting changes no total; it costs another lookup if an address returns. It has to happen
    // before the reference below is taken, which clear would invalidate.
    if (FSeen.size() >= kRemembered) {
      FSeen.clear();
    }
    // The key is the result's own address text, so Repeat finds it only when it is asked with
    // exactly the same text.
    TCounts& counts = FSeen[pResult.Address];
    ++Total;
    if (!pResult.Succeeded()) {
      // A failed result without an error object is counted under the unknown kind. Elements of
      // std::map stay where they are, so the pointer kept below remains valid as kinds are added.
      std::uint64_t& failed = FailedByKind[ExceptionKindText(pResult.Error ? pResult.Error->Kind()
                                                                           : orbEXCEPTION_UNKNOWN)];
      ++failed;
      counts.Counts[0] = &failed;
      // Special ranges are counted among failed addresses only, so they break the failures down
      // further and do not add to them.
      if (const auto purpose = OrbistoSpecialPurpose(pResult.Address)) {
        counts.Counts[1] = &++Special[*purpose];
      }
      return;
    }
    ++Located;
    counts.Located = true;
    const IOrbistoResponse& record = *pResult.Record;
    counts.Placed = record.HasPosition();
    Placed += counts.Placed ? 1 : 0;
    const std::string country = record.GetCountryCode();
    const std::string state = record.GetState();
    const std::string city = record.GetCity();
    const std::string isp = record.GetISP();
    if (!country.empty()) {
      counts.Counts[0] = Countries.Add(country, record.GetCountryName());
    }
    // The keys carry the larger places, so that namesakes stay apart: "Paris, Texas, US" and
    // "Paris, FR" are two cities, though both have the name "Paris".
    const std::string where = country.empty() ? "" : ", " + country;
    if (!state.empty()) {
      counts.Counts[1] = Regions.Add(state + where, state);
    }
    if (!city.empty()) {
      counts.Counts[2] = Cities.Add(city + (state.empty() ? "" : ", " + state) + where, city);
    }
    // A record with a country and a network but no state or city fills slots 0 and 3 and leaves 1
    // and 2 null.
    if (!isp.empty()) {
      counts.Counts[3] = Networks.Add(isp, isp);
    }
  }

 private:
  // What one address added to the summary. For a located one the slots are country, region, city
  // and network; for a failed one the kind of failure and the special range.
  struct TCounts {
    bool Located = false;
    bool Placed = false;
    std::array<std::uint64_t*, 4> Counts{};
  };
  std::unordered_map<std::string, TCounts> FSeen;
};

// One decimal, without the sign: 2 of 3 gives "66.7". A whole of 0, as with no input, gives "0.0"
// rather than a division by zero.
std::string Percent(std::uint64_t pPart, std::uint64_t pWhole) {
  if (pWhole == 0) {
    return "0.0";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%.1f",
                100.0 * static_cast<double>(pPart) / static_cast<double>(pWhole));
  return text;
}

std::string Grouped(std::uint64_t pNumber) {
  std::string digits = std::to_string(pNumber);
  // Works from the right, so an insertion does not shift the places still to come: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

// A bar as long as pPart is of pLargest: block characters in eighths, or "#" in plain text.
std::string Bar(std::uint64_t pPart, std::uint64_t pLargest, bool pUnicode) {
  if (pLargest == 0) {
    return {};
  }
  const double cells =
      static_cast<double>(kBarWidth) * static_cast<double>(pPart) / static_cast<double>(pLargest);
  if (!pUnicode) {
    // At least one mark, so that a small but counted entry does not look like none.
    return std::string(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(cells))), '#');
  }
  static constexpr const char* kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  // The length in eighths of a cell: 5 of 48 is 2.5 cells or 20 eighths, drawn as two full blocks
  // and the half block at index 4. In plain text the same 2.5 rounds to three "#".
  const auto eighths = std::max<long>(1, std::lround(cells * 8));
  std::string bar;
  for (long i = 0; i < eighths / 8; ++i) {
    bar += "█";
  }
  return bar + kEighths[eighths % 8];
}

using TSection = std::pair<const char*, const TCounter*>;

// The names become the table's headings, the JSON's "top_" members and the CSV's section column,
// so renaming one changes all three formats. The pointers are good only while pSummary lives.
std::vector<TSection> Sections(const TSummary& pSummary) {
  return {{"countries", &pSummary.Countries},
          {"regions", &pSummary.Regions},
          {"cities", &pSummary.Cities},
          {"networks", &pSummary.Networks}};
}

// Rows in columns two spaces apart: the label on the left, then the count and the percentage
// on the right, then the bar.
std::string Columns(std::vector<std::vector<std::string>> pRows) {
  std::vector<std::size_t> widths;
  for (auto& row : pRows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Made safe before it is measured, since the replacement may have another width than the
      // original. The rows are taken by value for this.
      row[i] = TerminalSafe(row[i]);
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : pRows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Padded by display width, not bytes: a block character takes three bytes in UTF-8, and
      // place names may hold others like it.
      const std::string pad(widths[i] - DisplayWidth(row[i]), ' ');
      const bool number = i == 1 || i == 2;
      line += (i == 0 ? "" : "  ") + (number ? pad + row[i] : row[i] + pad);
    }
    // Rows with an empty last cell were padded to the column's width; this leaves no trailing
    // spaces.
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    out += line + "\n";
  }
  return out;
}

std::string Table(const TSummary& pSummary, const TUniqueCounter& pUnique, std::size_t pTop,
                  bool pUnicode) {
  std::vector<std::vector<std::string>> rows;
  const std::string failed = Grouped(pSummary.Total - pSummary.Located);
  rows.push_back({"Addresses", Grouped(pSummary.Total), ""});
  // The "~" marks an estimate from the sketch.
  rows.push_back({"Unique", (pUnique.Exact() ? "" : "~") + Grouped(pUnique.Count()), ""});
  rows.push_back(
      {"Located", Grouped(pSummary.Located), Percent(pSummary.Located, pSummary.Total) + "%"});
  rows.push_back(
      {"Failed", failed, Percent(pSummary.Total - pSummary.Located, pSummary.Total) + "%"});
  for (const auto& [kind, count] : pSummary.FailedByKind) {
    rows.push_back({"  " + kind, Grouped(count), ""});
  }
  if (!pSummary.Special.empty()) {
    std::uint64_t special = 0;
    for (const auto& [purpose, count] : pSummary.Special) {
      special += count;
    }
    rows.push_back({"Special ranges", Grouped(special), ""});
    for (const auto& [purpose, count] : pSummary.Special) {
      rows.push_back({"  " + purpose, Grouped(count), ""});
    }
  }
  std::string out = Columns(std::move(rows));
  for (const auto& [name, counter] : Sections(pSummary)) {
    const std::vector<TEntry> top = counter->Top(pTop);
    if (top.empty()) {
      continue;
    }
    out += "\nTop " + std::string(name) + "\n";
    std::vector<std::vector<std::string>> section;
    for (const TEntry& entry : top) {
      const bool country = counter == &pSummary.Countries;
      // A country's key is its bare code, so the name is put beside it; the other keys already
      // read as labels. The percentage is of the located addresses, not of all, and the bar is
      // relative to the section's first and so largest entry.
      section.push_back({"  " + (country ? entry.Key + " " + entry.Name : entry.Key),
                         Grouped(entry.Count), Percent(entry.Count, pSummary.Located) + "%",
                         Bar(entry.Count, top.front().Count, pUnicode)});
    }
    out += Columns(std::move(section));
  }
  return out;
}

nlohmann::ordered_json JSON(const TSummary& pSummary, const TUniqueCounter& pUnique,
                            std::size_t pTop) {
  nlohmann::ordered_json json;
  json["total"] = pSummary.Total;
  json["unique"] = pUnique.Count();
  json["unique_exact"] = pUnique.Exact();
  json["located"] = pSummary.Located;
  json["placed"] = pSummary.Placed;
  json["failed"] = pSummary.Total - pSummary.Located;
  // Set up front so that a run without failures writes {} instead of leaving the member out.
  json["failed_by_kind"] = nlohmann::ordered_json::object();
  for (const auto& [kind, count] : pSummary.FailedByKind) {
    json["failed_by_kind"][kind] = count;
  }
  json["special"] = nlohmann::ordered_json::object();
  for (const auto& [purpose, count] : pSummary.Special) {
    json["special"][purpose] = count;
  }
  for (const auto& [name, counter] : Sections(pSummary)) {
    // ordered_json keeps its members in a vector, so a new member may move the others. The
    // reference is used only until the next section is added.
    nlohmann::ordered_json& list = json["top_" + std::string(name)] =
        nlohmann::ordered_json::array();
    for (const TEntry& entry : counter->Top(pTop)) {
      // Going through Percent's text gives a JSON number rounded as in the table, 33.3 rather than
      // 33.333….
      list.push_back({{"key", entry.Key},
                      {"name", entry.Name},
                      {"count", entry.Count},
                      {"percent", std::stod(Percent(entry.Count, pSummary.Located))}});
    }
  }
  return json;
}

std::string CSV(const TSummary& pSummary, const TUniqueCounter& pUnique, std::size_t pTop) {
  std::string out;
  // Ends lines with CRLF, as is usual for CSV. It does not check the number of cells, so each call
  // has to pass five to match the header row.
  const auto row = [&out](const std::vector<std::string>& pCells) {
    for (std::size_t i = 0; i < pCells.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      AppendCSVField(out, pCells[i]);
    }
    out += "\r\n";
  };
  row({"section", "key", "name", "count", "percent"});
  row({"total", "", "", std::to_string(pSummary.Total), ""});
  // The section's name itself tells an exact count from an estimate, so the count stays a plain
  // number.
  row({pUnique.Exact() ? "unique" : "unique_estimate", "", "", std::to_string(pUnique.Count()),
       ""});
  row({"located", "", "", std::to_string(pSummary.Located),
       Percent(pSummary.Located, pSummary.Total)});
  row({"placed", "", "", std::to_string(pSummary.Placed),
       Percent(pSummary.Placed, pSummary.Total)});
  row({"failed", "", "", std::to_string(pSummary.Total - pSummary.Located),
       Percent(pSummary.Total - pSummary.Located, pSummary.Total)});
  for (const auto& [kind, count] : pSummary.FailedByKind) {
    row({"failed_kind", kind, "", std::to_string(count), ""});
  }
  for (const auto& [purpose, count] : pSummary.Special) {
    row({"special", purpose, "", std::to_string(count), ""});
  }
  for (const auto& [name, counter] : Sections(pSummary)) {
    for (const TEntry& entry : counter->Top(pTop)) {
      // These percentages are of the located addresses, while those of the rows "located",
      // "placed" and "failed" are of the total.
      row({name, entry.Key, entry.Name, std::to_string(entry.Count),
           Percent(entry.Count, pSummary.Located)});
    }
  }
  return out;
}

}  // namespace

// The options are bound by reference and filled when the command line is parsed, so pOptions must
// outlive pApp's parsing.
CLI::App* AddSummarize(CLI::App& pApp, TSummarizeOptions& pOptions) {
  CLI::App* command = pApp.add_subcommand(
      "summarize",
      "Totals and the top countries, regions, cities and networks of many addresses (offline "
      "by default)");
  command->add_option("addresses", pOptions.Addresses,
                      "Addresses; \"-\" or none reads standard input, one a line");
  command->add_flag("--from-log", pOptions.FromLog,
                    "The input is text (logs): every address in it counts");
  command->add_option("-p,--provider", pOptions.Provider,
                      "A service or a comma-separated chain (default: the offline database)");
  command->add_option("--top", pOptions.Top, "How many of each to list, 1 to 10000")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000}))
      ->capture_default_str();
  // The transform replaces what was typed by the listed spelling, so "JSON" arrives as "json" and
  // RunSummarize can compare exactly.
  command->add_option("-f,--format", pOptions.Format, "table, json or csv (default: table)")
      ->transform(CLI::IsMember({"table", "json", "csv"}, CLI::ignore_case));
  command->footer(ExitCodeHelp("done, whether or not each address was located",
                               "the offline database cannot be read"));
  return command;
}

int RunSummarize(const TSummarizeOptions& pOptions) {
  TSummary summary;
  TUniqueCounter unique;
  // The first callback answers whether the address is already counted, the second takes the result
  // of a lookup. Both use the locals above by reference, which therefore have to outlive this
  // call.
  const int signal = LookUpEach(
      {pOptions.Addresses, pOptions.FromLog, pOptions.Provider},
      [&](const std::string& pAddress) {
        unique.Add(pAddress);
        return summary.Repeat(pAddress);
      },
      [&summary](TOrbistoBatchResult&& pResult) { summary.Count(pResult); });
  TOutput output(STDOUT_FILENO);
  if (pOptions.Format == "json") {
    output.Buffer() += JSON(summary, unique, pOptions.Top)
                           .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                       "\n";
  } else if (pOptions.Format == "csv") {
    output.Buffer() += CSV(summary, unique, pOptions.Top);
  } else {
    // An empty format ends here too. Where styling is not allowed, the bars are drawn with "#".
    output.Buffer() += Table(summary, unique, pOptions.Top, StylingAllowed(STDOUT_FILENO));
  }
  output.Flush();
  // After a signal the summary so far is still written, and the exit code follows the shell's
  // custom: SIGINT, 2, gives 130.
  return signal != 0 ? 128 + signal : kExitOK;
}

}  // namespace orbisto::cli
