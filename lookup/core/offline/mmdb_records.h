// The offline service's records for a block of addresses at once, with no facade, provider or
// request per address: the batch engine's offline stage. The trees of several addresses are
// walked in step, as the column lookup walks them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <orbisto/interfaces.h>

#include "lookup/core/offline/mmdb.h"

namespace orbisto {

struct TMMDBRecordJob {
  std::string_view Text;                // the caller's text: the record's ip
  const TIPAddress* Address = nullptr;  // Text's, parsed already; null: parsed here
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
};

// Records made side by side in a few shared blocks of memory rather than one allocation each:
// a batch's records are freed on other threads than the one that made them, and each such
// free contends for the lock of the maker's arena. A block goes once its last record does, so
// a record kept holds at most one block (16 KiB). One object serves one thread at a time.
class TMMDBRecordSlabs {
 public:
  TMMDBRecordSlabs() = default;
  ~TMMDBRecordSlabs();
  TMMDBRecordSlabs(const TMMDBRecordSlabs&) = delete;
  TMMDBRecordSlabs& operator=(const TMMDBRecordSlabs&) = delete;

  std::shared_ptr<IOrbistoResponse> Make(const TOrbistoRecordTexts& pTexts, TDateTime pDateTime,
                                         long double pLatitude, long double pLongitude,
                                         bool pHasPosition);

  struct TSlab;

 private:
  TSlab* FCurrent = nullptr;  // with this object's own hold on it
};

// Each job's record, or the failure the offline service's request raises for its text (the
// same kind, URL and message). pLanguage as SetResponseLanguage takes it; empty: English.
void LookUpMMDBRecords(const TMMDBSettings& pSettings, const std::string& pLanguage,
                       std::span<TMMDBRecordJob> pJobs);

}  // namespace orbisto
