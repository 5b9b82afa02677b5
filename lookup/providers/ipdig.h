// IPDig: keyless; a 200 answer that is not JSON gives a record without location data.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPDig : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPDig(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

// Has its own constructor, unlike requests that inherit theirs, because it switches off the base
// class's JSON check for this service.
class TOrbistoRequestIPDig : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestIPDig(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP);

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

// Parse may find no document even after a 200 answer, so its null check is part of normal
// operation here.
class TOrbistoResponseIPDig : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
