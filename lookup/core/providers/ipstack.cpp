#include "lookup/core/providers/ipstack.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPStack::GetRequest() {
  return NewRequest<TOrbistoRequestIPStack>();
}

void TOrbistoRequestIPStack::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/" + EncodePathSegment(FIP))
                          .AddParameter("language", FResponseLanguage)
                          .AddParameter("output", "json")
                          .AddParameter("hostname", "1")
                          .ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPStack::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPStack>(pResponse);
}

void TOrbistoResponseIPStack::Parse() {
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
