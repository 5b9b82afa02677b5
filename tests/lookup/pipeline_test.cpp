// The shared request pipeline, driven through the IPInfo provider against a fake service.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using enum TOrbistoProviderKind;

constexpr const char* kKey = "0123456789abcd";

// FService is declared before FSettings because members are built in that order and the settings
// need the service's address. Destruction runs the other way, so the settings go while the service
// still exists.
class Pipeline : public ::testing::Test {
 protected:
  std::string URLFor(const std::string& pPath) const { return FService.BaseURL() + pPath; }

  FakeService FService;
  test::ProviderSettings FSettings{"IPINFO", FService.BaseURL(), kKey};
};

TEST_F(Pipeline, FailureTableInItsOrderOfChecks) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    TOrbistoExceptionKind kind;
    const char* message;
    const char* statusText;
  };
  // The cases fix which check wins. The 404 body is not JSON yet gives an API error, so the status
  // is judged before the JSON; the 500 without a body gives no content, so emptiness is judged
  // before the status. White space counts as emptiness, and an API message is the body with its
  // outer white space trimmed.
  const Case cases[] = {
      {"error status with a body",
       {.status = 404, .body = " \r\n not here \t"},
       orbEXCEPTION_API,
       "not here",
       "Not Found"},
      {"own reason phrase",
       {.status = 418, .body = "{\"e\":1}", .reason = "Short And Stout"},
       orbEXCEPTION_API,
       "{\"e\":1}",
       "Short And Stout"},
      {"error status without a body",
       {.status = 500, .body = ""},
       orbEXCEPTION_NO_CONTENT,
       "Without content.",
       "Internal Server Error"},
      {"white space only",
       {.status = 200, .body = " \r\n\t "},
       orbEXCEPTION_NO_CONTENT,
       "Without content.",
       "OK"},
      {"plain words",
       {.status = 200, .body = "hello world"},
       orbEXCEPTION_JSON_INVALID,
       "JSON invalid",
       "OK"},
      {"a value and more text",
       {.status = 200, .body = "{} {}"},
       orbEXCEPTION_JSON_INVALID,
       "JSON invalid",
       "OK"},
      {"invalid UTF-8",
       {.status = 200, .body = "{\"city\":\"\xC3(\"}"},
       orbEXCEPTION_JSON_INVALID,
       "JSON invalid",
       "OK"},
      // These pass the JSON check and fail where the answer is read as an object.
      {"an array",
       {.status = 200, .body = "[1,2]"},
       orbEXCEPTION_UNKNOWN,
       "Invalid class typecast",
       "OK"},
      {"a bare number",
       {.status = 200, .body = " 42 "},
       orbEXCEPTION_UNKNOWN,
       "Invalid class typecast",
       "OK"},
      {"a bare string",
       {.status = 200, .body = "\"x\""},
       orbEXCEPTION_UNKNOWN,
       "Invalid class typecast",
       "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FService.Answer(c.answer);
    const LookupResult result = Lookup(IPInfo, "8.8.8.8");
    // ADD_FAILURE with continue lets the remaining cases run and keeps the absent error from being
    // dereferenced; an ASSERT would leave the whole test.
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    const auto& e = *result.Error;
    EXPECT_EQ(e.Kind(), c.kind) << e;
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.Provider(), "#IPINFO");
    EXPECT_EQ(e.URL(), URLFor("/8.8.8.8"));
    EXPECT_EQ(e.Method(), "GET");
    EXPECT_EQ(e.StatusCode(), c.answer.status);
    EXPECT_EQ(e.StatusText(), c.statusText);
  }
}

// The JSON check trims every code below 33; what passed it must read the same afterwards.
// The key is masked before the message is cut, so no body length leaves a piece of it.
TEST_F(Pipeline, AKeyEchoedAcrossTheCutLeavesNoPrefix) {
  const std::string key = kKey;
  // The filler runs from 4080 to 4097 bytes. The bare key of 14 characters therefore moves from
  // ending at 4094, through every position astride 4096, to starting just past it; the two
  // prefixes shift it by 6 or 7 more.
  for (std::size_t before = 4096 - key.size() - 2; before <= 4096 + 1; ++before) {
    for (const std::string& form : {key, "token=" + key, "Bearer " + key}) {
      SCOPED_TRACE(std::to_string(before) + " bytes, then " + form);
      FService.Answer({.status = 403, .body = std::string(before, 'x') + form + " trailing"});
      const LookupResult result = Lookup(IPInfo, "8.8.8.8");
      ASSERT_TRUE(result.Error);
      const std::string message = result.Error->what();
      // Looking for the first four characters finds the whole key as well as one broken off after
      // them. The filler contains none of them, and the printout skips most of it.
      EXPECT_EQ(message.find(key.substr(0, 4)), std::string::npos) << message.substr(4000);
    }
  }
}

