#include "lookup/core/providers/ipdig.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPDig::GetRequest() {
  return NewRequest<TOrbistoRequestIPDig>();
}

void TOrbistoRequestIPDig::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/" + EncodePathSegment(FIP)).ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPDig::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPDig>(pResponse);
}

void TOrbistoResponseIPDig::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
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

  ReadCoordinates(location);
}

}  // namespace orbisto
