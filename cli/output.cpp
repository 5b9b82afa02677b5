#include "cli/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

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
    AppendObject(FOutput.Buffer(), pResult, FFields, FAll, FMask, FExtra, FASCII);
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

void AppendCSVRow(std::string& pOut, const std::vector<std::string>& pCells) {
  for (std::size_t i = 0; i < pCells.size(); ++i) {
    if (i > 0) {
      pOut += ',';
    }
    AppendCSVField(pOut, pCells[i]);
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
                   const TExtraColumn& pExtra) {
  if (pResult.Succeeded()) {
    std::vector<std::string> cells = SuccessCells(pResult, pFields, pMask, pExtra);
    cells.resize(cells.size() + std::size(kErrorColumns));
    AppendCSVRow(pOut, cells);
    return;
  }
  const TErrorView error = ViewError(pResult, pMask);
  std::vector<std::string> cells = FailureCells(pResult, error, pFields, pExtra);
  cells.insert(cells.end(), {error.Kind, error.Provider, error.Message,
                             std::to_string(error.StatusCode), error.Cause, error.URL});
  AppendCSVRow(pOut, cells);
}

// ndjson and csv: one line per result, formatted on the pool's threads when it has any.
class TLineWriter : public TResultWriter {
 public:
  TLineWriter(TLineFormatter pFormatter, const std::string& pHeader, TOutput& pOutput,
              unsigned pThreads)
      : FFormatter(std::move(pFormatter)), FOutput(pOutput) {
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
  std::unique_ptr<TFormatPool> FPool;
};

// Aligned columns need every row first; the table is for people, ndjson for volume.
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
      cells.push_back(error.Kind + " " + error.Provider + ": " + error.Message);
      FAnyFailed = true;
    }
    FRows.push_back(std::move(cells));
  }

  void Finish() override {
    std::vector<std::string> header;
    for (const TOrbistoField field : FFields) {
      header.emplace_back(OrbistoFieldInfo(field).Key);
    }
    if (!FExtra.Name.empty()) {
      header.push_back(FExtra.Name);
    }
    if (FAnyFailed) {
      header.emplace_back("error");
    }
    FRows.insert(FRows.begin(), std::move(header));
    FOutput.Buffer() += AlignedRows(std::move(FRows));
    FRows.clear();
    FOutput.Flush();
  }

 private:
  std::vector<TOrbistoField> FFields;
  TOutput& FOutput;
  const TOrbistoKeyMask& FMask;
  TExtraColumn FExtra;
  std::vector<std::vector<std::string>> FRows;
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
                   ascii = pText.ASCII](const TOrbistoBatchResult& pResult, std::string& pOut) {
        AppendObject(pOut, pResult, fields, all, pMask, extra, ascii);
        pOut += '\n';
      };
      return std::make_unique<TLineWriter>(std::move(line), "", pOutput, pThreads);
    }
    case TFormat::CSV: {
      std::vector<TOrbistoField> fields = pFields.empty() ? AllFields() : std::move(pFields);
      const std::string header = pText.NoHeader ? std::string() : CSVHeader(fields, pExtra);
      auto line = [fields = std::move(fields), &pMask, extra = std::move(pExtra)](
                      const TOrbistoBatchResult& pResult, std::string& pOut) {
        AppendCSVLine(pOut, pResult, fields, pMask, extra);
      };
      return std::make_unique<TLineWriter>(std::move(line), header, pOutput, pThreads);
    }
  }
  return nullptr;
}

}  // namespace orbisto::cli
