// The offline service's records for a block of addresses at once, with no facade, provider or
// request per address: the batch engine's offline stage. The trees of several addresses are
// walked in step, as the column lookup walks them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <orbisto/interfaces.h>

#include "lookup/offline/mmdb.h"

namespace orbisto {

struct TMMDBRecordJob {
  std::string_view Text;                // the caller's text: the record's ip
  const TIPAddress* Address = nullptr;  // Text's, parsed already; null: parsed here
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
};

// Each job's record, or the failure the offline service's request raises for its text (the
// same kind, URL and message). pLanguage as SetResponseLanguage takes it; empty: English.
void LookUpMMDBRecords(const TMMDBSettings& pSettings, const std::string& pLanguage,
                       std::span<TMMDBRecordJob> pJobs);

}  // namespace orbisto
