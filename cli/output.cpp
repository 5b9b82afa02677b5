#include "cli/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <orbisto/addresses.h>
#include <orbisto/services.h>

#include "cli/format_pool.h"
#include "cli/record.h"
#include "cli/service_settings.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

constexpr std::size_t kBlock = 1 << 20;

// Buffered output waits no longer than this for more to join it.
constexpr auto kLongestHold = std::chrono::milliseconds(50);

// How many bytes went out; pError is the errno of the write that failed, 0 when all did.
std::size_t WriteAll(int pFd, std::string_view pBytes, int& pError) {
  std::size_t done = 0;
  pError = 0;
  while (done < pBytes.size()) {
    const ssize_t written = ::write(pFd, pBytes.data() + done, pBytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      pError = errno;
      break;
    }
    if (written == 0) {
      pError = EIO;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  return done;
}

// A line cut by a failed write is taken back where the output is a file; a pipe or a device
// keeps what it got.
void TakeBackCutLine(int pFd, std::string_view pWritten) {
  if (pWritten.empty() || pWritten.back() == '\n') {
    return;
  }
  const std::size_t lineStart =
      pWritten.rfind('\n') == std::string_view::npos ? 0 : pWritten.rfind('\n') + 1;
  struct stat info {};
  const off_t at = ::lseek(pFd, 0, SEEK_CUR);
  if (::fstat(pFd, &info) == 0 && S_ISREG(info.st_mode) && at >= 0) {
    const auto cut = static_cast<off_t>(pWritten.size() - lineStart);
    [[maybe_unused]] const int ignored = ::ftruncate(pFd, at - cut);
  }
}

const std::vector<TOrbistoField> kTableDefault = {
    TOrbistoField::IP,        TOrbistoField::Provider,     TOrbistoField::CountryCode,
    TOrbistoField::State,     TOrbistoField::City,         TOrbistoField::Latitude,
    TOrbistoField::Longitude, TOrbistoField::TimeZoneName, TOrbistoField::ISP};

// The object of one result: the record's own text, the chosen fields, or the error.
void AppendObject(std::string& pOut, const TOrbistoBatchResult& pResult,
                  const std::vector<TOrbistoField>& pFields, bool pAllFields,
                  const TOrbistoKeyMask& pMask, const TExtraColumn& pExtra, bool pASCII) {
  if (!pResult.Succeeded()) {
    pOut += "{\"";
    pOut += OrbistoFieldInfo(TOrbistoField::IP).Key;
    pOut += "\":";
    pOut += JSONString(pResult.Address, pASCII);
    pOut += ",\"error\":";
    pOut += ErrorJSON(ViewError(pResult, pMask), pASCII);
    pOut += '}';
    return;
  }
  const auto extra = [&] {
    if (!pExtra.Name.empty()) {
      pOut += ",\"" + pExtra.Name + "\":" + JSONString(pExtra.Value(pResult));
    }
  };
  if (pAllFields) {
    std::string json = pResult.Record->ToJSON();
    pMask.ApplyToRecord(json);
    if (!pASCII) {
      WriteNonASCIIAsIs(json);  // "São Paulo", a flag as its emoji
    }
    json.pop_back();  // its closing brace, after the extra member
    pOut += json;
    extra();
    pOut += '}';
    return;
  }
  char separator = '{';
  for (const TOrbistoField field : pFields) {
    pOut += separator;
    separator = ',';
    pOut += '"';
    pOut += OrbistoFieldInfo(field).Key;
    pOut += "\":";
    const std::string text = FieldText(*pResult.Record, field, pMask);
    pOut +=
        OrbistoFieldInfo(field).Kind == TOrbistoFieldKind::Number ? text : JSONString(text, pASCII);
  }
  if (pFields.empty()) {
    pOut += '{';
    if (!pExtra.Name.empty()) {
      pOut += "\"" + pExtra.Name + "\":" + JSONString(pExtra.Value(pResult));
    }
  } else {
    extra();
  }
  pOut += '}';
}

// Always an array, whatever the number of results, so a reader needs no second case.
class TJSONWriter : public TResultWriter {
 public:
  TJSONWriter(std::vector<TOrbistoField> pFields, TOutput& pOutput, const TOrbistoKeyMask& pMask,
              TExtraColumn pExtra, bool pASCII)
      : FFields(std::move(pFields)),
        FAll(FFields.empty()),
        FOutput(pOutput),
        FMask(pMask),
        FExtra(std::move(pExtra)),
        FASCII(pASCII) {}

  void Write(TOrbistoBatchResult&& pResult) override {
    FOutput.Buffer() += FCount == 0 ? "[\n" : ",\n";
    if (FOutput.Terminal()) {
      std::string object;
      AppendObject(object, pResult, FFields, FAll, FMask, FExtra, FASCII);
      EscapeSteeringInJSON(object);
      FOutput.Buffer() += object;
    } else {
      AppendObject(FOutput.Buffer(), pResult, FFields, FAll, FMask, FExtra, FASCII);
    }
    FOutput.EndOfItem();
    ++FCount;
  }
  void Flush() override { FOutput.Flush(); }
  void Finish() override {
    FOutput.Buffer() += FCount == 0 ? "[]\n" : "\n]\n";
    FOutput.Flush();
  }

 private:
  std::vector<TOrbistoField> FFields;
  bool FAll;
  TOutput& FOutput;
  const TOrbistoKeyMask& FMask;
  TExtraColumn FExtra;
  bool FASCII;
  std::size_t FCount = 0;
};

// The order here must match the cells that AppendCSVLine adds for a failure.
constexpr std::string_view kErrorColumns[] = {"error_kind",    "error_provider",
                                              "error_message", "error_status_code",
                                              "error_cause",   "error_url"};

// A failed address's cells: its address and service where those columns are, nothing else.
std::vector<std::string> FailureCells(const TOrbistoBatchResult& pResult, const TErrorView& pError,
                                      const std::vector<TOrbistoField>& pFields,
                                      const TExtraColumn& pExtra) {
  std::vector<std::string> cells;
  for (const TOrbistoField field : pFields) {
    cells.push_back(field == TOrbistoField::IP         ? pResult.Address
                    : field == TOrbistoField::Provider ? pError.Provider
                                                       : std::string());
  }
  if (!pExtra.Name.empty()) {
    cells.emplace_back();
  }
  return cells;
}

std::vector<std::string> SuccessCells(const TOrbistoBatchResult& pResult,
                                      const std::vector<TOrbistoField>& pFields,
                                      const TOrbistoKeyMask& pMask, const TExtraColumn& pExtra) {
  std::vector<std::string> cells;
  for (const TOrbistoField field : pFields) {
    cells.push_back(FieldText(*pResult.Record, field, pMask));
  }
  if (!pExtra.Name.empty()) {
    cells.push_back(pExtra.Value(pResult));
  }
  return cells;
}

// pTerminal: control bytes shown escaped, as nowhere else in CSV.
void AppendCSVRow(std::string& pOut, const std::vector<std::string>& pCells,
                  bool pTerminal = false) {
  for (std::size_t i = 0; i < pCells.size(); ++i) {
    if (i > 0) {
      pOut += ',';
    }
    AppendCSVField(pOut, pTerminal ? TerminalSafe(pCells[i]) : pCells[i]);
  }
  pOut += "\r\n";
}

std::string CSVHeader(const std::vector<TOrbistoField>& pFields, const TExtraColumn& pExtra) {
  std::vector<std::string> header;
  for (const TOrbistoField field : pFields) {
    header.emplace_back(OrbistoFieldInfo(field).Key);
  }
  if (!pExtra.Name.empty()) {
    header.push_back(pExtra.Name);
  }
  header.insert(header.end(), std::begin(kErrorColumns), std::end(kErrorColumns));
  std::string out;
  AppendCSVRow(out, header);
  return out;
}

void AppendCSVLine(std::string& pOut, const TOrbistoBatchResult& pResult,
                   const std::vector<TOrbistoField>& pFields, const TOrbistoKeyMask& pMask,
                   const TExtraColumn& pExtra, bool pTerminal) {
  if (pResult.Succeeded()) {
    std::vector<std::string> cells = SuccessCells(pResult, pFields, pMask, pExtra);
    cells.resize(cells.size() + std::size(kErrorColumns));
    AppendCSVRow(pOut, cells, pTerminal);
    return;
  }
  const TErrorView error = ViewError(pResult, pMask);
  std::vector<std::string> cells = FailureCells(pResult, error, pFields, pExtra);
  cells.insert(cells.end(), {error.Kind, error.Provider, error.Message,
                             std::to_string(error.StatusCode), error.Cause, error.URL});
  AppendCSVRow(pOut, cells, pTerminal);
}

// ndjson and csv: one line per result, formatted on the pool's threads when it has any.
class TLineWriter : public TResultWriter {
 public:
  TLineWriter(TLineFormatter pFormatter, const std::string& pHeader, TOutput& pOutput,
              unsigned pThreads)
      : FFormatter(std::move(pFormatter)), FOutput(pOutput) {
    // The header enters the buffer before the pool exists, so no formatted line can get ahead of
    // it.
    FOutput.Buffer() += pHeader;
    if (pThreads > 0) {
      FPool = std::make_unique<TFormatPool>(FFormatter, FOutput, pThreads);
    }
  }

  void Write(TOrbistoBatchResult&& pResult) override {
    if (FPool) {
      FPool->Add(std::move(pResult));
      return;
    }
    FFormatter(pResult, FOutput.Buffer());
    FOutput.EndOfItem();
  }
  void Flush() override {
    if (FPool) {
      FPool->Drain();
    }
    FOutput.Flush();
  }
  void Finish() override {
    if (FPool) {
      FPool->Finish();
    }
    FOutput.Flush();
  }

 private:
  TLineFormatter FFormatter;
  TOutput& FOutput;
  // Declared last and so destroyed first, while the formatter is still there.
  std::unique_ptr<TFormatPool> FPool;
};

// Rows a table holds before it writes them aligned: its memory stays bounded, and a longer
// table is aligned in blocks (a column widens, never narrows, from one block to the next).
constexpr std::size_t kTableBlock = 4096;

// A column's width on a terminal, where each row is written as its result comes: the key's
// length or the usual length of its values, whichever is more. A longer free text is cut
// with an ellipsis; addresses, codes and numbers are never cut, and push the row on instead.
struct TColumnWidth {
  std::size_t Width;
  bool Cut;
};

TColumnWidth FixedWidth(TOrbistoField pField) {
  switch (pField) {
    case TOrbistoField::IP:
      return {15, false};
    case TOrbistoField::Provider:
      return {8, false};
    case TOrbistoField::DateTime:
      return {19, false};
    case TOrbistoField::HostName:
    case TOrbistoField::ISP:
      return {24, true};
    case TOrbistoField::CountryName:
    case TOrbistoField::State:
    case TOrbistoField::City:
      return {16, true};
    case TOrbistoField::TimeZoneName:
      return {19, true};
    case TOrbistoField::Latitude:
      return {9, false};
    case TOrbistoField::Longitude:
      return {10, false};
    default:
      return {0, false};
  }
}

// pText shown in at most pWidth code points, its end an ellipsis when cut.
std::string CutToWidth(const std::string& pText, std::size_t pWidth) {
  if (DisplayWidth(pText) <= pWidth) {
    return pText;
  }
  std::size_t at = 0;
  for (std::size_t kept = 0; at < pText.size() && kept + 1 < pWidth; ++kept) {
    ++at;
    while (at < pText.size() && (static_cast<unsigned char>(pText[at]) & 0xC0) == 0x80) {
      ++at;
    }
  }
  return pText.substr(0, at) + "…";
}

// Each cell starts where its column does; one that overflows its width pushes the next cell
// on, and the cells after it come back to their columns where they can.
void AppendAligned(std::string& pOut, const std::vector<std::string>& pCells,
                   const std::vector<std::size_t>& pWidths) {
  const std::size_t start = pOut.size();
  std::size_t column = 0;  // where the cell is meant to start
  std::size_t at = 0;      // where the line has reached
  for (std::size_t i = 0; i < pCells.size(); ++i) {
    if (i > 0) {
      const std::size_t gap = column > at + 2 ? column - at : 2;
      pOut.append(gap, ' ');
      at += gap;
    }
    pOut += pCells[i];
    at += DisplayWidth(pCells[i]);
    column += (i < pWidths.size() ? pWidths[i] : 0) + 2;
  }
  while (pOut.size() > start && pOut.back() == ' ') {
    pOut.pop_back();
  }
  pOut += '\n';
}

// The table is for people, ndjson for volume. On a terminal each row is written as its
// result comes, in columns as wide as the field list says; elsewhere rows are aligned on
// their own widths, a block at a time.
class TTableWriter : public TResultWriter {
 public:
  TTableWriter(const std::vector<TOrbistoField>& pFields, TOutput& pOutput,
               const TOrbistoKeyMask& pMask, TExtraColumn pExtra)
      : FFields(pFields.empty() ? kTableDefault : pFields),
        FOutput(pOutput),
        FMask(pMask),
        FExtra(std::move(pExtra)) {}

  void Write(TOrbistoBatchResult&& pResult) override {
    std::vector<std::string> cells;
    if (pResult.Succeeded()) {
      cells = SuccessCells(pResult, FFields, FMask, FExtra);
      cells.emplace_back();
    } else {
      const TErrorView error = ViewError(pResult, FMask);
      cells = FailureCells(pResult, error, FFields, FExtra);
      // In words, as a table is read by people; the kind's name stays in JSON and CSV.
      cells.push_back(std::string(FailureReasonText(FailureReason(pResult))) + " (" +
                      error.Provider + "): " + error.Message);
      FAnyFailed = true;
    }
    for (std::string& cell : cells) {
      cell = TerminalSafe(cell);
    }
    if (FOutput.Terminal()) {
      WriteRow(std::move(cells));
      FOutput.EndOfItem();
      return;
    }
    FRows.push_back(std::move(cells));
    if (FRows.size() >= kTableBlock) {
      WriteBlock();
      FOutput.Flush();
    }
  }

  void Flush() override {
    if (FOutput.Terminal()) {
      FOutput.Flush();
    }
  }

  void Finish() override {
    if (FOutput.Terminal()) {
      if (FWidths.empty()) {
        WriteHeaderRow();
      }
    } else if (!FRows.empty() || FWidths.empty()) {
      WriteBlock();
    }
    FOutput.Flush();
  }

 private:
  std::vector<std::string> Header(bool pError) const {
    std::vector<std::string> header;
    for (const TOrbistoField field : FFields) {
      header.emplace_back(OrbistoFieldInfo(field).Key);
    }
    if (!FExtra.Name.empty()) {
      header.push_back(FExtra.Name);
    }
    if (pError) {
      header.emplace_back("error");
    }
    return header;
  }

  // The widths come from the field list alone, so the header is written before any row.
  void WriteHeaderRow() {
    const std::vector<std::string> header = Header(true);
    for (std::size_t i = 0; i < header.size(); ++i) {
      // The extra column (a network) is never cut; the error, last, needs no width.
      const TColumnWidth fixed = i < FFields.size()
                                     ? FixedWidth(FFields[i])
                                     : TColumnWidth{i + 1 < header.size() ? 18u : 0u, false};
      FWidths.push_back(std::max(fixed.Width, DisplayWidth(header[i])));
      FCut.push_back(fixed.Cut);
    }
    AppendAligned(FOutput.Buffer(), header, FWidths);
  }

  void WriteRow(std::vector<std::string> pCells) {
    if (FWidths.empty()) {
      WriteHeaderRow();
    }
    for (std::size_t i = 0; i + 1 < pCells.size() && i < FWidths.size(); ++i) {
      if (FCut[i]) {
        pCells[i] = CutToWidth(pCells[i], FWidths[i]);
      }
    }
    AppendAligned(FOutput.Buffer(), pCells, FWidths);
  }

  void WriteBlock() {
    if (FWidths.empty()) {
      FRows.insert(FRows.begin(), Header(FAnyFailed));
    }
    for (const auto& row : FRows) {
      FWidths.resize(std::max(FWidths.size(), row.size()), 0);
      for (std::size_t i = 0; i < row.size(); ++i) {
        FWidths[i] = std::max(FWidths[i], DisplayWidth(row[i]));
      }
    }
    for (const auto& row : FRows) {
      AppendAligned(FOutput.Buffer(), row, FWidths);
    }
    FRows.clear();
  }

  std::vector<TOrbistoField> FFields;
  TOutput& FOutput;
  const TOrbistoKeyMask& FMask;
  TExtraColumn FExtra;
  std::vector<std::vector<std::string>> FRows;
  std::vector<std::size_t> FWidths;  // set by the first block, or the header on a terminal
  std::vector<bool> FCut;
  bool FAnyFailed = false;
};

}  // namespace

TFormat FormatFromName(std::string_view pName) {
  std::string name(pName);  // in any letter case
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "table") {
    return TFormat::Table;
  }
  if (name == "ndjson") {
    return TFormat::NDJSON;
  }
  if (name == "json") {
    return TFormat::JSON;
  }
  if (name == "csv") {
    return TFormat::CSV;
  }
  if (name == "geojson") {
    return TFormat::GeoJSON;
  }
  throw std::invalid_argument("unknown format \"" + TerminalSafe(pName) +
                              "\"; the formats are table, ndjson, json, csv, geojson");
}

