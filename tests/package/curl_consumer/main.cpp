// A program with a libcurl of its own beside Orbisto: its own calls reach the libcurl it was
// linked with (a static one, or another build), Orbisto's lookups the one Orbisto opens,
// and each gets its own answers and error codes.
//   curl_consumer BASE_URL TLS_NAME
// BASE_URL is a loopback IPInfo fake; TLS_NAME is what the program's own libcurl names as
// its TLS library ("OpenSSL", "GnuTLS").
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <orbisto/orbisto.h>

namespace {

int gFailures = 0;

void Check(bool pOK, const std::string& pWhat) {
  std::cout << (pOK ? "ok   " : "FAIL ") << pWhat << '\n';
  gFailures += pOK ? 0 : 1;
}

std::size_t Collect(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  static_cast<std::string*>(pUser)->append(pData, pSize * pCount);
  return pSize * pCount;
}

// The program's own exchange: libcurl's code, the status and the body.
struct TOwnAnswer {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::string Body;
};

TOwnAnswer OwnGet(const std::string& pURL) {
  TOwnAnswer answer;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    answer.Code = CURLE_FAILED_INIT;
    return answer;
  }
  curl_easy_setopt(easy, CURLOPT_URL, pURL.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.Body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  answer.Code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.Status);
  curl_easy_cleanup(easy);
  return answer;
}

// A loopback port bound and never listened on, so a connection to it is refused; kept bound
// for the program's life so nothing else takes it.
std::string RefusedBase() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "no loopback port\n";
    std::exit(2);
  }
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Orbisto's lookup of 8.8.8.8 at IPInfo, its base URL pBase: the city, or the failure.
std::string OrbistoCity(const std::string& pBase, orbisto::TOrbistoTransportCause& pCause) {
  using namespace orbisto;
  ::setenv("ORBISTO_IPINFO_URL", pBase.c_str(), 1);
  pCause = TOrbistoTransportCause::None;
  try {
    const auto provider =
        TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(TOrbistoProviderKind::IPInfo);
    return provider->GetRequest()->Execute()->GetCity();
  } catch (const EOrbistoRequestException& e) {
    pCause = e.Cause();
    return std::string("(") + e.what() + ")";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: curl_consumer BASE_URL TLS_NAME\n";
    return 2;
  }
  const std::string base = argv[1];
  const std::string tls = argv[2];
  const std::string refused = RefusedBase();

  Check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "own curl_global_init");
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  const std::string ssl = version->ssl_version != nullptr ? version->ssl_version : "";
  Check(ssl.find(tls) != std::string::npos, "own libcurl uses " + tls + " (" + ssl + ")");

  const auto checkOwn = [&](const std::string& pWhen) {
    const TOwnAnswer good = OwnGet(base + "/8.8.8.8");
    Check(good.Code == CURLE_OK && good.Status == 200 &&
              good.Body.find("Mountain View") != std::string::npos,
          "own exchange " + pWhen + ": code " + std::to_string(good.Code) + ", status " +
              std::to_string(good.Status));
    const TOwnAnswer bad = OwnGet(refused + "/8.8.8.8");
    Check(bad.Code == CURLE_COULDNT_CONNECT &&
              std::string(curl_easy_strerror(bad.Code)) == "Couldn't connect to server",
          "own refused connection " + pWhen + ": code " + std::to_string(bad.Code) + " (" +
              curl_easy_strerror(bad.Code) + ")");
  };
  checkOwn("before Orbisto");

  orbisto::TOrbistoTransportCause cause{};
  const std::string city = OrbistoCity(base, cause);
  Check(city == "Mountain View", "Orbisto lookup: " + city);
  const std::string failure = OrbistoCity(refused, cause);
  Check(cause == orbisto::TOrbistoTransportCause::ConnectionRefused,
        "Orbisto refused connection: " + orbisto::TransportCauseText(cause) + " " + failure);

  checkOwn("after Orbisto");
  curl_global_cleanup();
  return gFailures == 0 ? 0 : 1;
}
