#include "lookup/core/providers/ip2location.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIP2Location::GetRequest() {
  return NewRequest<TOrbistoRequestIP2Location>();
}

void TOrbistoRequestIP2Location::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/v2/")
                          .AddParameter("ip", FIP)
                          .AddParameter("lang", FResponseLanguage)
                          .AddParameter("format", "json")
                          .AddParameter("package", "WS24")
                          .AddParameter("addon", "country,time_zone_info")
                          .ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIP2Location::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIP2Location>(pResponse);
}

void TOrbistoResponseIP2Location::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  const TJSONObject& object = root->AsObject();
  TryReadText(root, "country_code", FCountryCode);
  // The "country" add-on; missing or not an object, it reads nothing.
  const TJSONValue* country = object.GetValue("country");
  TryReadText(country, "alpha3_code", FCountryCode3);
  TryReadText(country, "flag", FCountryFlag);
  TryReadText(country, "name", FCountryName);
  TryReadText(root, "region_name", FState);
  TryReadText(root, "city_name", FCity);
  TryReadText(root, "zip_code", FZipCode);
  TryReadText(root, "isp", FISP);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  TryReadText(root, "time_zone", FTimeZoneOffset);
  TryReadText(object.GetValue("time_zone_info"), "olson", FTimeZoneName);
}

}  // namespace orbisto
