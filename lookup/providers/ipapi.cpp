#include "lookup/providers/ipapi.h"

namespace orbisto {

TOrbistoProviderIPAPI::TOrbistoProviderIPAPI(const std::shared_ptr<IOrbisto>& pParent,
                                             const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  // The free plan only answers plain HTTP; ORBISTO_IPAPI_URL can name an HTTPS endpoint.
  Configure(TOrbistoProviderKind::IPApi);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPAPI::GetRequest() {
  return NewRequest<TOrbistoRequestIPAPI>();
}

TOrbistoRequestIPAPI::TOrbistoRequestIPAPI(const std::shared_ptr<IOrbistoProvider>& pParent,
                                           const std::string& pIP)
    : TOrbistoRequestCustom(pParent, pIP) {
  FResponseLanguage = "en";
}

void TOrbistoRequestIPAPI::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  TURI uri(provider->GetURL() + "/api/" + EncodePathSegment(FIP));
  uri.AddParameter("access_key", provider->GetAPIKey());
  uri.AddParameter("language", FResponseLanguage);
  uri.AddParameter("output", "json");
  uri.AddParameter("hostname", "1");
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
  // A bad key or a spent quota still comes with status 200.
  CheckSuccessFlag(*pResponse, "error");
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPAPI::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPAPI>(pResponse);
}

void TOrbistoResponseIPAPI::Parse() {
  const auto root = ParseJSONObject();
  if (!root) {
    return;
  }
  TryReadText(root.get(), "hostname", FHostName);
  TryReadText(root.get(), "country_code", FCountryCode);
  TryReadText(root->AsObject().GetValue("location"), "country_flag", FCountryFlag);
  TryReadText(root.get(), "country_name", FCountryName);
  TryReadText(root.get(), "region_name", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "zip", FZipCode);
  TryReadText(root.get(), "isp", FISP);
  TryReadNumber(root.get(), "latitude", FLatitude);
  TryReadNumber(root.get(), "longitude", FLongitude);
}

}  // namespace orbisto
