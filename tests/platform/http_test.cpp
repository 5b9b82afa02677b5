#include "lookup/platform/http.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lookup/platform/http_internal.h"
#include "tests/support/fake_service.h"

namespace orbisto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::int32_t kTimeout = 5000;

std::shared_ptr<IHTTPResponse> Send(TNetHTTPClient& pClient, const std::string& pURL,
                                    const TNetHeaders& pHeaders = {},
                                    const std::string& pMethod = "GET",
                                    const std::string* pBody = nullptr) {
  return pClient.Execute(pMethod, pURL, pHeaders, pBody, kTimeout, kTimeout);
}

using enum TOrbistoTransportCause;

struct TFailure {
  std::string Message;
  TOrbistoTransportCause Cause = None;
};

// The ENetHTTPClientException an exchange raises; fails the test otherwise.
template <typename F>
TFailure TransportFailure(F pExchange) {
  try {
    pExchange();
  } catch (const ENetHTTPClientException& e) {
    return {e.what(), e.Cause()};
  }
  ADD_FAILURE() << "no ENetHTTPClientException";
  return {};
}

std::size_t IndexOf(const RecordedRequest& pRequest, const std::string& pName) {
  for (std::size_t i = 0; i < pRequest.headers.size(); ++i) {
    if (pRequest.headers[i].first == pName) {
      return i;
    }
  }
  return pRequest.headers.size();
}

TEST(HTTPClient, SendsFixedHeadersThenExtraHeadersInOrder) {
  FakeService svc;
  TNetHTTPClient client;
  client.Accept = "application/json";
  client.AcceptCharset = "utf-8, *;q=0.8";
  client.UserAgent = "Orbisto";
  Send(client, svc.BaseURL() + "/json/8.8.8.8?b=2&a=1&a=0",
       {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}});

  const RecordedRequest req = svc.LastRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/json/8.8.8.8");
  EXPECT_EQ(req.query, "b=2&a=1&a=0");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.HeaderCount("Accept"), 1u);
  EXPECT_EQ(req.Header("Accept-Charset"), "utf-8, *;q=0.8");
  EXPECT_EQ(req.Header("User-Agent"), "Orbisto");
  EXPECT_TRUE(req.HasHeader("X-Empty"));
  EXPECT_EQ(req.Header("X-Empty"), "");
  EXPECT_LT(IndexOf(req, "User-Agent"), IndexOf(req, "X-Second"));
  EXPECT_LT(IndexOf(req, "X-Second"), IndexOf(req, "X-First"));
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_FALSE(req.HasHeader("Expect"));
  EXPECT_THAT(req.Header("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_EQ(req.body, "");
}

TEST(HTTPClient, SendsNoHeaderForAnEmptyField) {
  FakeService svc;
  TNetHTTPClient client;
  Send(client, svc.BaseURL() + "/");
  const RecordedRequest req = svc.LastRequest();
  for (const char* name : {"Accept", "Accept-Charset", "User-Agent", "Content-Type"}) {
    EXPECT_FALSE(req.HasHeader(name)) << name;
  }
}

TEST(HTTPClient, PostsTheBodyWithContentTypeOnlyWhenSet) {
  const std::string body = R"({"ip":"8.8.8.8"})";
  for (const std::string contentType : {"application/json", ""}) {
    FakeService svc;
    TNetHTTPClient client;
    client.ContentType = contentType;
    Send(client, svc.BaseURL(), {{"X-IPTWIST-TOKEN", "k"}}, "POST", &body);
    const RecordedRequest req = svc.LastRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(req.HeaderCount("Content-Type"), contentType.empty() ? 0u : 1u);
    EXPECT_EQ(req.Header("Content-Type"), contentType);
    EXPECT_EQ(req.Header("X-IPTWIST-TOKEN"), "k");
    EXPECT_FALSE(req.HasHeader("Expect"));
  }
}

TEST(HTTPClient, RequestSendsItsMethodURLAndBodyThroughItsClient) {
  FakeService svc;
  TNetHTTPClient client;
  TNetHTTPRequest request;
  EXPECT_THROW(request.Execute(), std::logic_error);

  request.SetClient(&client);
  request.URL = svc.BaseURL() + "/x?y=1";
  request.MethodString = "POST";
  request.SetSourceStream("{}");
  const auto response = request.Execute({{"X-A", "b"}});
  EXPECT_EQ(response->StatusCode(), 200);
  const RecordedRequest req = svc.LastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/x?y=1");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.Header("X-A"), "b");
}

TEST(HTTPClient, EachExchangeOfOneClientSendsOnlyItsOwnMethodHeadersAndBody) {
  FakeService svc;
  TNetHTTPClient client;
  const std::string body = "{}";
  const auto sent = [&] { return svc.LastRequest(); };

  Send(client, svc.BaseURL() + "/a", {{"X-A", "1"}});
  EXPECT_EQ(sent().method, "GET");
  EXPECT_EQ(sent().Header("X-A"), "1");

  client.ContentType = "application/json";
  Send(client, svc.BaseURL() + "/b", {{"X-B", "2"}}, "POST", &body);
  EXPECT_EQ(sent().method, "POST");
  EXPECT_EQ(sent().body, body);
  EXPECT_FALSE(sent().HasHeader("X-A"));
  EXPECT_EQ(sent().Header("X-B"), "2");
  EXPECT_EQ(sent().Header("Content-Type"), "application/json");

  client.ContentType.clear();
  client.UserAgent = "Orbisto";
  Send(client, svc.BaseURL() + "/c");
  EXPECT_EQ(sent().method, "GET");
  EXPECT_EQ(sent().path, "/c");
  EXPECT_EQ(sent().body, "");
  EXPECT_FALSE(sent().HasHeader("X-B"));
  EXPECT_FALSE(sent().HasHeader("Content-Type"));
  EXPECT_FALSE(sent().HasHeader("Content-Length"));
  EXPECT_EQ(sent().Header("User-Agent"), "Orbisto");

  EXPECT_EQ(Send(client, svc.BaseURL() + "/d", {}, "HEAD")->ContentAsString(), "");
  EXPECT_EQ(sent().method, "HEAD");
  Send(client, svc.BaseURL() + "/e", {}, "DELETE");
  EXPECT_EQ(sent().method, "DELETE");
  Send(client, svc.BaseURL() + "/f");
  EXPECT_EQ(sent().method, "GET");
  EXPECT_EQ(svc.RequestCount(), 6u);
}

TEST(HTTPClient, ReusesItsConnection) {
  FakeService svc;
  TNetHTTPClient client;
  Send(client, svc.BaseURL() + "/1");
  Send(client, svc.BaseURL() + "/2");
  const auto requests = svc.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].clientPort, requests[1].clientPort);
}

