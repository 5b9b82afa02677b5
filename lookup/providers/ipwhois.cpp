#include "lookup/providers/ipwhois.h"

namespace orbisto {

TOrbistoProviderIPWhois::TOrbistoProviderIPWhois(const std::shared_ptr<IOrbisto>& pParent,
                                                 const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  // The free plan only answers plain HTTP; ORBISTO_IPWHOIS_URL can name an HTTPS endpoint.
  Configure(TOrbistoProviderKind::IPWhois);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPWhois::GetRequest() {
  return NewRequest<TOrbistoRequestIPWhois>();
}

TOrbistoRequestIPWhois::TOrbistoRequestIPWhois(const std::shared_ptr<IOrbistoProvider>& pParent,
                                               const std::string& pIP)
    : TOrbistoRequestCustom(pParent, pIP) {
  FResponseLanguage = "pt-BR";
}

void TOrbistoRequestIPWhois::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  TURI uri(provider->GetURL() + "/json/" + EncodePathSegment(FIP));
  uri.AddParameter("lang", FResponseLanguage);
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
  // Failures such as an invalid address or a spent quota still come with status 200.
  CheckSuccessFlag(*pResponse, "message");
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPWhois::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPWhois>(pResponse);
}

void TOrbistoResponseIPWhois::Parse() {
  const auto root = ParseJSONObject();
  if (!root) {
    return;
  }
  TryReadText(root.get(), "country_code", FCountryCode);
  TryReadText(root.get(), "country", FCountryName);
  TryReadText(root.get(), "country_flag", FCountryFlag);
  TryReadText(root.get(), "region", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadNumber(root.get(), "latitude", FLatitude);
  TryReadNumber(root.get(), "longitude", FLongitude);
  TryReadText(root.get(), "isp", FISP);
  TryReadText(root.get(), "timezone", FTimeZoneName);
  TryReadText(root.get(), "timezone_gmt", FTimeZoneOffset);
}

}  // namespace orbisto