TEST_F(Pipeline, ControlCharactersAroundTheBodyReadLikeTheCheckSawThem) {
  // The explicit length of 20 keeps the final NUL as part of the body: one control byte, 17 bytes
  // of JSON, a form feed and the NUL.
  FService.Answer({.body = std::string("\x01{\"city\":\"Lisboa\"}\x0C\0", 20)});
  const LookupResult record = Lookup(IPInfo, "8.8.8.8");
  ASSERT_TRUE(record.Response) << record;
  EXPECT_EQ(record.Response->GetCity(), "Lisboa");

  test::ProviderSettings settings("IPAPI", FService.BaseURL(), kKey);
  // This service reports a failure inside a JSON body, here 38 bytes and a NUL. The error's
  // message is the text of the "error" member, without the object around it.
  FService.Answer({.body = std::string("{\"success\":false,\"error\":{\"code\":101}}\0", 39)});
  const LookupResult failure = Lookup(IPApi, "8.8.8.8");
  ASSERT_TRUE(failure.Error) << failure;
  EXPECT_EQ(failure.Error->Kind(), orbEXCEPTION_API);
  EXPECT_STREQ(failure.Error->what(), "{\"code\":101}");
}

TEST_F(Pipeline, EveryRequestSendsTheFixedHeaders) {
  ASSERT_TRUE(Lookup(IPInfo, "8.8.8.8").Response);
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.HeaderCount("Accept"), 1u);
  EXPECT_FALSE(sent.HasHeader("Content-Type"));
  EXPECT_EQ(sent.body, "");
}

TEST_F(Pipeline, TransportFailureOfARefusedPort) {
  int port = 0;
  {
    // The fake service supplies a port number and is destroyed at the end of this block, so
    // nothing should be listening there by the time of the lookup. The second settings object then
    // takes the place of the fixture's for the same provider.
    FakeService gone;
    port = gone.Port();
  }
  test::ProviderSettings settings("IPINFO", "http://127.0.0.1:" + std::to_string(port), kKey);
  const LookupResult result = Lookup(IPInfo, "8.8.8.8");
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_HTTP) << *result.Error;
  EXPECT_NE(std::string(result.Error->what()), "");
  EXPECT_EQ(result.Error->URL(), "http://127.0.0.1:" + std::to_string(port) + "/8.8.8.8");
  // No answer arrived, so status 0 and an empty text stand for the missing status line. The
  // message is the transport's own wording, hence the check that it is merely not empty.
  EXPECT_EQ(result.Error->StatusCode(), 0);
  EXPECT_EQ(result.Error->StatusText(), "");
}

TEST_F(Pipeline, ServerThatNeverAnswersFailsWithinTheTimeout) {
  RawService silent([](RawConnection& c) { c.Stall(); });
  test::ProviderSettings settings("IPINFO", silent.BaseURL(), kKey);
  // steady_clock is not moved by changes of the system time. The bound below is the 300 ms
  // time-out plus 1500 ms of slack.
  const auto start = std::chrono::steady_clock::now();
  const LookupResult result =
      Lookup(IPInfo, "8.8.8.8", [](IOrbistoProvider& p, IOrbistoRequest&) { p.SetTimeout(300); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_HTTP) << *result.Error;
  EXPECT_LT(elapsed, std::chrono::milliseconds(300 + 1500));
}

TEST_F(Pipeline, InputRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    test::LookupSetup setup;
  };
  // A line break in the key would end its header and start a new one, so it is refused. The
  // error's URL is already filled in, unlike in the next test, and the message does not repeat the
  // text behind the break.
  const Case cases[] = {
      {"line break in the key",
       [](IOrbistoProvider& p, IOrbistoRequest&) { p.SetAPIKey("abc\r\nX-Evil: 1"); }},
      {"negative time-out", [](IOrbistoProvider& p, IOrbistoRequest&) { p.SetTimeout(-1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LookupResult result = Lookup(IPInfo, "8.8.8.8", c.setup);
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_UNKNOWN) << *result.Error;
    EXPECT_EQ(std::string(result.Error->what()).find("X-Evil"), std::string::npos);
    EXPECT_EQ(result.Error->URL(), URLFor("/8.8.8.8"));
  }
  EXPECT_EQ(FService.RequestCount(), 0u);
}

TEST_F(Pipeline, ProviderFailureBeforeTheURLIsSetLeavesItEmpty) {
  test::ProviderSettings settings("IPINFO", "ipinfo.example.test", kKey);
  const LookupResult result = Lookup(IPInfo, "8.8.8.8");
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_UNKNOWN);
  EXPECT_STREQ(result.Error->what(), "Invalid URL: \"ipinfo.example.test/8.8.8.8\" has no scheme");
  // The address fails before the provider has stored it, so the error has no URL, though the
  // method is already known.
  EXPECT_EQ(result.Error->URL(), "");
  EXPECT_EQ(result.Error->Method(), "GET");
}

TEST_F(Pipeline, BadBaseURLFailsTheLookupWithoutNamingItsValue) {
  const std::string base = FService.BaseURL();
  const std::string host = base.substr(std::string("http://").size());
  const std::string values[] = {base + "#frag", base + "?x=1", "ftp://" + host,
                                "http://u:s3cret@" + host};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    test::ProviderSettings settings("IPINFO", value, kKey);
    // The pointer is kept here because the request does not keep its provider alive. Selecting the
    // provider must succeed even with a bad address; the failure is put off until Execute.
    std::shared_ptr<IOrbistoProvider> provider;
    ASSERT_NO_THROW(provider = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(IPInfo));
    EXPECT_EQ(provider->GetURL(), "");
    try {
      provider->GetRequest()->Execute();
      ADD_FAILURE() << "executed";
    } catch (const EOrbistoRequestException& e) {
      EXPECT_EQ(e.Kind(), orbEXCEPTION_UNKNOWN);
      EXPECT_STREQ(e.what(),
                   "ORBISTO_IPINFO_URL must be an http or https URL without query, fragment or "
                   "user information");
      EXPECT_EQ(e.URL(), "");
      EXPECT_EQ(e.Provider(), "#IPINFO");
    }
  }
  EXPECT_EQ(FService.RequestCount(), 0u);
}

