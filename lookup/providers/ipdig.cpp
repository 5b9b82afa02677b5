/*
 * Looks up an address through IPDig, which takes no key: the URL is the base address plus the
 * encoded IP. The request relaxes the base class's JSON check, so the response has to cope with an
 * answer that gives no document. When there is one, Parse reads the text keys and takes both
 * coordinates from a single value.
 */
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
  const TURI uri(FBaseURL + "/" + EncodePathSegment(FIP));
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPDig::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPDig>(pResponse);
}

void TOrbistoResponseIPDig::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    // Reached for the plain-text answers that the constructor lets through; the location fields
    // stay as constructed.
    return;
  }
  std::string location;
  TryReadText(root, "country", FCountryCode);
  TryReadText(root, "country_full", FCountryName);
  TryReadText(root, "region", FState);
  TryReadText(root, "city", FCity);
  TryReadText(root, "postal", FZipCode);
  TryReadText(root, "loc", location);
  TryReadText(root, "organization", FISP);

  // Latitude and longitude share the one "loc" text, so it is read into a local first and split
  // here. Without "loc" the local is still empty.
  ReadCoordinates(location);
}

}  // namespace orbisto