TOutput::TOutput(int pFd) : FFd(pFd), FTerminal(::isatty(pFd) == 1) {
  // Flushing starts at kBlock bytes, so the buffer can grow past that by the item that crosses the
  // line. The extra 4096 bytes take in an item of ordinary size without a new allocation.
  FBuffer.reserve(kBlock + 4096);
}

TOutput::~TOutput() {
  try {
    Flush();
  } catch (const EWriteError&) {
    // Said already, or past the point where it could be.
  }
}

void TOutput::EndOfItem() {
  const auto now = std::chrono::steady_clock::now();
  if (!FHolding) {
    FHolding = true;
    FHoldingSince = now;
  }
  if (FTerminal || FBuffer.size() >= kBlock || now - FHoldingSince >= kLongestHold) {
    Flush();
  }
}

void TOutput::Flush() {
  if (FError != 0) {
    throw EWriteError(FError);
  }
  FHolding = false;
  if (FBuffer.empty()) {
    return;
  }
  if (FTerminal && FBeforeWrite) {
    FBeforeWrite();
  }
  int error = 0;
  const std::size_t written = WriteAll(FFd, FBuffer, error);
  if (error != 0) {
    FError = error;
    TakeBackCutLine(FFd, std::string_view(FBuffer).substr(0, written));
    FBuffer.clear();
    throw EWriteError(FError);
  }
  FBuffer.clear();
}

