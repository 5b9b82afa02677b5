// IPTwist: a POST to the base URL with the address in a JSON body, the key in its own header.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPTwist : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPTwist(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPTwist : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPTwist : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
