/*
 * Looks up an address with the IPLabstack web service: the provider creates the request, the
 * request sets the URL and the authorization header, and the response maps the JSON answer to the
 * inherited fields.
 */
#include "lookup/providers/iplabstack.h"

namespace orbisto {

TOrbistoProviderIPLabstack::TOrbistoProviderIPLabstack(const std::shared_ptr<IOrbisto>& pParent,
                                                       const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::IPLabstack);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPLabstack::GetRequest() {
  return NewRequest<TOrbistoRequestIPLabstack>();
}

void TOrbistoRequestIPLabstack::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  const TURI uri(provider->GetURL() + "/api/v1/" + EncodePathSegment(FIP));
  FHttpRequest->URL = uri.ToString();
  // The key travels in a header, not in the URL. Assigning the whole list replaces earlier
  // headers, so a repeated run does not send the key twice.
  FRequestHeaders = {{"Authorization", "Bearer " + provider->GetAPIKey()}};
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPLabstack::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPLabstack>(pResponse);
}

void TOrbistoResponseIPLabstack::Parse() {
  const auto root = ParseJSONObject();
  // With no JSON object nothing is mapped and the fields stay as they were.
  if (!root) {
    return;
  }
  TryReadText(root.get(), "hostname", FHostName);
  TryReadText(root.get(), "country_code", FCountryCode);
  TryReadText(root.get(), "country", FCountryName);
  TryReadText(root.get(), "region", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "postal", FZipCode);
  TryReadNumber(root.get(), "latitude", FLatitude);
  TryReadNumber(root.get(), "longitude", FLongitude);
  const TJSONObject& object = root->AsObject();
  // The name inside "organization" serves as the ISP.
  TryReadText(object.GetValue("organization"), "name", FISP);
  const TJSONValue* timeZone = object.GetValue("time_zone");
  TryReadText(timeZone, "name", FTimeZoneName);
  TryReadText(timeZone, "offset", FTimeZoneOffset);
}

}  // namespace orbisto
