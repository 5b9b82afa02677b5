/*
 * Formats batch results as a table, ndjson, json or csv and writes them through one shared buffer.
 * MakeWriter picks the writer; the caller then calls Write for each result and Finish once at the
 * end. Most formats append to the buffer as results come, and EndOfItem decides when it is
 * flushed, while the table keeps its rows until Finish. Records, error messages and error URLs
 * pass through the key mask on the way. The writers hold references to the output and the mask, so
 * both must outlive them.
 */
#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "cli/format_pool.h"
#include "cli/record.h"

namespace orbisto::cli {

namespace {

constexpr std::size_t kBlock = 1 << 20;

void WriteAll(int pFd, std::string_view pBytes) {
  // One write may take only part of the bytes: if 600 of 1000 are taken, the next turn sends the
  // other 400. A signal that arrives before anything is written just leads to another try.
  while (!pBytes.empty()) {
    const ssize_t written = ::write(pFd, pBytes.data(), pBytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a closed pipe or a full disk: nothing more can be shown
    }
    pBytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Positions in kRecordKeys, in the order of the columns. Reordering those keys would change what
// the table shows by default.
const std::vector<std::size_t> kTableDefault = {0, 1, 4, 8, 9, 11, 12, 13, 15};

// The object of one result: the record's own text, the chosen fields, or the error.
void AppendObject(std::string& pOut, const TOrbistoBatchResult& pResult,
                  const std::vector<std::size_t>& pFields, bool pAllFields, const TKeyMask& pMask) {
  // A failure has the same shape whatever fields were chosen, so a reader can tell it by its
  // "error" key.
  if (!pResult.Succeeded()) {
    pOut += "{\"ip\":";
    pOut += JSONString(pResult.Address);
    pOut += ",\"error\":";
    pOut += ErrorJSON(ViewError(pResult, pMask));
    pOut += '}';
    return;
  }
  std::string json = pResult.Record->ToJSON();
  // The mask works on the record's JSON text before any field is taken out of it, so chosen fields
  // are masked as well as whole records.
  if (!pMask.Empty()) {
    pMask.ApplyToRecord(json);
  }
  if (pAllFields) {
    pOut += json;
    return;
  }
  const TRecordFields fields = ReadRecordFields(json);
  // The first field is preceded by the opening brace and later ones by a comma. With no fields the
  // loop would write no brace at all, hence the "{}" at the end.
  char separator = '{';
  for (const std::size_t field : pFields) {
    pOut += separator;
    separator = ',';
    pOut += '"';
    pOut += kRecordKeys[field];
    pOut += "\":";
    // The text of a number is copied without quotes and without conversion, so no digits are lost
    // here.
    if (fields.Number[field]) {
      pOut += fields.Text[field];
    } else {
      pOut += JSONString(fields.Text[field]);
    }
  }
  pOut += pFields.empty() ? "{}" : "}";
}

// One object for one address, an array otherwise: the first object waits for a second.
class TJSONWriter : public TResultWriter {
 public:
  // FAll looks at FFields, since pFields has been moved from by then. This needs FFields to be
  // declared before FAll.
  TJSONWriter(std::vector<std::size_t> pFields, TOutput& pOutput, const TKeyMask& pMask)
      : FFields(std::move(pFields)), FAll(FFields.empty()), FOutput(pOutput), FMask(pMask) {}

  void Write(TOrbistoBatchResult&& pResult) override {
    // The first object is set aside because only a second one shows that an array is needed. Two
    // results A and B come out as "[", "A," and "B" on lines of their own, and Finish adds the
    // "]"; A alone is printed without brackets.
    if (FCount == 0) {
      AppendObject(FFirst, pResult, FFields, FAll, FMask);
    } else {
      if (FCount == 1) {
        FOutput.Buffer() += "[\n";
        FOutput.Buffer() += FFirst;
      }
      FOutput.Buffer() += ",\n";
      AppendObject(FOutput.Buffer(), pResult, FFields, FAll, FMask);
      FOutput.EndOfItem();
    }
    ++FCount;
  }
  void Finish() override {
    // No results at all still give valid JSON, an empty array.
    if (FCount == 0) {
      FOutput.Buffer() += "[]\n";
    } else if (FCount == 1) {
      FOutput.Buffer() += FFirst + "\n";
    } else {
      FOutput.Buffer() += "\n]\n";
    }
    FOutput.Flush();
  }

 private:
  std::vector<std::size_t> FFields;
  bool FAll;
  TOutput& FOutput;
  const TKeyMask& FMask;
  std::string FFirst;
  std::size_t FCount = 0;
};

// The order here must match the cells that AppendCSVLine adds for a failure.
constexpr std::string_view kErrorColumns[] = {"error_kind",    "error_provider",
                                              "error_message", "error_status_code",
                                              "error_cause",   "error_url"};

// A failed address's cells: its address and service where those columns are, nothing else.
std::vector<std::string> FailureCells(const TOrbistoBatchResult& pResult, const TErrorView& pError,
                                      const std::vector<std::size_t>& pFields) {
  std::vector<std::string> cells;
  for (const std::size_t field : pFields) {
    cells.push_back(field == kFieldIP         ? pResult.Address
                    : field == kFieldProvider ? pError.Provider
                                              : std::string());
  }
  return cells;
}

std::vector<std::string> SuccessCells(const TOrbistoBatchResult& pResult,
                                      const std::vector<std::size_t>& pFields,
                                      const TKeyMask& pMask) {
  std::string json = pResult.Record->ToJSON();
  pMask.ApplyToRecord(json);
  TRecordFields fields = ReadRecordFields(json);
  std::vector<std::string> cells;
  for (const std::size_t field : pFields) {
    cells.push_back(std::move(fields.Text[field]));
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
  // CSV rows end in a carriage return and a line feed, as RFC 4180 describes.
  pOut += "\r\n";
}

std::string CSVHeader(const std::vector<std::size_t>& pFields) {
  std::vector<std::string> header;
  for (const std::size_t field : pFields) {
    header.emplace_back(kRecordKeys[field]);
  }
  header.insert(header.end(), std::begin(kErrorColumns), std::end(kErrorColumns));
  std::string out;
  AppendCSVRow(out, header);
  return out;
}

void AppendCSVLine(std::string& pOut, const TOrbistoBatchResult& pResult,
                   const std::vector<std::size_t>& pFields, const TKeyMask& pMask) {
  if (pResult.Succeeded()) {
    std::vector<std::string> cells = SuccessCells(pResult, pFields, pMask);
    // A success gets empty cells under the error columns, so all rows are as wide as the header: 3
    // chosen fields and 6 error columns make 9 cells.
    cells.resize(cells.size() + std::size(kErrorColumns));
    AppendCSVRow(pOut, cells);
    return;
  }
  const TErrorView error = ViewError(pResult, pMask);
  std::vector<std::string> cells = FailureCells(pResult, error, pFields);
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
  void Finish() override {
    if (FPool) {
      // The pool has to finish first, so that lines it still holds are part of the last flush.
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

// Aligned columns need every row first; the table is for people, ndjson for volume.
class TTableWriter : public TResultWriter {
 public:
  TTableWriter(std::vector<std::size_t> pFields, TOutput& pOutput, const TKeyMask& pMask)
      : FFields(pFields.empty() ? kTableDefault : std::move(pFields)),
        FOutput(pOutput),
        FMask(pMask) {}

  void Write(TOrbistoBatchResult&& pResult) override {
    std::vector<std::string> cells;
    if (pResult.Succeeded()) {
      cells = SuccessCells(pResult, FFields, FMask);
      // The extra cell belongs to the error column. It stays empty here so that successes and
      // failures have rows of equal length.
      cells.emplace_back();
    } else {
      const TErrorView error = ViewError(pResult, FMask);
      cells = FailureCells(pResult, error, FFields);
      cells.push_back(error.Kind + " " + error.Provider + ": " + error.Message);
      FAnyFailed = true;
    }
    FRows.push_back(std::move(cells));
  }

  void Finish() override {
    std::vector<std::string> header;
    for (const std::size_t field : FFields) {
      header.emplace_back(kRecordKeys[field]);
    }
    // Without a failure the last cell of each row is empty, and the column gets no heading.
    if (FAnyFailed) {
      header.emplace_back("error");
    }
    FRows.insert(FRows.begin(), std::move(header));
    FOutput.Buffer() += AlignedRows(std::move(FRows));
    // AlignedRows was given the rows by move; clearing brings the vector back to a known empty
    // state.
    FRows.clear();
    FOutput.Flush();
  }

 private:
  std::vector<std::size_t> FFields;
  TOutput& FOutput;
  const TKeyMask& FMask;
  std::vector<std::vector<std::string>> FRows;
  bool FAnyFailed = false;
};

}  // namespace

// Names must match exactly, so "JSON" is refused. The exception is turned into a usage error by
// ChosenFormat.
TFormat FormatFromName(std::string_view pName) {
  if (pName == "table") {
    return TFormat::Table;
  }
  if (pName == "ndjson") {
    return TFormat::NDJSON;
  }
  if (pName == "json") {
    return TFormat::JSON;
  }
  if (pName == "csv") {
    return TFormat::CSV;
  }
  throw std::invalid_argument("unknown format \"" + TerminalSafe(pName) +
                              "\"; the formats are table, ndjson, json, csv");
}

TOutput::TOutput(int pFd) : FFd(pFd), FTerminal(::isatty(pFd) == 1) {
  // Flushing starts at kBlock bytes, so the buffer can grow past that by the item that crosses the
  // line. The extra 4096 bytes take in an item of ordinary size without a new allocation.
  FBuffer.reserve(kBlock + 4096);
}

TOutput::~TOutput() {
  Flush();
}

void TOutput::EndOfItem() {
  // A terminal shows each item at once; a file or pipe gets blocks of about a megabyte, which
  // saves system calls.
  if (FTerminal || FBuffer.size() >= kBlock) {
    Flush();
  }
}

void TOutput::Flush() {
  if (FBuffer.empty()) {
    return;
  }
  // The hook is for something else drawn on the same terminal, such as a progress line, and runs
  // just before the bytes go out. Output sent elsewhere does not disturb the screen, so the hook
  // is left out.
  if (FTerminal && FBeforeWrite) {
    FBeforeWrite();
  }
  WriteAll(FFd, FBuffer);
  FBuffer.clear();
}

TErrorView ViewError(const TOrbistoBatchResult& pResult, const TKeyMask& pMask) {
  TErrorView view;
  // A result can fail without carrying an exception. The view then says "no result" under the
  // unknown kind, and the provider and URL keep their initial values.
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
  // A request's URL can contain the key, and a message can quote that URL, so both are masked
  // before any writer sees them.
  pMask.Apply(view.Message);
  pMask.Apply(view.URL);
  return view;
}

// The object is put together by hand with its keys in a fixed order. Texts go through JSONString
// for quoting and escaping, while the status code stays a bare number.
std::string ErrorJSON(const TErrorView& pError) {
  std::string out = "{\"kind\":" + JSONString(pError.Kind);
  out += ",\"provider\":" + JSONString(pError.Provider);
  out += ",\"message\":" + JSONString(pError.Message);
  out += ",\"status_code\":" + std::to_string(pError.StatusCode);
  out += ",\"cause\":" + JSONString(pError.Cause);
  out += ",\"url\":" + JSONString(pError.URL) + "}";
  return out;
}

std::unique_ptr<TResultWriter> MakeWriter(TFormat pFormat, std::vector<std::size_t> pFields,
                                          TOutput& pOutput, const TKeyMask& pMask,
                                          unsigned pThreads) {
  switch (pFormat) {
    case TFormat::Table:
      return std::make_unique<TTableWriter>(std::move(pFields), pOutput, pMask);
    case TFormat::JSON:
      return std::make_unique<TJSONWriter>(std::move(pFields), pOutput, pMask);
    case TFormat::NDJSON: {
      // This has to be read before the move in the next statement, after which pFields would no
      // longer tell whether fields were chosen.
      const bool all = pFields.empty();
      // The lambda owns its fields but only refers to the mask. It may run on several pool threads
      // at once, so it changes nothing except the string it is given.
      auto line = [fields = std::move(pFields), all, &pMask](const TOrbistoBatchResult& pResult,
                                                             std::string& pOut) {
        AppendObject(pOut, pResult, fields, all, pMask);
        pOut += '\n';
      };
      return std::make_unique<TLineWriter>(std::move(line), "", pOutput, pThreads);
    }
    case TFormat::CSV: {
      // A csv file needs its columns fixed before the first result, so an empty choice is spelled
      // out as all fields.
      std::vector<std::size_t> fields = pFields.empty() ? AllFields() : std::move(pFields);
      // The header is built first because the lambda below takes the fields over.
      const std::string header = CSVHeader(fields);
      auto line = [fields = std::move(fields), &pMask](const TOrbistoBatchResult& pResult,
                                                       std::string& pOut) {
        AppendCSVLine(pOut, pResult, fields, pMask);
      };
      return std::make_unique<TLineWriter>(std::move(line), header, pOutput, pThreads);
    }
  }
  return nullptr;
}

}  // namespace orbisto::cli
