#include "lookup/providers/ipinfo.h"

namespace orbisto {

TOrbistoProviderIPInfo::TOrbistoProviderIPInfo(const std::shared_ptr<IOrbisto>& pParent,
                                               const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::IPInfo);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPInfo::GetRequest() {
  return NewRequest<TOrbistoRequestIPInfo>();
}

void TOrbistoRequestIPInfo::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  const TURI uri(provider->GetURL() + "/" + EncodePathSegment(FIP));
  FRequestHeaders = {{"Authorization", "Bearer " + provider->GetAPIKey()}};
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPInfo::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPInfo>(pResponse);
}

void TOrbistoResponseIPInfo::Parse() {
  const auto root = ParseJSONObject();
  if (!root) {
    return;
  }
  std::string location;
  TryReadText(root.get(), "hostname", FHostName);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "region", FState);
  TryReadText(root.get(), "country", FCountryCode);
  TryReadText(root.get(), "loc", location);
  TryReadText(root.get(), "org", FISP);
  TryReadText(root.get(), "postal", FZipCode);
  TryReadText(root.get(), "timezone", FTimeZoneName);

  ReadCoordinates(location);
}

}  // namespace orbisto
