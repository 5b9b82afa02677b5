/*
 * Looks up an address with the GeolocationIO web service. The provider creates the request, the
 * request puts key, address and language into the query of one fixed path, and the response maps
 * the JSON answer to the fields inherited from the common response class.
 */
#include "lookup/providers/geolocationio.h"

namespace orbisto {

TOrbistoProviderGeolocationIO::TOrbistoProviderGeolocationIO(
    const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::GeolocationIO);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderGeolocationIO::GetRequest() {
  return NewRequest<TOrbistoRequestGeolocationIO>();
}

TOrbistoRequestGeolocationIO::TOrbistoRequestGeolocationIO(
    const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP)
    : TOrbistoRequestCustom(pParent, pIP) {
  // The default for the "lang" parameter; InternalExecute reads the field at each run, so a value
  // set later takes its place.
  FResponseLanguage = "en";
}

void TOrbistoRequestGeolocationIO::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  const auto provider = Provider();
  TURI uri(provider->GetURL() + "/ipgeo");
  uri.AddParameter("apiKey", provider->GetAPIKey());
  uri.AddParameter("ip", FIP);
  uri.AddParameter("lang", FResponseLanguage);
  FHttpRequest->URL = uri.ToString();
  // Comes last because the URL has to be in place before the common code runs the request.
  TOrbistoRequestCustom::InternalExecute(pResponse);
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestGeolocationIO::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseGeolocationIO>(pResponse);
}

void TOrbistoResponseGeolocationIO::Parse() {
  const auto root = ParseJSONObject();
  // Without a JSON object the fields keep the values they had, and AsObject below is not reached.
  if (!root) {
    return;
  }
  TryReadText(root.get(), "hostname", FHostName);
  TryReadText(root.get(), "country_code2", FCountryCode);
  TryReadText(root.get(), "country_code3", FCountryCode3);
  TryReadText(root.get(), "country_name", FCountryName);
  TryReadText(root.get(), "country_flag", FCountryFlag);
  TryReadText(root.get(), "state_prov", FState);
  TryReadText(root.get(), "city", FCity);
  TryReadText(root.get(), "zipcode", FZipCode);
  TryReadText(root.get(), "isp", FISP);
  TryReadNumber(root.get(), "latitude", FLatitude);
  TryReadNumber(root.get(), "longitude", FLongitude);
  // A missing or non-object "time_zone" reads nothing.
  const TJSONValue* timeZone = root->AsObject().GetValue("time_zone");
  TryReadText(timeZone, "name", FTimeZoneName);
  TryReadText(timeZone, "offset", FTimeZoneOffset);
}

}  // namespace orbisto
