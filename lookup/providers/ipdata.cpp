/*
 * Looks up an address with the IPData web service: the provider creates the request, the request
 * builds the URL, and the response maps the JSON answer to the inherited fields.
 */
#include "lookup/providers/ipdata.h"

namespace orbisto {

TOrbistoProviderIPData::TOrbistoProviderIPData(const std::shared_ptr<IOrbisto>& pParent,
                                               const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::IPData);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPData::GetRequest() {
  return NewRequest<TOrbistoRequestIPData>();
}

void TOrbistoRequestIPData::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  // The address is part of the path here, so it is encoded by hand, while the key goes through
  // AddParameter.
  TURI uri(provider->GetURL() + "/" + EncodePathSegment(FIP));
  uri.AddParameter("api-key", provider->GetAPIKey());
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPData::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPData>(pResponse);
}

void TOrbistoResponseIPData::Parse() {
  const auto root = ParseJSONObject();
  // Leaves before any field is touched when the answer gives no JSON object.
  if (!root) {
    return;
  }
  TryReadText(root.get(), "country_code", FCountryCode);
  TryReadText(root.get(), "flag", FCountryFlag);
  TryReadText(root.get(), "country_name", FCountryName);
  TryReadText(root.get(), "region", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "postal", FZipCode);
  TryReadNumber(root.get(), "latitude", FLatitude);
  TryReadNumber(root.get(), "longitude", FLongitude);
  const TJSONObject& object = root->AsObject();
  // The provider's name sits one level down, in the "asn" object, unlike the flat fields above.
  TryReadText(object.GetValue("asn"), "name", FISP);
  const TJSONValue* timeZone = object.GetValue("time_zone");
  TryReadText(timeZone, "offset", FTimeZoneOffset);
  TryReadText(timeZone, "name", FTimeZoneName);
}

}  // namespace orbisto
