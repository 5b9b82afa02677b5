#include "lookup/core/providers/ipinfo.h"

namespace orbisto {

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIPInfo::GetRequest() {
  return NewRequest<TOrbistoRequestIPInfo>();
}

void TOrbistoRequestIPInfo::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  FHttpRequest->URL = ServiceURI("/" + EncodePathSegment(FIP)).ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIPInfo::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIPInfo>(pResponse);
}

void TOrbistoResponseIPInfo::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  std::string location;
  TryReadText(root, "hostname", FHostName);
  TryReadText(root, "city", FCity);
  TryReadText(root, "region", FState);
  TryReadText(root, "country", FCountryCode);
  TryReadText(root, "loc", location);
  TryReadText(root, "org", FISP);
  TryReadText(root, "postal", FZipCode);
  TryReadText(root, "timezone", FTimeZoneName);

  ReadCoordinates(location);
}

}  // namespace orbisto
