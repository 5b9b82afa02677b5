// Broken, slow, hostile and oversized answers through a real lookup: each fails with the kind
// and message of the pipeline, within its time-out, and no message carries the access key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/tls_service.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using enum TOrbistoProviderKind;
using namespace std::chrono_literals;

constexpr std::int32_t kTimeoutMs = 500;
// The time-out plus a generous margin for a loaded machine and the sanitizers.
constexpr auto kDeadline = std::chrono::milliseconds(kTimeoutMs) + 1500ms;
constexpr const char* kAddress = "8.8.8.8";

// One provider that sends its key in a header, one that sends it in the query (so the key is
// part of the URL, the one field that may hold it).
struct ProviderCase {
  TOrbistoProviderKind Kind;
  const char* Name;
  const char* ID;
  const char* Key;
  bool KeyInURL;
};
const ProviderCase kProviders[] = {
    {IPInfo, "IPINFO", "#IPINFO", "5ec4e7c0ffee42", false},
    {GeolocationIO, "GEOLOCATIONIO", "#GEOLOCATIONIO", "0badc0de5ec4e7a11b0b5ca1ab1e4e77", true},
};

void PrintTo(const ProviderCase& pCase, std::ostream* pOut) {
  *pOut << pCase.Name;
}

const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// A gzip stream of a small JSON object whose first deflate block has the reserved type.
std::string CorruptGzip() {
  std::string bytes(
      "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xAB\x56\x4A\xCE\x2C\xA9\x54\xB2\x52\xF2\xC9\x2C"
      "\x4E\xCA\x4F\x54\xD2\x51\xCA\xC9\x4F\x06\x72\x8D\x2D\xF4\xCC\x75\x74\x2D\xF5\x0C\x95\x6A"
      "\x01\x92\xA4\x94\xD8\x23\x00\x00\x00",
      53);
  bytes[10] = '\xFF';
  return bytes;
}

// A port on 127.0.0.1 that is bound but never listens: connecting is refused.
class RefusedPort {
 public:
  RefusedPort() : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      FPort = ntohs(addr.sin_port);
    }
  }
  ~RefusedPort() { ::close(FFd); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  int Port() const { return FPort; }

 private:
  int FFd;
  int FPort = 0;
};

// The servers of one case, stopped when the case ends.
struct Stage {
  std::optional<RawService> Raw;
  std::optional<FakeService> Plain;
  std::optional<RefusedPort> Refused;
  std::optional<SelfSignedCertificate> Certificate;
  std::optional<TLSService> Secure;
  std::optional<ScopedEnv> Trust;

  void TrustCertificate() { Trust.emplace("ORBISTO_CA_FILE", Certificate->CertFile()); }
};

struct Fault {
  const char* Name;
  std::function<std::string(Stage&)> SetUp;  // starts the servers, returns the base URL
  TOrbistoExceptionKind Kind;
  TOrbistoTransportCause Cause;  // None for what the pipeline finds in a completed answer
  Matcher<std::string> Message;
  std::function<void(Stage&)> Verify = {};  // what the servers must (not) have seen
};

void OneAnswer(RawConnection& pConnection, const std::string& pBytes) {
  pConnection.ReadRequest();
  pConnection.Write(pBytes);
}