struct TStatusCase {
  std::string Name;
  std::string Head;  // what the service writes before the body
  int Code;
  std::string Text;
  std::string Version;
};

class StatusLine : public ::testing::TestWithParam<TStatusCase> {};

TEST_P(StatusLine, GivesCodeReasonAndVersionOfTheFinalLine) {
  const TStatusCase& c = GetParam();
  RawService raw([&](RawConnection& conn) {
    conn.ReadRequest();
    conn.Write(c.Head + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  });
  TNetHTTPClient client;
  const auto response = Send(client, raw.BaseURL() + "/");
  EXPECT_EQ(response->StatusCode(), c.Code);
  EXPECT_EQ(response->StatusText(), c.Text);
  EXPECT_EQ(response->Version(), c.Version);
  EXPECT_EQ(response->HeaderValue("content-TYPE"), "application/json");
  EXPECT_EQ(response->HeaderValue("X-Absent"), "");
}

INSTANTIATE_TEST_SUITE_P(
    HTTPClient, StatusLine,
    ::testing::Values(TStatusCase{"Standard", "HTTP/1.1 503 Service Unavailable", 503,
                                  "Service Unavailable", "HTTP/1.1"},
                      TStatusCase{"OwnPhrase", "HTTP/1.1 503 Busy Now", 503, "Busy Now",
                                  "HTTP/1.1"},
                      TStatusCase{"Http10", "HTTP/1.0 200 OK", 200, "OK", "HTTP/1.0"},
                      TStatusCase{"NoPhrase", "HTTP/1.1 204", 204, "", "HTTP/1.1"},
                      TStatusCase{"AfterInterim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made",
                                  201, "Made", "HTTP/1.1"}),
    [](const auto& pInfo) { return pInfo.param.Name; });

TEST(FakeServiceFixture, SendsAChosenReasonPhrase) {
  FakeService svc;
  svc.Answer(FakeAnswer::JSON("{}", 503).Reason("Busy Now"));
  TNetHTTPClient client;
  const auto response = Send(client, svc.BaseURL() + "/");
  EXPECT_EQ(response->StatusCode(), 503);
  EXPECT_EQ(response->StatusText(), "Busy Now");
  svc.Answer(FakeAnswer::JSON("{}", 404));
  EXPECT_EQ(Send(client, svc.BaseURL() + "/")->StatusText(), "Not Found");
}

struct TCharsetCase {
  std::string Name;
  std::string ContentType;
  std::string Bytes;
  std::string Text;
};

class Charset : public ::testing::TestWithParam<TCharsetCase> {};

std::string Repeat(const std::string& pText, int pTimes) {
  std::string out;
  for (int i = 0; i < pTimes; ++i) {
    out += pText;
  }
  return out;
}

TEST_P(Charset, DecodesTheBodyToUTF8) {
  const TCharsetCase& c = GetParam();
  FakeService svc;
  svc.Answer(FakeAnswer::JSON(c.Bytes).ContentType(c.ContentType));
  TNetHTTPClient client;
  const auto response = Send(client, svc.BaseURL() + "/");
  EXPECT_EQ(response->ContentAsString(), c.Text);
  EXPECT_EQ(response->ContentAsBytes(), c.Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    HTTPClient, Charset,
    ::testing::Values(
        TCharsetCase{"Latin1", "application/json; charset=ISO-8859-1", "S\xE3o Paulo",
                     "S\xC3\xA3o Paulo"},
        TCharsetCase{"QuotedAlias", "text/plain;charset=\"latin1\"", "S\xE3o", "S\xC3\xA3o"},
        TCharsetCase{"Windows1252", "text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
        TCharsetCase{"InvalidInASCII", "text/plain; charset=us-ascii", "a\xE3", "a\xEF\xBF\xBD"},
        TCharsetCase{"NoCharset", "application/json", "S\xC3\xA3o", "S\xC3\xA3o"},
        TCharsetCase{"InvalidUTF8StaysInvalid", "application/json; charset=UTF-8", "S\xE3o",
                     "S\xE3o"},
        TCharsetCase{"UnknownCharset", "application/json; charset=x-no-such-set", "S\xE3o",
                     "S\xE3o"},
        TCharsetCase{"IconvSuffixRefused", "text/plain; charset=utf-8//TRANSLIT", "S\xE3o",
                     "S\xE3o"},
        TCharsetCase{"NoContentType", "", "S\xC3\xA3o", "S\xC3\xA3o"},
        // Two-byte characters after one odd byte: some fall across every 4 KiB boundary.
        TCharsetCase{"TwoByteCharactersPastManyKiB", "text/plain; charset=shift_jis",
                     "a" + Repeat("\x82\xA0", 5000), "a" + Repeat("\xE3\x81\x82", 5000)},
        TCharsetCase{"CutAtTheEnd", "text/plain; charset=shift_jis", "a\x82", "a\xEF\xBF\xBD"}),
    [](const auto& pInfo) { return pInfo.param.Name; });

// {"city":"São Paulo"}, gzip-compressed.
const unsigned char kGzipJSON[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab,
                                   0x56, 0x4a, 0xce, 0x2c, 0xa9, 0x54, 0xb2, 0x52, 0x0a, 0x3e, 0xbc,
                                   0x38, 0x5f, 0x21, 0x20, 0xb1, 0x34, 0x27, 0x5f, 0xa9, 0x16, 0x00,
                                   0x1d, 0xef, 0x7b, 0x8e, 0x15, 0x00, 0x00, 0x00};

TEST(HTTPClient, KeepsOneDecodedTextAndCopiesNoUTF8Body) {
  FakeService svc;
  TNetHTTPClient client;
  const auto utf8 = Send(client, svc.BaseURL() + "/");
  EXPECT_EQ(&utf8->ContentAsString(), &utf8->ContentAsBytes());
  svc.Answer(FakeAnswer::JSON("S\xE3o").ContentType("text/plain; charset=latin1"));
  const auto latin1 = Send(client, svc.BaseURL() + "/");
  EXPECT_EQ(&latin1->ContentAsString(), &latin1->ContentAsString());
  EXPECT_EQ(latin1->ContentAsString(), "S\xC3\xA3o");
}

TEST(HTTPClient, UndoesGzip) {
  FakeService svc;
  svc.Answer(FakeAnswer::JSON(std::string(std::begin(kGzipJSON), std::end(kGzipJSON)))
                 .Header("Content-Encoding", "gzip"));
  TNetHTTPClient client;
  EXPECT_EQ(Send(client, svc.BaseURL() + "/")->ContentAsString(),
            "{\"city\":\"S\xC3\xA3o Paulo\"}");
}

struct TRefusedCase {
  std::string Name;
  TNetHeaders Headers;
  std::string UserAgent;
  std::string Message;
};

TEST(HTTPClient, RefusesLineBreaksAndNulInHeadersBeforeSending) {
  const std::string secret = "sk-secret";
  const TRefusedCase cases[] = {
      {"CR LF in value",
       {{"Authorization", secret + "\r\nX-Evil: 1"}},
       "",
       "Header \"Authorization\" holds a line break or NUL and was not sent"},
      {"LF in value",
       {{"X-Key", secret + "\n"}},
       "",
       "Header \"X-Key\" holds a line break or NUL and was not sent"},
      {"NUL in value",
       {{"X-Key", secret + std::string(1, '\0')}},
       "",
       "Header \"X-Key\" holds a line break or NUL and was not sent"},
      {"CR in name",
       {{"X-Key\r", secret}},
       "",
       "A header name holds a line break or NUL and was not sent"},
      {"LF in a fixed header",
       {},
       "Orbisto\nX-Evil: 1",
       "Header \"User-Agent\" holds a line break or NUL and was not sent"},
  };
  FakeService svc;
  for (const auto& c : cases) {
    TNetHTTPClient client;
    client.UserAgent = c.UserAgent;
    try {
      Send(client, svc.BaseURL() + "/", c.Headers);
      ADD_FAILURE() << c.Name << ": sent";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
      EXPECT_THAT(e.what(), Not(HasSubstr(secret))) << c.Name;
    }
  }
  EXPECT_EQ(svc.RequestCount(), 0u);
}

TEST(HTTPClient, RefusesANegativeTimeoutOrAForeignSchemeBeforeSending) {
  FakeService svc;
  TNetHTTPClient client;
  const std::string url = svc.BaseURL() + "/";
  const auto message = [&](const std::string& pURL, std::int32_t pConnect,
                           std::int32_t pResponse) -> std::string {
    try {
      client.Execute("GET", pURL, {}, nullptr, pConnect, pResponse);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "sent";
  };
  EXPECT_EQ(message(url, -5, 1000), "Invalid timeout: -5 ms");
  EXPECT_EQ(message(url, 1000, -5), "Invalid timeout: -5 ms");
  EXPECT_EQ(message("ftp://127.0.0.1:" + std::to_string(svc.Port()) + "/", 1000, 1000),
            "Unsupported URL scheme \"ftp\": only http and https are allowed");
  EXPECT_EQ(message("127.0.0.1/x?key=secret", 1000, 1000), "Malformed URL");
  EXPECT_EQ(svc.RequestCount(), 0u);
}

TEST(HTTPClient, RefusesAMalformedURLAfterAGoodOneToTheSameHost) {
  FakeService svc;
  TNetHTTPClient client;
  const std::string base = svc.BaseURL() + "/";
  EXPECT_EQ(client.Execute("GET", base + "ok", {}, nullptr, 1000, 1000)->StatusCode(), 200);
  for (const char* tail : {"a b", "a\tb", "a\x7f"}) {
    try {
      client.Execute("GET", base + tail, {}, nullptr, 1000, 1000);
      ADD_FAILURE() << "sent";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Malformed URL");
    }
  }
  EXPECT_EQ(svc.RequestCount(), 1u);
}

TEST(HTTPClient, ZeroTimeoutMeansNoLimit) {
  FakeService svc;
  svc.Answer(FakeAnswer::JSON("{}").Delay(1200ms));
  TNetHTTPClient client;
  EXPECT_EQ(client.Execute("GET", svc.BaseURL() + "/", {}, nullptr, 0, 0)->StatusCode(), 200);
}

TEST(HTTPClient, FailsWhenNoAnswerComesInTime) {
  struct TCase {
    std::string Name;
    RawService::THandler Handler;
    std::string Message;
  };
  const TCase cases[] = {
      {"never answers", [](RawConnection& c) { c.Stall(); }, "No answer within 400 ms"},
      {"head, then the body stalls",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ip\":");
         c.Stall();
       },
       "The answer stalled for 400 ms"},
  };
  for (const auto& c : cases) {
    RawService raw(c.Handler);
    TNetHTTPClient client;
    const auto start = std::chrono::steady_clock::now();
    const TFailure failure = TransportFailure(
        [&] { client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, 1000, 400); });
    EXPECT_EQ(failure.Message, c.Message) << c.Name;
    EXPECT_EQ(failure.Cause, ReceiveStall) << c.Name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms + 1500ms) << c.Name;
  }
}

