#include "lookup/core/providers/iptwist.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPTwist::GetRequest() {
  return NewRequest<TOrbistoRequestIPTwist>();
}

void TOrbistoRequestIPTwist::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI({}).ToString();
  // Execute sets GET on every run, so POST is set again on every run too.
  FHttpRequest->MethodString = "POST";
  FHttpClient->ContentType = "application/json";
  // Written by the JSON layer, so the address cannot break out of its string.
  FHttpRequest->SetSourceStream(TJSONObject::Make()->AddPair("ip", FIP).ToJSON());
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPTwist::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPTwist>(pResponse);
}

void TOrbistoResponseIPTwist::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  TryReadText(root, "country_code", FCountryCode);
  TryReadText(root, "country", FCountryName);
  TryReadText(root, "state", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "zip", FZipCode);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  // The service's "timezone" is an offset, not a zone name.
  TryReadText(root, "timezone", FTimeZoneOffset);
}

}  // namespace orbisto
