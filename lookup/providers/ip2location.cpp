/*
 * Looks up an address through IP2Location's JSON web service. The request builds the URL, lets the
 * base class run the exchange and then inspects the answer, because this service reports its own
 * errors in the body. An answer that passes goes to the response, which reads the top-level keys
 * and two nested add-on objects.
 */
#include "lookup/providers/ip2location.h"

namespace orbisto {

TOrbistoProviderIP2Location::TOrbistoProviderIP2Location(const std::shared_ptr<IOrbisto>& pParent,
                                                         const std::string& pIP)
    : TOrbistoProviderCustom(pParent, pIP) {
  Configure(TOrbistoProviderKind::IP2Location);
}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderIP2Location::GetRequest() {
  return NewRequest<TOrbistoRequestIP2Location>();
}

TOrbistoRequestIP2Location::TOrbistoRequestIP2Location(
    const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP)
    : TOrbistoRequestCustom(pParent, pIP) {
  FResponseLanguage = "en";
}

void TOrbistoRequestIP2Location::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  TURI uri(FBaseURL + "/v2/");
  uri.AddParameter("key", FAPIKey);
  uri.AddParameter("ip", FIP);
  uri.AddParameter("lang", FResponseLanguage);
  uri.AddParameter("format", "json");
  uri.AddParameter("package", "WS24");
  // Parse depends on both add-ons: "country" holds the three-letter code, flag and country name,
  // and "time_zone_info" holds the zone name. Dropping one here leaves its fields unread.
  uri.AddParameter("addon", "country,time_zone_info");
  FHttpRequest->URL = uri.ToString();
  TOrbistoRequestCustom::InternalExecute(pResponse);

  // The service answers 200 with "response": "OK" on success and its error text otherwise.
  const TJSONValue* root = AnswerObject();
  std::string status;
  // An error needs a readable "response" text other than "OK". An answer without that key passes,
  // so {"country_code":"US"} is accepted, while {"response":"some error"} raises an API exception
  // with that text, shortened by CutText.
  if (root && TryReadText(root, "response", status) && status != "OK") {
    throw EOrbistoException(orbEXCEPTION_API, FProvider, CutText(status));
  }
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestIP2Location::GetResponse(
    const IHTTPResponse& pResponse) {
  return NewResponse<TOrbistoResponseIP2Location>(pResponse);
}

void TOrbistoResponseIP2Location::Parse() {
  const TJSONValue* root = Document();
  if (!root) {
    return;
  }
  const TJSONObject& object = root->AsObject();
  TryReadText(root, "country_code", FCountryCode);
  // The "country" add-on; missing or not an object, it reads nothing.
  const TJSONValue* country = object.GetValue("country");
  TryReadText(country, "alpha3_code", FCountryCode3);
  TryReadText(country, "flag", FCountryFlag);
  TryReadText(country, "name", FCountryName);
  TryReadText(root, "region_name", FState);
  TryReadText(root, "city_name", FCity);
  TryReadText(root, "zip_code", FZipCode);
  TryReadText(root, "isp", FISP);
  TryReadNumber(root, "latitude", FLatitude);
  TryReadNumber(root, "longitude", FLongitude);
  // The top-level "time_zone" is stored as the offset; the zone name comes from "olson" in the
  // add-on object on the next line.
  TryReadText(root, "time_zone", FTimeZoneOffset);
  TryReadText(object.GetValue("time_zone_info"), "olson", FTimeZoneName);
}

}  // namespace orbisto