EWriteError::EWriteError(int pError)
    : std::runtime_error(std::string("cannot write the output: ") + std::strerror(pError)) {}

namespace {

// The hint for a failure of a service that needs a key when none is set, by service ID. The
// settings stay as they are for the whole run, so they are read once.
std::string MissingKeyHint(const std::string& pProvider) {
  static const std::vector<std::pair<std::string, std::string>> kHints = [] {
    std::vector<std::pair<std::string, std::string>> hints;
    for (const TOrbistoService& service : OrbistoServices()) {
      if (service.NeedsKey() && ReadServiceSettings(service).Key.empty()) {
        hints.emplace_back(std::string(service.ID),
                           " (no key is set: set " + std::string(service.KeySetting) + ")");
      }
    }
    return hints;
  }();
  for (const auto& [id, hint] : kHints) {
    if (id == pProvider) {
      return hint;
    }
  }
  return {};
}

}  // namespace

TErrorView ViewError(const TOrbistoBatchResult& pResult, const TOrbistoKeyMask& pMask) {
  TErrorView view;
  if (!pResult.Error) {
    view.Kind = ExceptionKindText(orbEXCEPTION_UNKNOWN);
    view.Message = "no result";
    view.Cause = TransportCauseText(TOrbistoTransportCause::None);
    return view;
  }
  const EOrbistoRequestException& error = *pResult.Error;
  view.Kind = ExceptionKindText(error.Kind());
  view.Provider = error.Provider();
  view.Message = error.what();
  view.StatusCode = error.StatusCode();
  view.Cause = TransportCauseText(error.Cause());
  view.URL = error.URL();
  pMask.Apply(view.Message);
  pMask.Apply(view.URL);
  // Only where the service answered, and refused: an address refused before any service was
  // asked has no attempt.
  if (error.Kind() != orbEXCEPTION_HTTP && !pResult.Attempts.empty()) {
    view.Message += MissingKeyHint(view.Provider);
  }
  return view;
}

