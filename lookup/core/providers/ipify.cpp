#include "lookup/core/providers/ipify.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPIfy::GetRequest() {
  return NewRequest<TOrbistoRequestIPIfy>();
}

void TOrbistoRequestIPIfy::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/v1/").AddParameter("ipAddress", FIP).ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPIfy::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPIfy>(pResponse);
}

void TOrbistoResponseIPIfy::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  // Nearly everything sits in "location"; missing or not an object, it reads nothing.
  const TJSONValue* location = root->AsObject().GetValue("location");
  TryReadText(location, "country", FCountryCode);
  TryReadText(location, "region", FState);
  TryReadText(location, "city", FCity);
  TryReadNumber(location, "lat", FLatitude);
  TryReadNumber(location, "lng", FLongitude);
  TryReadText(location, "postalCode", FZipCode);
  TryReadText(location, "timezone", FTimeZoneOffset);
  TryReadText(root, "isp", FISP);
}

}  // namespace orbisto
