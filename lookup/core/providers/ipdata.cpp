#include "lookup/core/providers/ipdata.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPData::GetRequest() {
  return NewRequest<TOrbistoRequestIPData>();
}

void TOrbistoRequestIPData::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/" + EncodePathSegment(FIP)).ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPData::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPData>(pResponse);
}

void TOrbistoResponseIPData::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "country_code", FCountryCode);
  TryReadText(root, "flag", FCountryFlag);
  TryReadText(root, "country_name", FCountryName);
  TryReadText(root, "region", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "postal", FZipCode);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  const TJSONObject& object = root->AsObject();
  TryReadText(object.GetValue("asn"), "name", FISP);
  const TJSONValue* timeZone = object.GetValue("time_zone");
  TryReadText(timeZone, "offset", FTimeZoneOffset);
  TryReadText(timeZone, "name", FTimeZoneName);
}

}  // namespace orbisto
