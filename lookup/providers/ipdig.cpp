#include "lookup/providers/ipdig.h"

namespace orbisto {

TOrbistoProviderIPDig::TOrbistoProviderIPDig(const std::shared_ptr<IOrbisto>& pParent,
                                             const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::IPDig);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPDig::GetRequest() {
  return NewRequest<TOrbistoRequestIPDig>();
}

TOrbistoRequestIPDig::TOrbistoRequestIPDig(const std::shared_ptr<IOrbistoProvider>& pParent,
                                           const std::string& pIP)
    : TOrbistoRequestCustom(pParent, pIP) {
  // The service may answer 200 with plain text; that gives an empty record, not an error.
  FCheckJSONValue = false;
}

void TOrbistoRequestIPDig::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  const TURI uri(provider->GetURL() + "/" + EncodePathSegment(FIP));
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPDig::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPDig>(pResponse);
}

void TOrbistoResponseIPDig::Parse() {
  const auto root = ParseJSONObject();
  if (!root) {
    return;
  }
  std::string location;
  TryReadText(root.get(), "country", FCountryCode);
  TryReadText(root.get(), "country_full", FCountryName);
  TryReadText(root.get(), "region", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "postal", FZipCode);
  TryReadText(root.get(), "loc", location);
  TryReadText(root.get(), "organization", FISP);

  ReadCoordinates(location);
}

}  // namespace orbisto
