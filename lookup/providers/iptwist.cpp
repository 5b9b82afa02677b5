#include "lookup/providers/iptwist.h"

namespace orbisto {

TOrbistoProviderIPTwist::TOrbistoProviderIPTwist(const std::shared_ptr<IOrbisto>& pParent,
                                                 const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::IPTwist);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPTwist::GetRequest() {
  return NewRequest<TOrbistoRequestIPTwist>();
}

void TOrbistoRequestIPTwist::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  const TURI uri(provider->GetURL());
  FHttpRequest->URL = uri.ToString();
  // Execute sets GET on every run, so POST is set again on every run too.
  FHttpRequest->MethodString = "POST";
  FHttpClient->ContentType = "application/json";
  FRequestHeaders = {{"X-IPTWIST-TOKEN", provider->GetAPIKey()}};
  // Written by the JSON layer, so the address cannot break out of its string.
  FHttpRequest->SetSourceStream(TJSONObject::Make()->AddPair("ip", FIP).ToJSON());
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPTwist::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPTwist>(pResponse);
}

void TOrbistoResponseIPTwist::Parse() {
  const auto root = ParseJSONObject();
  if (!root) {
    return;
  }
  TryReadText(root.get(), "country_code", FCountryCode);
  TryReadText(root.get(), "country", FCountryName);
  TryReadText(root.get(), "state", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "zip", FZipCode);
  TryReadNumber(root.get(), "latitude", FLatitude);
  TryReadNumber(root.get(), "longitude", FLongitude);
  // The service's "timezone" is an offset, not a zone name.
  TryReadText(root.get(), "timezone", FTimeZoneOffset);
}

}  // namespace orbisto
