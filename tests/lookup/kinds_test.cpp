/*
 * Pins down the public enums and exception classes that callers build on: the text of each error
 * kind, the numeric values of provider kinds, and how errors carry their fields and can be caught.
 * Nothing here runs a lookup; errors are constructed directly.
 */
#include <gtest/gtest.h>

#include <orbisto/types.h>

namespace orbisto {
namespace {

TEST(ExceptionKindText, NamesEveryKindWithoutPrefix) {
  // The text is the enumerator's name without its leading "orb".
  const std::pair<TOrbistoExceptionKind, const char*> cases[] = {
      {orbEXCEPTION_UNKNOWN, "EXCEPTION_UNKNOWN"},
      {orbEXCEPTION_HTTP, "EXCEPTION_HTTP"},
      {orbEXCEPTION_PARAMS_NOT_FOUND, "EXCEPTION_PARAMS_NOT_FOUND"},
      {orbEXCEPTION_API, "EXCEPTION_API"},
      {orbEXCEPTION_JSON_INVALID, "EXCEPTION_JSON_INVALID"},
      {orbEXCEPTION_NO_CONTENT, "EXCEPTION_NO_CONTENT"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(ExceptionKindText(kind), text);
  }
}

TEST(ProviderKind, OrdinalsAreTheWindowListOrder) {
  // Inserting a kind in the middle of the enum would shift the later values and fail here.
  EXPECT_EQ(static_cast<int>(TOrbistoProviderKind::UNKNOWN), 0);
  EXPECT_EQ(static_cast<int>(TOrbistoProviderKind::IPInfo), 1);
  EXPECT_EQ(static_cast<int>(TOrbistoProviderKind::IPApi), 4);
  EXPECT_EQ(static_cast<int>(TOrbistoProviderKind::IPLabstack), 12);
  EXPECT_EQ(static_cast<int>(TOrbistoProviderKind::MMDB), 13);
  // Checked at compile time, so a wider underlying type stops the build.
  static_assert(sizeof(TOrbistoProviderKind) == 1);
  static_assert(sizeof(TOrbistoExceptionKind) == 1);
}

TEST(Errors, KeepTheirFieldsExactlyAsPassed) {
  // The blanks around the URL and the empty message must survive, as the constructor neither trims
  // nor fills in defaults.
  const EOrbistoRequestException e(orbEXCEPTION_API, "", " http://x/ ", 404, "Not Found", "GET",
                                   "");
  EXPECT_EQ(e.Kind(), orbEXCEPTION_API);
  EXPECT_EQ(e.Provider(), "");
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.URL(), " http://x/ ");
  EXPECT_EQ(e.StatusCode(), 404);
  EXPECT_EQ(e.StatusText(), "Not Found");
  EXPECT_EQ(e.Method(), "GET");
}

TEST(Errors, RequestErrorIsCaughtAsLibraryErrorAndStandardError) {
  try {
    // Caught by reference to the base class, so the provider and message remain readable without
    // knowing the derived type.
    throw EOrbistoRequestException(orbEXCEPTION_HTTP, "#IPINFO", "u", 0, "", "GET", "boom");
  } catch (const EOrbistoException& e) {
    EXPECT_EQ(e.Provider(), "#IPINFO");
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_THROW(throw EOrbistoException(orbEXCEPTION_API, "#X", "m"), std::runtime_error);
}

}  // namespace
}  // namespace orbisto