TFailureReason FailureReason(const TOrbistoBatchResult& pResult) {
  if (OrbistoSpecialPurpose(pResult.Address)) {
    return TFailureReason::Special;
  }
  switch (pResult.Error ? pResult.Error->Kind() : orbEXCEPTION_UNKNOWN) {
    case orbEXCEPTION_API:
      // Refused before any service was asked: the text is no address.
      return pResult.Attempts.empty() ? TFailureReason::NotAnAddress : TFailureReason::Refused;
    case orbEXCEPTION_NO_CONTENT:
      return TFailureReason::NotFound;
    case orbEXCEPTION_HTTP:
      return TFailureReason::Unreachable;
    case orbEXCEPTION_JSON_INVALID:
      return TFailureReason::BadAnswer;
    default:
      return TFailureReason::Other;
  }
}

std::string_view FailureReasonText(TFailureReason pReason) {
  static constexpr std::string_view kTexts[kFailureReasons] = {"special range, never located",
                                                               "not an address",
                                                               "no location known",
                                                               "refused by the service",
                                                               "no answer (network)",
                                                               "answer not understood",
                                                               "other failure"};
  return kTexts[static_cast<std::size_t>(pReason)];
}

std::string ErrorJSON(const TErrorView& pError, bool pASCII) {
  std::string out = "{\"kind\":" + JSONString(pError.Kind, pASCII);
  out += ",\"provider\":" + JSONString(pError.Provider, pASCII);
  out += ",\"message\":" + JSONString(pError.Message, pASCII);
  out += ",\"status_code\":" + std::to_string(pError.StatusCode);
  out += ",\"cause\":" + JSONString(pError.Cause, pASCII);
  out += ",\"url\":" + JSONString(pError.URL, pASCII) + "}";
  return out;
}