std::vector<Fault> AllFaults() {
  return {
      {"accepts and never answers",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) { c.Stall(); });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ReceiveStall, "No answer within 500 ms"},
      {"head sent, then the body stalls",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) {
           OneAnswer(c, std::string(kHead) + "Content-Length: 100\r\n\r\n{\"city\":");
           c.Stall();
         });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ReceiveStall, "The answer stalled for 500 ms"},
      {"reset in the middle of the body",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) {
           OneAnswer(c, std::string(kHead) + "Content-Length: 100\r\n\r\n{\"city\":");
           c.Reset();
         });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ConnectionReset,
       HasSubstr("Connection reset by peer")},
      {"closed in the middle of the body",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) {
           OneAnswer(c, std::string(kHead) + "Content-Length: 100\r\n\r\n{\"city\":");
         });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ConnectionReset,
       HasSubstr("transfer closed with 92 bytes remaining to read")},
      {"closed without an answer",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) { c.ReadRequest(); });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ConnectionReset,
       HasSubstr("Empty reply from server")},
      {"a refused port",
       [](Stage& s) {
         s.Refused.emplace();
         return s.Refused->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ConnectionRefused,
       HasSubstr("Failed to connect to 127.0.0.1 port ")},
      {"a truncated chunked body",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) {
           OneAnswer(c, std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"city\":");
         });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::ConnectionReset,
       HasSubstr("transfer closed with outstanding read data remaining")},
      {"a chunk size that is no number",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) {
           OneAnswer(
               c, std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
         });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::Protocol, HasSubstr("chunk")},
      {"a corrupt gzip body",
       [](Stage& s) {
         const std::string gzip = CorruptGzip();
         s.Raw.emplace([gzip](RawConnection& c) {
           OneAnswer(c, std::string(kHead) + "Content-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(gzip.size()) + "\r\n\r\n" + gzip);
         });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::Protocol,
       HasSubstr("Error while processing content unencoding")},
      {"a status line that is no HTTP",
       [](Stage& s) {
         s.Raw.emplace([](RawConnection& c) { OneAnswer(c, "SSH-2.0-OpenSSH_9.2\r\n\r\n"); });
         return s.Raw->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::Protocol, HasSubstr("HTTP/0.9")},
      {"a redirect loop",
       [](Stage& s) {
         s.Plain.emplace();
         s.Plain->Answer(FakeAnswer::Redirect(302, "/loop"));
         return s.Plain->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::RedirectRefused, "Too many redirects",
       [](Stage& s) { EXPECT_EQ(s.Plain->RequestCount(), 6u); }},
      {"a redirect to another scheme",
       [](Stage& s) {
         s.Plain.emplace();
         s.Plain->Answer(FakeAnswer::Redirect(302, "file:///etc/passwd"));
         return s.Plain->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::RedirectRefused,
       "Redirect to a URL that is not http or https refused"},
      {"a redirect from https to plain http",
       [](Stage& s) {
         s.Plain.emplace();
         s.Certificate.emplace();
         s.Secure.emplace(*s.Certificate, FakeAnswer::Redirect(302, s.Plain->BaseURL() + "/"));
         s.TrustCertificate();
         return s.Secure->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::RedirectRefused,
       "Redirect from https to http refused",
       [](Stage& s) {
         EXPECT_EQ(s.Secure->RequestCount(), 1u);
         EXPECT_EQ(s.Plain->RequestCount(), 0u);
       }},
      {"a self-signed certificate that is not trusted",
       [](Stage& s) {
         s.Certificate.emplace();
         s.Secure.emplace(*s.Certificate, FakeAnswer::JSON(R"({"city":"Lisboa"})"));
         return s.Secure->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::TLSVerification,
       HasSubstr("SSL certificate problem"),
       [](Stage& s) { EXPECT_EQ(s.Secure->RequestCount(), 0u); }},
      {"a trusted certificate for another host",
       [](Stage& s) {
         s.Certificate.emplace("DNS:elsewhere.invalid");
         s.Secure.emplace(*s.Certificate, FakeAnswer::JSON(R"({"city":"Lisboa"})"));
         s.TrustCertificate();
         return s.Secure->BaseURL();
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::TLSVerification,
       HasSubstr("no alternative certificate subject name matches target host name"),
       [](Stage& s) { EXPECT_EQ(s.Secure->RequestCount(), 0u); }},
      {"plain HTTP spoken to an HTTPS client",
       [](Stage& s) {
         s.Plain.emplace();
         return "https://127.0.0.1:" + std::to_string(s.Plain->Port());
       },
       orbEXCEPTION_HTTP, TOrbistoTransportCause::TLSVerification,
       HasSubstr("wrong version number")},
      {"invalid UTF-8 in a JSON body",
       [](Stage& s) {
         s.Plain.emplace();
         s.Plain->Answer(FakeAnswer::JSON("{\"city\":\"Lisb\xF0\x28\x8C\xBC\"}"));
         return s.Plain->BaseURL();
       },
       orbEXCEPTION_JSON_INVALID, TOrbistoTransportCause::None, "JSON invalid"},
      {"an overlong UTF-8 slash in a JSON body",
       [](Stage& s) {
         s.Plain.emplace();
         s.Plain->Answer(FakeAnswer::JSON("{\"city\":\"a\xC0\xAF\"}"));
         return s.Plain->BaseURL();
       },
       orbEXCEPTION_JSON_INVALID, TOrbistoTransportCause::None, "JSON invalid"},
  };
}

class Faults : public ::testing::TestWithParam<ProviderCase> {};

// Every field of the error but the URL is free of the key; the URL holds it only where the
// provider sends it in the query.
void ExpectNoKeyOutsideURL(const EOrbistoRequestException& pError, const ProviderCase& pProvider) {
  const std::string key = pProvider.Key;
  EXPECT_THAT(std::string(pError.what()), Not(HasSubstr(key)));
  EXPECT_THAT(pError.StatusText(), Not(HasSubstr(key)));
  EXPECT_THAT(pError.Provider(), Not(HasSubstr(key)));
  EXPECT_THAT(pError.Method(), Not(HasSubstr(key)));
  EXPECT_EQ(pError.URL().find(key) != std::string::npos, pProvider.KeyInURL) << pError.URL();
}

TEST_P(Faults, EachFailsWithItsKindAndMessageInTime) {
  const ProviderCase& provider = GetParam();
  for (const Fault& fault : AllFaults()) {
    SCOPED_TRACE(fault.Name);
    Stage stage;
    const std::string base = fault.SetUp(stage);
    test::ProviderSettings settings(provider.Name, base, provider.Key);
    const auto start = std::chrono::steady_clock::now();
    const LookupResult result = Lookup(
        provider.Kind, kAddress, [](IOrbistoProvider& p, auto&) { p.SetTimeout(kTimeoutMs); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.Error) << result;
    const EOrbistoRequestException& error = *result.Error;
    EXPECT_EQ(error.Kind(), fault.Kind) << error;
    EXPECT_EQ(error.Cause(), fault.Cause) << TransportCauseText(error.Cause());
    EXPECT_THAT(std::string(error.what()), fault.Message) << error;
    EXPECT_EQ(error.Provider(), provider.ID);
    EXPECT_EQ(error.Method(), "GET");
    EXPECT_THAT(error.URL(), StartsWith(base + "/"));
    if (fault.Kind == orbEXCEPTION_HTTP) {
      EXPECT_EQ(error.StatusCode(), 0) << error;  // no answer was completed
    }
    EXPECT_LT(elapsed, kDeadline);
    ExpectNoKeyOutsideURL(error, provider);
    if (fault.Verify) {
      fault.Verify(stage);
    }
  }
}

// A key meant for the service never goes to the host a redirect points at.
TEST_P(Faults, KeyHeaderNeverFollowsARedirectToAnotherHost) {
  const ProviderCase& provider = GetParam();
  FakeService first;
  FakeService other;
  first.Answer(FakeAnswer::Redirect(307, other.BaseURL() + "/elsewhere"));
  other.Answer(FakeAnswer::JSON(R"({"city":"Lisboa"})"));
  test::ProviderSettings settings(provider.Name, first.BaseURL(), provider.Key);
  const LookupResult result = Lookup(provider.Kind, kAddress);
  ASSERT_TRUE(result.Response) << result;
  ASSERT_EQ(other.RequestCount(), 1u);
  const RecordedRequest landed = other.LastRequest();
  EXPECT_EQ(landed.target, "/elsewhere");
  for (const auto& [name, value] : landed.headers) {
    EXPECT_THAT(value, Not(HasSubstr(provider.Key))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyInHeaderOrQuery, Faults, ::testing::ValuesIn(kProviders),
                         [](const auto& pInfo) { return std::string(pInfo.param.Name); });

// What the answer's charset and the server's certificate allow through.
TEST(FaultsPassing, TrustedCertificateAndDeclaredCharsetGetThrough) {
  struct Case {
    const char* Name;
    std::function<std::string(Stage&)> SetUp;
    const char* City;
  };
  const Case cases[] = {
      {"a self-signed certificate trusted through ORBISTO_CA_FILE",
       [](Stage& s) {
         s.Certificate.emplace();
         s.Secure.emplace(*s.Certificate, FakeAnswer::JSON(R"({"city":"Lisboa"})"));
         s.TrustCertificate();
         return s.Secure->BaseURL();
       },
       "Lisboa"},
      {"ISO-8859-1 declared by Content-Type",
       [](Stage& s) {
         s.Plain.emplace();
         s.Plain->Answer(FakeAnswer::JSON("{\"city\":\"S\xE3o Paulo\"}")
                             .ContentType("application/json; charset=ISO-8859-1"));
         return s.Plain->BaseURL();
       },
       "S\xC3\xA3o Paulo"},
      {"a quoted charset in other letter case",
       [](Stage& s) {
         s.Plain.emplace();
         s.Plain->Answer(FakeAnswer::JSON("{\"city\":\"Bras\xEDlia\"}")
                             .ContentType("application/json;Charset=\"latin1\""));
         return s.Plain->BaseURL();
       },
       "Bras\xC3\xADlia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Stage stage;
    test::ProviderSettings settings("IPINFO", c.SetUp(stage), kProviders[0].Key);
    const LookupResult result = Lookup(IPInfo, kAddress);
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetCity(), c.City);
  }
}

// AddressSanitizer keeps freed blocks in quarantine and adds shadow memory, so peak RSS says
// nothing about the library there; the plain build checks the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRSSMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRSSMeaningful = false;
#else
constexpr bool kRSSMeaningful = true;
#endif
#else
constexpr bool kRSSMeaningful = true;
#endif

long PeakRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 64 MiB on offer: refused once it passes 16 MiB, without holding anything like all of it.
TEST(FaultsOversized, RefusedPastTheCapWithMemoryBounded) {
  constexpr std::size_t kOffered = 64u * 1024u * 1024u;
  struct Case {
    const char* Name;
    bool Chunked;
  };
  const Case cases[] = {{"declared by Content-Length", false}, {"chunked, length unknown", true}};
  const long before = PeakRSSKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RawService raw([&](RawConnection& conn) {
      conn.ReadRequest();
      const std::string piece(1024 * 1024, ' ');
      char chunkHead[32];
      std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", piece.size());
      if (!conn.Write(c.Chunked ? std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n"
                                : std::string(kHead) +
                                      "Content-Length: " + std::to_string(kOffered) + "\r\n\r\n")) {
        return;
      }
      for (std::size_t sent = 0; sent < kOffered; sent += piece.size()) {
        if (!conn.Write(c.Chunked ? chunkHead + piece + "\r\n" : piece)) {
          return;  // the client has given up
        }
      }
      conn.Write(c.Chunked ? "0\r\n\r\n" : "");
    });
    test::ProviderSettings settings("IPINFO", raw.BaseURL(), kProviders[0].Key);
    const LookupResult result = Lookup(IPInfo, kAddress);
    ASSERT_TRUE(result.Error) << result;
    EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_HTTP);
    EXPECT_STREQ(result.Error->what(), "Answer larger than 16 MiB");
    EXPECT_EQ(result.Error->Cause(), TOrbistoTransportCause::TooLarge);
    ExpectNoKeyOutsideURL(*result.Error, kProviders[0]);
  }
  const long growthMiB = (PeakRSSKiB() - before) / 1024;
  RecordProperty("PeakRSSGrowthMiB", std::to_string(growthMiB));
  // Holding the whole answer would take at least 64 MiB; the cap allows 16 MiB plus the
  // string's growth.
  if (kRSSMeaningful) {
    EXPECT_LT(growthMiB, 56) << "peak RSS grew by " << growthMiB << " MiB";
  }
}

// A single-byte charset whose every byte is invalid triples in size once decoded: the text is
// held to the same cap as the answer, and memory stays near two copies of the cap.
TEST(FaultsOversized, DecodedTextHeldToTheCap) {
  constexpr std::size_t kBodyBytes = 16u * 1024u * 1024u;  // the cap on an answer
  RawService raw([&](RawConnection& conn) {
    conn.ReadRequest();
    const std::string piece(1024 * 1024, '\x80');
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=us-ascii\r\n"
        "Content-Length: " +
        std::to_string(kBodyBytes) + "\r\n\r\n{\"city\":\"";
    std::string first = head + piece.substr(0, piece.size() - 10);
    if (!conn.Write(first)) {
      return;
    }
    std::size_t sent = piece.size() - 10;
    for (; sent + piece.size() <= kBodyBytes - 2; sent += piece.size()) {
      if (!conn.Write(piece)) {
        return;
      }
    }
    conn.Write(piece.substr(0, kBodyBytes - 2 - sent) + "\"}");
  });
  test::ProviderSettings settings("IPINFO", raw.BaseURL(), kProviders[0].Key);
  const long before = PeakRSSKiB();
  const auto start = std::chrono::steady_clock::now();
  const LookupResult result = Lookup(IPInfo, kAddress);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_HTTP);
  EXPECT_EQ(result.Error->Cause(), TOrbistoTransportCause::TooLarge);
  EXPECT_STREQ(result.Error->what(),
               "The answer's text exceeds 16 MiB once decoded from its charset");
  const long growthMiB = (PeakRSSKiB() - before) / 1024;
  RecordProperty("PeakRSSGrowthMiB", std::to_string(growthMiB));
  RecordProperty(
      "ElapsedMs",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (kRSSMeaningful) {
    EXPECT_LT(growthMiB, 48) << "peak RSS grew by " << growthMiB << " MiB";
  }
}

}  // namespace
}  // namespace orbisto