TEST(HTTPClient, FailsWhenConnectingTakesTooLong) {
  // A listener whose accept queue is full drops further SYNs, so connecting hangs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    // Non-blocking: each waits in the full backlog, which is the point.
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::this_thread::sleep_for(50ms);
  TNetHTTPClient client;
  const auto start = std::chrono::steady_clock::now();
  const TFailure failure = TransportFailure([&] {
    client.Execute("GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {},
                   nullptr, 300, 300);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (int filler : fillers) {
    ::close(filler);
  }
  ::close(fd);
  EXPECT_EQ(failure.Message, "Connection timed out after 300 ms");
  EXPECT_EQ(failure.Cause, ConnectTimeout);
  EXPECT_LT(elapsed, 300ms + 1500ms);
}

TEST(HTTPClient, ReportsBrokenAnswersAsTransportFailures) {
  struct TCase {
    std::string Name;
    std::string Bytes;
    bool Reset;
    TOrbistoTransportCause Cause;
    std::string Message;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  std::string corruptGzip(std::begin(kGzipJSON), std::end(kGzipJSON));
  corruptGzip[12] = '\x55';
  const TCase cases[] = {
      {"reset in the body", head + "Content-Length: 100\r\n\r\n{\"ip\":", true, ConnectionReset,
       "Connection reset by peer"},
      {"closed in the body", head + "Content-Length: 100\r\n\r\n{\"ip\":", false, ConnectionReset,
       "transfer closed with 94 bytes remaining to read"},
      {"truncated chunked body", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"ip\":", false,
       ConnectionReset, "transfer closed with outstanding read data remaining"},
      {"chunk size no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       false, Protocol, "chunk"},
      {"corrupt gzip",
       head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(corruptGzip.size()) +
           "\r\n\r\n" + corruptGzip,
       false, Protocol, "Error while processing content unencoding"},
      {"more headers than libcurl takes", head + Repeat("X-N: v\r\n", 100000) + "\r\n{}", false,
       TooLarge, "Too large response headers"},
      {"a header line over libcurl's limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(CURL_MAX_HTTP_HEADER + 1, 'a') + "\r\n\r\n{}",
       false, TooLarge,
       "A header of the answer exceeds the limit of " + std::to_string(CURL_MAX_HTTP_HEADER) +
           " bytes"},
  };
  for (const auto& c : cases) {
    RawService raw([&](RawConnection& conn) {
      conn.ReadRequest();
      conn.Write(c.Bytes);
      if (c.Reset) {
        conn.Reset();
      }
    });
    TNetHTTPClient client;
    const TFailure failure = TransportFailure([&] { Send(client, raw.BaseURL() + "/"); });
    EXPECT_EQ(failure.Cause, c.Cause) << c.Name << ": " << failure.Message;
    // libcurl's own texts: only their lasting core is checked.
    EXPECT_THAT(failure.Message, HasSubstr(c.Message)) << c.Name;
  }
}

TEST(HTTPClient, ReportsARefusedPort) {
  // A bound socket that never listens: connecting to its port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  TNetHTTPClient client;
  const TFailure failure =
      TransportFailure([&] { Send(client, "http://127.0.0.1:" + port + "/"); });
  ::close(fd);
  EXPECT_EQ(failure.Cause, ConnectionRefused);
  EXPECT_THAT(failure.Message, HasSubstr("Failed to connect to 127.0.0.1 port " + port));
}

TEST(HTTPClient, RefusesAnAnswerOverTheCap) {
  struct TCase {
    std::size_t Size;
    bool Chunked;
    bool Passes;
  };
  const TCase cases[] = {
      {kMaxResponseBytes, false, true},
      {kMaxResponseBytes + 1, false, false},
      {kMaxResponseBytes + 1, true, false},
      {64u * 1024u * 1024u, true, false},
  };
  for (const auto& c : cases) {
    RawService raw([&](RawConnection& conn) {
      conn.ReadRequest();
      const std::string chunk(1024 * 1024, 'x');
      conn.Write(c.Chunked
                     ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.Size) + "\r\n\r\n");
      for (std::size_t sent = 0; sent < c.Size;) {
        const std::size_t n = std::min(chunk.size(), c.Size - sent);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        const std::string piece =
            c.Chunked ? size + chunk.substr(0, n) + "\r\n" : chunk.substr(0, n);
        if (!conn.Write(piece)) {
          return;  // the client has given up
        }
        sent += n;
      }
      if (c.Chunked) {
        conn.Write("0\r\n\r\n");
      }
    });
    TNetHTTPClient client;
    if (c.Passes) {
      EXPECT_EQ(Send(client, raw.BaseURL() + "/")->ContentAsBytes().size(), c.Size);
    } else {
      const TFailure failure = TransportFailure([&] { Send(client, raw.BaseURL() + "/"); });
      EXPECT_EQ(failure.Message, "Answer larger than 16 MiB") << c.Size;
      EXPECT_EQ(failure.Cause, TooLarge) << c.Size;
    }
  }
}

TEST(HTTPClient, FollowsARedirectChain) {
  FakeService svc;
  svc.AnswerPath("/a", FakeAnswer::Redirect(302, "/b?x=1"));
  svc.AnswerPath("/b", FakeAnswer::Redirect(301, svc.BaseURL() + "/c"));
  svc.AnswerPath("/c", FakeAnswer::JSON(R"({"ok":true})"));
  TNetHTTPClient client;
  const auto response = Send(client, svc.BaseURL() + "/a", {{"X-Key", "k"}});
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->ContentAsString(), R"({"ok":true})");
  const auto requests = svc.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/b?x=1");
  EXPECT_EQ(requests[2].path, "/c");
  EXPECT_EQ(requests[2].Header("X-Key"), "k");  // same host: still sent
}

TEST(HTTPClient, RedirectsAfterPostKeepOrDropTheBodyByStatus) {
  struct TCase {
    int Status;
    std::string Method;
    std::string Body;
  };
  const TCase cases[] = {{301, "GET", ""},
                         {302, "GET", ""},
                         {303, "GET", ""},
                         {307, "POST", "{}"},
                         {308, "POST", "{}"}};
  const std::string body = "{}";
  for (const auto& c : cases) {
    FakeService svc;
    svc.AnswerPath("/from", FakeAnswer::Redirect(c.Status, "/to"));
    TNetHTTPClient client;
    client.ContentType = "application/json";
    Send(client, svc.BaseURL() + "/from", {}, "POST", &body);
    const RecordedRequest to = svc.LastRequest();
    EXPECT_EQ(to.path, "/to") << c.Status;
    EXPECT_EQ(to.method, c.Method) << c.Status;
    EXPECT_EQ(to.body, c.Body) << c.Status;
    EXPECT_EQ(to.HasHeader("Content-Type"), !c.Body.empty()) << c.Status;
  }
}

TEST(HTTPClient, EndsARedirectLoop) {
  FakeService svc;
  svc.Answer(FakeAnswer::Redirect(302, "/loop"));
  TNetHTTPClient client;
  const TFailure failure = TransportFailure([&] { Send(client, svc.BaseURL() + "/loop"); });
  EXPECT_EQ(failure.Message, "Too many redirects");
  EXPECT_EQ(failure.Cause, RedirectRefused);
  EXPECT_EQ(svc.RequestCount(), 1u + client.MaxRedirects);
}

TEST(HTTPClient, ReturnsTheRedirectWhenNotHandlingRedirects) {
  FakeService svc;
  svc.Answer(FakeAnswer::Redirect(302, "/elsewhere"));
  TNetHTTPClient client;
  client.HandleRedirects = false;
  const auto response = Send(client, svc.BaseURL() + "/");
  EXPECT_EQ(response->StatusCode(), 302);
  EXPECT_EQ(response->HeaderValue("Location"), "/elsewhere");
  EXPECT_EQ(svc.RequestCount(), 1u);
}

TEST(HTTPClient, NeverSendsExtraHeadersToAnotherHost) {
  FakeService first;
  FakeService other;
  first.Answer(FakeAnswer::Redirect(307, other.BaseURL() + "/land"));
  TNetHTTPClient client;
  client.UserAgent = "Orbisto";
  Send(client, first.BaseURL() + "/go", {{"X-IPTWIST-TOKEN", "secret"}});
  EXPECT_EQ(first.LastRequest().Header("X-IPTWIST-TOKEN"), "secret");
  const RecordedRequest landed = other.LastRequest();
  EXPECT_EQ(landed.path, "/land");
  EXPECT_FALSE(landed.HasHeader("X-IPTWIST-TOKEN"));
  EXPECT_EQ(landed.Header("User-Agent"), "Orbisto");
}

class HTTPS : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORBISTO_CA_FILE", FakeService::CAFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("ORBISTO_CA_FILE"); }
};

TEST_F(HTTPS, VerifiesAgainstTheConfiguredAuthority) {
  FakeService secure(FakeScheme::HTTPS);
  TNetHTTPClient client;
  EXPECT_EQ(Send(client, secure.BaseURL() + "/")->StatusCode(), 200);
  ::unsetenv("ORBISTO_CA_FILE");
  TNetHTTPClient untrusting;
  const TFailure failure = TransportFailure([&] { Send(untrusting, secure.BaseURL() + "/"); });
  EXPECT_EQ(failure.Cause, TLSVerification);
  EXPECT_THAT(failure.Message, HasSubstr("certificate"));
}

TEST_F(HTTPS, AClientStopsTrustingTheAuthorityOnceItIsNoLongerConfigured) {
  FakeService secure(FakeScheme::HTTPS);
  TNetHTTPClient client;
  EXPECT_EQ(Send(client, secure.BaseURL() + "/")->StatusCode(), 200);
  ::unsetenv("ORBISTO_CA_FILE");
  const TFailure failure = TransportFailure([&] { Send(client, secure.BaseURL() + "/"); });
  EXPECT_EQ(failure.Cause, TLSVerification);
}

TEST_F(HTTPS, RefusesARedirectToPlainHTTP) {
  FakeService secure(FakeScheme::HTTPS);
  FakeService plain;
  secure.Answer(FakeAnswer::Redirect(302, plain.BaseURL() + "/"));
  TNetHTTPClient client;
  const TFailure failure = TransportFailure([&] {
    Send(client, secure.BaseURL() + "/", {{"X-Key", "k"}});
  });
  EXPECT_EQ(failure.Message, "Redirect from https to http refused");
  EXPECT_EQ(failure.Cause, RedirectRefused);
  EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST(HTTPMessages, DropTheUserinfoOfEveryURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"Unsupported proxy scheme for 'socks9://user:pass@127.0.0.1:1'",
       "Unsupported proxy scheme for 'socks9://127.0.0.1:1'"},
      {"via http://u%40x:p@proxy:8080/path and https://a@b/",
       "via http://proxy:8080/path and https://b/"},
      {"Could not resolve proxy: user:secret@proxy", "Could not resolve proxy: proxy"},
      {"no userinfo in http://host/a@b", "no userinfo in http://host/a@b"},
      {"Failed to connect to 127.0.0.1 port 1", "Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& [text, scrubbed] : cases) {
    EXPECT_EQ(WithoutUserinfo(text), scrubbed) << text;
  }
}

TEST(HTTPClient, ClientsOnManyThreadsAreIndependent) {
  FakeService svc;
  svc.AnswerWith([](const RecordedRequest& r) { return FakeAnswer::JSON(r.query); });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TNetHTTPClient client;
      for (int i = 0; i < 20; ++i) {
        const std::string query = std::to_string(t) + "-" + std::to_string(i);
        if (Send(client, svc.BaseURL() + "/?" + query)->ContentAsString() != query) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace orbisto
