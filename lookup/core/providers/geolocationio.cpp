#include "lookup/core/providers/geolocationio.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderGeolocationIO::GetRequest() {
  return NewRequest<TOrbistoRequestGeolocationIO>();
}

void TOrbistoRequestGeolocationIO::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/ipgeo")
                          .AddParameter("ip", FIP)
                          .AddParameter("lang", FResponseLanguage)
                          .ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestGeolocationIO::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseGeolocationIO>(pResponse);
}

void TOrbistoResponseGeolocationIO::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "country_code2", FCountryCode);
  TryReadText(root, "country_code3", FCountryCode3);
  TryReadText(root, "country_name", FCountryName);
  TryReadText(root, "country_flag", FCountryFlag);
  TryReadText(root, "state_prov", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "zipcode", FZipCode);
  TryReadText(root, "isp", FISP);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  // A missing or non-object "time_zone" reads nothing.
  const TJSONValue* timeZone = root->AsObject().GetValue("time_zone");
  TryReadText(timeZone, "name", FTimeZoneName);
  TryReadText(timeZone, "offset", FTimeZoneOffset);
}

}  // namespace orbisto