TEST_F(Pipeline, AServiceLeavesNothingOfItsOwnOnTheThreadForTheNext) {
  // IPTwist posts a JSON body with a Content-Type and a token header; IPInfo, next on the same
  // thread, sends a bare GET with only its own header.
  test::ProviderSettings twist("IPTWIST", FService.BaseURL(), "tw1st");
  ASSERT_TRUE(Lookup(IPTwist, "8.8.8.8").Response);
  ASSERT_TRUE(Lookup(IPInfo, "8.8.8.8").Response);
  const auto sent = FService.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_FALSE(sent[1].HasHeader("Content-Type"));
  EXPECT_FALSE(sent[1].HasHeader("X-IPTWIST-TOKEN"));
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[1].Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(Pipeline, RequestWhoseProviderIsGoneFailsClearly) {
  // The provider is a temporary here and is released at the end of this statement, since the
  // request does not own it. The request still knows the provider's name for the error.
  auto request = TOrbisto::New()->SelectProvider(IPInfo)->GetRequest();
  try {
    request->Execute();
    FAIL() << "executed without a provider";
  } catch (const EOrbistoRequestException& e) {
    EXPECT_EQ(e.Kind(), orbEXCEPTION_UNKNOWN);
    EXPECT_EQ(e.Provider(), "#IPINFO");
    EXPECT_STREQ(e.what(), "The provider of this request has been released.");
  }
  EXPECT_EQ(FService.RequestCount(), 0u);
}

TEST_F(Pipeline, SettingsAreReadAtEachExecutionAndHeadersSentOnce) {
  auto provider = TOrbisto::New()->SetIP("1.1.1.1")->SelectProvider(IPInfo);
  auto request = provider->GetRequest();
  // The key is changed after the request exists and still takes effect, trimmed of its outer
  // spaces, because it is read inside Execute.
  provider->SetAPIKey("  later-key ");
  ASSERT_NE(request->Execute(), nullptr);
  provider->SetAPIKey("");
  ASSERT_NE(request->Execute(), nullptr);
  const auto sent = FService.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer later-key");
  // The same request runs a second time, so headers kept from the first run would show up as a
  // count of 2.
  EXPECT_EQ(sent[1].HeaderCount("Authorization"), 1u);
  EXPECT_EQ(sent[1].Header("Authorization").substr(0, 6), "Bearer");
  EXPECT_EQ(sent[1].HeaderCount("User-Agent"), 1u);
}

TEST(Chain, FacadeToJSONAgainstTheFake) {
  test::ScopedTimeZone zone("UTC0");
  FakeService service;
  service.Answer({.body = R"({"ip":"8.8.8.8","hostname":"dns.google","city":"Mountain View",
    "region":"California","country":"US","loc":"37.4056,-122.0775","org":"AS15169 Google LLC",
    "postal":"94043","timezone":"America/Los_Angeles"})"});
  test::ProviderSettings settings("IPINFO", service.BaseURL(), kKey);

  // The chain works in one expression because its temporaries, the provider among them, live until
  // the whole statement ends. Storing the request alone would release the provider before Execute.
  const std::string json = TOrbisto::New()
                               ->SetIP("8.8.8.8")
                               ->SelectProvider(TOrbistoProviderKind::IPInfo)
                               ->GetRequest()
                               ->Execute()
                               ->ToJSON();
  const std::string prefix = R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":")";
  // An ASSERT, because the substr calls below throw when their start lies past the end of the
  // text.
  ASSERT_EQ(json.substr(0, prefix.size()), prefix);
  // yyyy-mm-ddThh:nn:ss.zzzZ
  EXPECT_EQ(json.substr(prefix.size() + 23, 2), "Z\"");
  // Within the date, 23 characters come before the Z; the closing quote is at 24 and the rest of
  // the record starts at 25. The UTC0 zone keeps the mark to one character.
  EXPECT_EQ(json.substr(prefix.size() + 25),
            R"(,"hostname":"dns.google","country_code":"US","country_code3":"","country_name":"",)"
            R"("country_flag":"","state":"California","city":"Mountain View","zip_code":"94043",)"
            R"("latitude":37.4056,"longitude":-122.0775,"timezone_name":"America\/Los_Angeles",)"
            R"("timezone_offset":"","isp":"AS15169 Google LLC"})");
}

}  // namespace
}  // namespace orbisto
