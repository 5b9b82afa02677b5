#include "lookup/core/providers/geolocationapi.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderGeolocationAPI::GetRequest() {
  return NewRequest<TOrbistoRequestGeolocationAPI>();
}

void TOrbistoRequestGeolocationAPI::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/geolocate/" + EncodePathSegment(FIP)).ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestGeolocationAPI::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseGeolocationAPI>(pResponse);
}

void TOrbistoResponseGeolocationAPI::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "alpha2", FCountryCode);
  TryReadText(root, "alpha3", FCountryCode3);
  const TJSONValue* geo = root->AsObject().GetValue("geo");
  TryReadNumber(geo, "latitude", FLatitude);
  TryReadNumber(geo, "longitude", FLongitude);
}

}  // namespace orbisto
