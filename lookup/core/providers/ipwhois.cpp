#include "lookup/core/providers/ipwhois.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPWhois::GetRequest() {
  return NewRequest<TOrbistoRequestIPWhois>();
}

void TOrbistoRequestIPWhois::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/json/" + EncodePathSegment(FIP))
                          .AddParameter("lang", FResponseLanguage)
                          .ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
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
  TryReadText(root, "timezone", FTimeZoneName);
  TryReadText(root, "timezone_gmt", FTimeZoneOffset);
}

}  // namespace orbisto
