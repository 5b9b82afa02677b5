#include "lookup/core/providers/ipapi.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPAPI::GetRequest() {
  return NewRequest<TOrbistoRequestIPAPI>();
}

void TOrbistoRequestIPAPI::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/api/" + EncodePathSegment(FIP))
                          .AddParameter("language", FResponseLanguage)
                          .AddParameter("output", "json")
                          .AddParameter("hostname", "1")
                          .ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPAPI::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPAPI>(pResponse);
}

void TOrbistoResponseIPAPI::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "country_code", FCountryCode);
  TryReadText(root->AsObject().GetValue("location"), "country_flag", FCountryFlag);
  TryReadText(root, "country_name", FCountryName);
  TryReadText(root, "region_name", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "zip", FZipCode);
  TryReadText(root, "isp", FISP);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
}

}  // namespace orbisto
