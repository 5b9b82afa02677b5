// What the connection cache holds, which the client runs its transfers in.
#pragma once

#include "lookup/platform/http.h"
#include "lookup/platform/http_handles.h"

namespace orbisto {

// libcurl keeps idle connections in the multi handle that ran their transfers.
struct TNetConnectionCache::TImpl {
  TMultiHandle Multi;
};

}  // namespace orbisto
