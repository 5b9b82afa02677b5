// The local database: an MMDB file (DB-IP's flat layout or MaxMind's nested one) read with
// libmaxminddb. No network and no key; failures carry the database's path as their URL.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lookup/core.h"
#include "lookup/platform/ip_address.h"
#include "lookup/platform/mmdb_file.h"

namespace orbisto {

// Where the data comes from, read from the settings when the provider is made.
struct TMMDBSettings {
  std::string IPv4File;   // serves IPv4 addresses
  std::string IPv6File;   // serves IPv6 addresses; the same file when ORBISTO_MMDB_FILE is set
  std::string ASNFile;    // empty: no ASN database
  bool Installed = true;  // the files are the installed default data, not a setting's
};

// ORBISTO_MMDB_FILE and ORBISTO_MMDB_ASN_FILE, or the data scripts/install-data installs
// under ${XDG_DATA_HOME:-$HOME/.local/share}/orbisto/. Read at every call; the result is
// shared while the variables keep their values, so a lookup builds no paths of its own.
std::shared_ptr<const TMMDBSettings> ReadMMDBSettings();

class TOrbistoProviderMMDB : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderMMDB(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
  // The file that serves the address's family stands where a web service has its URL.
  std::string GetURL() const override;
  // Keys never apply to a local file.
  std::shared_ptr<IOrbistoProvider> SetAPIKey(const std::string& pAPIKey) override;

 private:
  std::shared_ptr<const TMMDBSettings> FSettings;
  bool FIPv6 = false;
};

// What a lookup found, for the response to map.
struct TMMDBAnswer {
  MMDB_entry_s City{};
  std::string ISP;  // already in its final form, from the ASN file
  std::string Language;
  std::chrono::system_clock::time_point Moment;
};

class TOrbistoRequestMMDB : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestMMDB(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP,
                      std::shared_ptr<const TMMDBSettings> pSettings);

  // Checks the address, finds it in the database and maps its record; never sends anything.
  std::shared_ptr<IOrbistoResponse> Execute() override;

 protected:
  // Never called: there is no HTTP answer to map.
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;

 private:
  std::shared_ptr<IOrbistoResponse> Lookup();
  std::string ReadISP(const TIPAddress& pAddress);
  EOrbistoRequestException Failure(TOrbistoExceptionKind pKind, const std::string& pPath,
                                   const std::string& pMessage) const;
  std::string FileFailure(bool pASN, const std::string& pPath, const std::string& pReason) const;

  std::shared_ptr<const TMMDBSettings> FSettings;
};

class TOrbistoResponseMMDB : public TOrbistoResponseCustom {
 public:
  TOrbistoResponseMMDB(const TMMDBAnswer& pAnswer, std::string pIP, std::string pProvider);

  // Constructs and maps; raises EMMDBFileError when the record's data is corrupt.
  static std::shared_ptr<IOrbistoResponse> Create(const TMMDBAnswer& pAnswer, std::string pIP,
                                                  std::string pProvider);

 protected:
  void Parse() override;

 private:
  void ParseFlat(MMDB_entry_s& pEntry, const MMDB_entry_data_s& pProbe);
  void ParseNested(MMDB_entry_s& pEntry);
  void FillDerived();

  const TMMDBAnswer* FAnswer;  // only while Create runs
};

}  // namespace orbisto
