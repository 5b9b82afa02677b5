/*
 * Looks up an address through IPStack's JSON web service. The request appends the encoded address
 * to the base URL, adds key and options as parameters, runs the base exchange and then checks the
 * answer for a reported failure. The response copies the keys into the common location fields and
 * sets no time zone.
 */
#include "lookup/providers/ipstack.h"

namespace orbisto {

TOrbistoProviderIPStack::TOrbistoProviderIPStack(const std::shared_ptr<IOrbisto>& pParent,
                                                 const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  // The free plan only answers plain HTTP; ORBISTO_IPSTACK_URL can name an HTTPS endpoint.
  Configure(TOrbistoProviderKind::IPStack);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPStack::GetRequest() {
  return NewRequest<TOrbistoRequestIPStack>();
}

TOrbistoRequestIPStack::TOrbistoRequestIPStack(const std::shared_ptr<IOrbistoProvider>& pParent,
                                               const std::string& pIP)
    : TOrbistoRequestCustom(pParent, pIP) {
  FResponseLanguage = "en";
}

void TOrbistoRequestIPStack::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  TURI uri(FBaseURL + "/" + EncodePathSegment(FIP));
  uri.AddParameter("access_key", FAPIKey);
  // Taken from the field and not fixed as "en", so a language chosen before the call reaches the
  // service.
  uri.AddParameter("language", FResponseLanguage);
  uri.AddParameter("output", "json");
  // Asks for the host name; Parse reads it from the "hostname" key of the answer.
  uri.AddParameter("hostname", "1");
  FHttpRequest->URL = uri.ToString();
  // The answer exists only after this call, so the flag check has to stay below it.
  TOrbistoRequestCustom::InternalExecute(pResponse);
  // A bad key or a spent quota still comes with status 200.
  CheckSuccessFlag("error");
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPStack::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPStack>(pResponse);
}

void TOrbistoResponseIPStack::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "country_code", FCountryCode);
  // The flag is nested in "location"; the null check above makes the AsObject call possible.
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