std::unique_ptr<TResultWriter> MakeWriter(TFormat pFormat, std::vector<TOrbistoField> pFields,
                                          TOutput& pOutput, const TOrbistoKeyMask& pMask,
                                          unsigned pThreads, TExtraColumn pExtra,
                                          TTextOptions pText) {
  switch (pFormat) {
    case TFormat::Table:
      return std::make_unique<TTableWriter>(std::move(pFields), pOutput, pMask, std::move(pExtra));
    case TFormat::JSON:
      return std::make_unique<TJSONWriter>(std::move(pFields), pOutput, pMask, std::move(pExtra),
                                           pText.ASCII);
    case TFormat::GeoJSON:
      return MakeGeoJSONWriter(pOutput, pMask, std::move(pExtra));
    case TFormat::NDJSON: {
      const bool all = pFields.empty();
      auto line = [fields = std::move(pFields), all, &pMask, extra = std::move(pExtra),
                   ascii = pText.ASCII, terminal = pOutput.Terminal()](
                      const TOrbistoBatchResult& pResult, std::string& pOut) {
        if (terminal) {
          std::string object;
          AppendObject(object, pResult, fields, all, pMask, extra, ascii);
          EscapeSteeringInJSON(object);
          pOut += object;
        } else {
          AppendObject(pOut, pResult, fields, all, pMask, extra, ascii);
        }
        pOut += '\n';
      };
      return std::make_unique<TLineWriter>(std::move(line), "", pOutput, pThreads);
    }
    case TFormat::CSV: {
      std::vector<TOrbistoField> fields = pFields.empty() ? AllFields() : std::move(pFields);
      const std::string header = pText.NoHeader ? std::string() : CSVHeader(fields, pExtra);
      auto line = [fields = std::move(fields), &pMask, extra = std::move(pExtra),
                   terminal = pOutput.Terminal()](const TOrbistoBatchResult& pResult,
                                                  std::string& pOut) {
        AppendCSVLine(pOut, pResult, fields, pMask, extra, terminal);
      };
      return std::make_unique<TLineWriter>(std::move(line), header, pOutput, pThreads);
    }
  }
  return nullptr;
}

}  // namespace orbisto::cli
