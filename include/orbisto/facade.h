// The facade where a lookup starts:
//   TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(kind)->GetRequest()->Execute()->ToJSON()
#pragma once

#include <memory>
#include <string>

#include <orbisto/export.h>
#include <orbisto/interfaces.h>
#include <orbisto/settings.h>

namespace orbisto {

class ORBISTO_API TOrbisto : public IOrbisto, public std::enable_shared_from_this<TOrbisto> {
 public:
  static std::shared_ptr<IOrbisto> New();
  // A facade whose providers take what pSettings gives (base URLs, keys, the language, the
  // offline database) before the environment; nullptr is New().
  static std::shared_ptr<IOrbisto> New(std::shared_ptr<const TOrbistoSettings> pSettings);

  // Stored exactly as passed; trimming is the caller's business.
  std::shared_ptr<IOrbisto> SetIP(const std::string& pIP) override;
  // A new provider for the address current at this call.
  std::shared_ptr<IOrbistoProvider> SelectProvider(TOrbistoProviderKind pKind) override;
  const TOrbistoSettings* Settings() const noexcept override { return FSettings.get(); }

 private:
  std::string FIP;
  std::shared_ptr<const TOrbistoSettings> FSettings;
};

}  // namespace orbisto
