/*
 * Looks up an address through IPAPI's JSON web service. The request puts the address in the path
 * and the key and options in the query, runs the base exchange and then checks the answer for a
 * reported failure. The response copies the JSON keys into the common location fields and sets no
 * time zone.
 */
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
  // The address is part of the path here and not a query parameter, so it goes through the path
  // encoding before it is joined to the URL.
  TURI uri(FBaseURL + "/api/" + EncodePathSegment(FIP));
  uri.AddParameter("access_key", FAPIKey);
  uri.AddParameter("language", FResponseLanguage);
  uri.AddParameter("output", "json");
  // Asks for the host name that Parse reads into FHostName.
  uri.AddParameter("hostname", "1");
  FHttpRequest->URL = uri.ToString();
  // Has to come before the flag check, which looks at the answer this call obtains.
  TOrbistoRequestCustom::InternalExecute(pResponse);
  // A bad key or a spent quota still comes with status 200.
  CheckSuccessFlag("error");
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPAPI::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPAPI>(pResponse);
}

void TOrbistoResponseIPAPI::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "country_code", FCountryCode);
  // The flag sits one level down in "location", unlike the other keys, which are read from the
  // root.
  TryReadText(root->AsObject().GetValue("location"), "country_flag", FCountryFlag);
  TryReadText(root, "country_name", FCountryName);
  TryReadText(root, "region_name", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "zip", FZipCode);
  TryReadText(root, "isp", FISP);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
}

}  // namespace orbisto
