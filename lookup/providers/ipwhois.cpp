/*
 * Looks up an address through IPWhois's JSON web service without a key. The request puts the
 * address in the path and the language in the query, runs the base exchange and then checks the
 * body for a reported failure. The response reads all its fields from top-level keys.
 */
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
  // The default here is "pt-BR", where the other services with a language parameter in this
  // directory start with "en". Names are therefore asked for in Portuguese unless the field is
  // changed before the call.
  FResponseLanguage = "pt-BR";
}

void TOrbistoRequestIPWhois::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  TURI uri(FBaseURL + "/json/" + EncodePathSegment(FIP));
  uri.AddParameter("lang", FResponseLanguage);
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
  // Failures such as an invalid address or a spent quota still come with status 200.
  CheckSuccessFlag("message");
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPWhois::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPWhois>(pResponse);
}

void TOrbistoResponseIPWhois::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "country_code", FCountryCode);
  TryReadText(root, "country", FCountryName);
  TryReadText(root, "country_flag", FCountryFlag);
  TryReadText(root, "region", FState);
  TryReadText(root, "city", FCity);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  TryReadText(root, "isp", FISP);
  // Name and offset have separate keys: "timezone" gives the name and "timezone_gmt" the offset.
  TryReadText(root, "timezone", FTimeZoneName);
  TryReadText(root, "timezone_gmt", FTimeZoneOffset);
}

}  // namespace orbisto
