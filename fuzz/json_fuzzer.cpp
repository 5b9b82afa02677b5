// The JSON document on fuzzed text: the parser and the check agree, both writers give text
// that parses back to the same document, the string escaper always gives one plain ASCII
// string, and the reads never raise and keep their promises on a fuzzed path.
//
// Input: a path, a line feed, then the document (no line feed: the path is empty).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/offline_request.h"
#include "lookup/platform/json.h"

namespace orbisto::fuzz {
namespace {

bool IsASCII(std::string_view pText) {
  for (const char c : pText) {
    if (static_cast<unsigned char>(c) > 127) {
      return false;
    }
  }
  return true;
}

// Whether pText is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsUTF8(std::string_view pText) {
  std::size_t i = 0;
  while (i < pText.size()) {
    const auto lead = static_cast<unsigned char>(pText[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (i + length > pText.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(pText[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// A name that a path can spell: not empty and free of the path's own characters.
bool PathSafe(std::string_view pName) {
  return !pName.empty() && pName.find_first_of(".[]") == std::string_view::npos;
}

// Walks the document and checks that the path of each reachable value finds that value; a
// name finds the first member so named, so only first occurrences are reachable.
void CheckPaths(const TJSONValue& pRoot, const TJSONValue& pValue, const std::string& pPath,
                std::size_t& pBudget) {
  if (pBudget == 0) {
    return;
  }
  --pBudget;
  ORBISTO_FUZZ_CHECK(FindValue(&pRoot, pPath) == &pValue);
  if (pValue.IsObject()) {
    const TJSONObject& object = pValue.AsObject();
    for (const TJSONPair& pair : object.Pairs()) {
      if (PathSafe(pair.Name) && object.GetValue(pair.Name) == pair.Value.get()) {
        CheckPaths(pRoot, *pair.Value, pPath.empty() ? pair.Name : pPath + "." + pair.Name,
                   pBudget);
      }
    }
  } else if (pValue.IsArray()) {
    const auto& items = pValue.AsArray().Items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      CheckPaths(pRoot, *items[i], pPath + "[" + std::to_string(i) + "]", pBudget);
    }
  }
}

void CheckReads(const TJSONValue* pRoot, std::string_view pPath) {
  const TJSONValue* found = FindValue(pRoot, pPath);
  std::string text = "stale";
  const bool readText = TryReadText(pRoot, pPath, text);
  if (found == nullptr || found->IsObject() || found->IsArray()) {
    ORBISTO_FUZZ_CHECK(!readText && text.empty());
  } else {
    ORBISTO_FUZZ_CHECK(readText);
    if (found->IsString() || found->IsNumber()) {
      ORBISTO_FUZZ_CHECK(text == found->Text());
    } else if (found->IsNull()) {
      ORBISTO_FUZZ_CHECK(text.empty());
    } else {
      ORBISTO_FUZZ_CHECK(text == (found->Kind() == TJSONKind::True ? "true" : "false"));
    }
  }
  // Number and Boolean places are written only on success.
  constexpr long double kUntouched = -7.25L;
  long double number = kUntouched;
  if (!TryReadNumber(pRoot, pPath, number)) {
    ORBISTO_FUZZ_CHECK(number == kUntouched);
  } else {
    ORBISTO_FUZZ_CHECK(found != nullptr && (found->IsNumber() || found->IsString()));
    ORBISTO_FUZZ_CHECK(number == number);  // never NaN
  }
  for (const bool start : {false, true}) {
    bool value = start;
    if (!TryReadBoolean(pRoot, pPath, value)) {
      ORBISTO_FUZZ_CHECK(value == start);
    } else {
      ORBISTO_FUZZ_CHECK(found != nullptr && !found->IsNull() && !found->IsObject() &&
                         !found->IsArray());
    }
  }
}

}  // namespace
}  // namespace orbisto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t pSize) {
  using namespace orbisto;
  using namespace orbisto::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(pData), pSize);
  const std::size_t newline = input.find('\n');
  const std::string_view path =
      newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  const auto root = ParseJSONValue(text);
  ORBISTO_FUZZ_CHECK(IsJSONValue(text) == (root != nullptr));
  ORBISTO_FUZZ_CHECK(!root || IsUTF8(text));
  CheckReads(root.get(), path);
  CheckReads(nullptr, path);

  if (root) {
    const std::string compact = root->ToJSON();
    ORBISTO_FUZZ_CHECK(IsASCII(compact));
    const auto fromCompact = ParseJSONValue(compact);
    ORBISTO_FUZZ_CHECK(fromCompact && fromCompact->ToJSON() == compact);
    // The indented form is for people: it leaves control characters other than the five short
    // escapes as they stand, which no JSON parser takes back. Without them it must parse.
    const bool rawControls =
        compact.find("\\u000") != std::string::npos || compact.find("\\u001") != std::string::npos;
    for (const int indent : {0, 2, 4}) {
      const std::string indented = root->Format(indent);
      const auto fromIndented = ParseJSONValue(indented);
      ORBISTO_FUZZ_CHECK(rawControls || (fromIndented && fromIndented->ToJSON() == compact));
    }
    std::size_t budget = 4096;
    CheckPaths(*root, *root, "", budget);
  }

  // Any bytes at all become one ASCII string literal; valid UTF-8 comes back unchanged.
  const std::string escaped = EscapeJSONString(input);
  ORBISTO_FUZZ_CHECK(IsASCII(escaped));
  const auto string = ParseJSONValue(escaped);
  ORBISTO_FUZZ_CHECK(string && string->IsString());
  ORBISTO_FUZZ_CHECK(!IsUTF8(input) || string->Text() == input);
  ORBISTO_FUZZ_CHECK(EscapeJSONString(string->Text()) == escaped);
  return 0;
}
