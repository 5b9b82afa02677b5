/*
 * Looks up an address through IPInfo's JSON web service. The request puts the address in the path
 * and the token in a header, then hands over to the base class; the response reads a flat
 * document.
 */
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
  const TURI uri(FBaseURL + "/" + EncodePathSegment(FIP));
  // Assigns the whole list, so a repeated run replaces the header and does not add a second one.
  // It must precede the base call.
  FRequestHeaders = {{"Authorization", "Bearer " + FAPIKey}};
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPInfo::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPInfo>(pResponse);
}

void TOrbistoResponseIPInfo::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  std::string location;
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "city", FCity);
  TryReadText(root, "region", FState);
  TryReadText(root, "country", FCountryCode);
  TryReadText(root, "loc", location);
  TryReadText(root, "org", FISP);
  TryReadText(root, "postal", FZipCode);
  TryReadText(root, "timezone", FTimeZoneName);

  // "loc" holds both coordinates as one text, such as "37.38,-122.08", so it cannot be read with
  // TryReadNumber like separate keys.
  ReadCoordinates(location);
}

}  // namespace orbisto
