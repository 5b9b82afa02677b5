/*
 * Makes one GET request and turns the answer into a result. Transport failures and statuses from
 * 500 up throw std::runtime_error, while another status than 200, or a body that is no JSON
 * object, returns the result untouched.
 */
#include <orbisto/getip.h>

#include <stdexcept>

#include "lookup/platform/http.h"
#include "lookup/platform/json.h"
#include "lookup/platform/settings.h"

namespace orbisto {

namespace {
constexpr const char* kRESTAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kRESTAcceptCharset = "utf-8, *;q=0.8";
}  // namespace

std::string OrbistoGetIPURL() {
  return GetSetting("ORBISTO_GETIP_URL", kDefaultGetIPURL);
}

TOrbistoGetIPResult OrbistoGetIP(const std::string& pURL, std::int32_t pTimeout) {
  TNetHTTPClient client;
  TNetHTTPRequest request;
  // The request keeps a pointer to the client, so the client is declared first and is destroyed
  // last.
  request.SetClient(&client);
  request.URL = pURL;
  // The request's own accept list is what goes out, in place of the client's type.
  client.Accept = kRESTAccept;
  client.AcceptCharset = kRESTAcceptCharset;
  client.UserAgent = "Orbisto";
  client.HandleRedirects = true;
  request.MethodString = "GET";
  request.ConnectionTimeout = pTimeout;
  request.ResponseTimeout = pTimeout;
  // A timeout of 5000 allows 15000 for the whole exchange; zero or less sets the deadline to 0.
  request.Deadline = pTimeout > 0 ? 3 * pTimeout : 0;

  std::shared_ptr<IHTTPResponse> response;
  try {
    response = request.Execute();
  } catch (const ENetHTTPClientException& e) {
    throw std::runtime_error(std::string("REST request failed: ") + e.what());
  }

  const IHTTPResponse& answer = *response;
  if (answer.StatusCode() >= 500) {
    std::string line = answer.Version() + " " + std::to_string(answer.StatusCode());
    if (const std::string reason = answer.StatusText(); !reason.empty()) {
      line += " " + reason;
    }
    throw std::runtime_error(line);
  }
  TOrbistoGetIPResult result;
  if (answer.StatusCode() != 200) {
    return result;
  }
  const std::unique_ptr<TJSONValue> body = ParseJSONValue(answer.ContentAsString());
  if (!body || !body->IsObject()) {
    return result;
  }
  result.Found = true;
  // Found is already set, so an object without a readable "ip" still counts as found.
  TryReadText(body.get(), "ip", result.IP);
  return result;
}

}  // namespace orbisto
