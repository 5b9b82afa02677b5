#include "lookup/core/providers/iplabstack.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPLabstack::GetRequest() {
  return NewRequest<TOrbistoRequestIPLabstack>();
}

void TOrbistoRequestIPLabstack::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/api/v1/" + EncodePathSegment(FIP)).ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPLabstack::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPLabstack>(pResponse);
}

void TOrbistoResponseIPLabstack::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "country_code", FCountryCode);
  TryReadText(root, "country", FCountryName);
  TryReadText(root, "region", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "postal", FZipCode);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  const TJSONObject& object = root->AsObject();
  TryReadText(object.GetValue("organization"), "name", FISP);
  const TJSONValue* timeZone = object.GetValue("time_zone");
  TryReadText(timeZone, "name", FTimeZoneName);
  TryReadText(timeZone, "offset", FTimeZoneOffset);
}

}  // namespace orbisto
