// IP2Location: a fixed "v2/" path, six query parameters, and errors reported in a 200 answer.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIP2Location : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIP2Location(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

// Extends the base exchange on both sides: the URL is set before it, and the body is checked for a
// reported error after it.
class TOrbistoRequestIP2Location : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestIP2Location(const std::shared_ptr<IOrbistoProvider>& pParent,
                             const std::string& pIP);

 protected:
  // Raises EOrbistoException when the answer carries an error text, so such an answer ends here as
  // a failed request and not as an empty record.
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIP2Location : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
