// The facade where a lookup starts:
//   TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(kind)->GetRequest()->Execute()->ToJSON()
#pragma once

#include <memory>
#include <string>

#include <orbisto/export.h>
#include <orbisto/interfaces.h>

namespace orbisto {

class ORBISTO_API TOrbisto : public IOrbisto, public std::enable_shared_from_this<TOrbisto> {
 public:
  static std::shared_ptr<IOrbisto> New();

  // Stored exactly as passed; trimming is the caller's business.
  std::shared_ptr<IOrbisto> SetIP(const std::string& pIP) override;
  // A new provider for the address current at this call.
  std::shared_ptr<IOrbistoProvider> SelectProvider(TOrbistoProviderKind pKind) override;

 private:
  std::string FIP;
};

}  // namespace orbisto
