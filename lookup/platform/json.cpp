#include "lookup/platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// Null, booleans, numbers and strings: the kinds that carry no children.
class TJSONScalar final : public TJSONValue {
 public:
  TJSONScalar(TJSONKind pKind, std::string pText) : TJSONValue(pKind, std::move(pText)) {}
};

// A missing value would crash every writer; it is kept as JSON null instead.
std::unique_ptr<TJSONValue> OrNull(std::unique_ptr<TJSONValue> pValue) {
  return pValue ? std::move(pValue) : TJSONValue::MakeNull();
}

// What a document has used of its caps; the parse stops at the first one passed.
class TJSONLimits {
 public:
  bool AddValue() noexcept { return ++FValues <= kMaxJSONValues; }
  bool AddText(std::size_t pBytes) noexcept { return (FTextBytes += pBytes) <= kMaxJSONTextBytes; }

  TJSONFault Fault() const noexcept {
    if (FValues > kMaxJSONValues) {
      return TJSONFault::TooManyValues;
    }
    return FTextBytes > kMaxJSONTextBytes ? TJSONFault::TooMuchText : TJSONFault::Invalid;
  }

 private:
  std::size_t FValues = 0;
  std::size_t FTextBytes = 0;
};

// ---------------------------------------------------------------------------------------------
// Parsing: nlohmann's parser is iterative and reports events; this builds our tree from them.

class TJSONBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Put(TJSONValue::MakeNull()); }
  bool boolean(bool pValue) { return Put(TJSONValue::MakeBoolean(pValue)); }
  bool number_integer(json::number_integer_t pValue) { return PutInteger(pValue); }
  bool number_unsigned(json::number_unsigned_t pValue) { return PutInteger(pValue); }
  // Floats arrive with the text of the document, except that the lexer has put the process
  // locale's decimal separator in place of "."; the number grammar has no other such byte.
  bool number_float(json::number_float_t /*pValue*/, const json::string_t& pText) {
    std::string lText = pText;
    for (char& c : lText) {
      if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') {
        c = '.';
      }
    }
    return Put(TJSONValue::MakeNumber(std::move(lText)));
  }
  bool string(json::string_t& pText) {
    return FLimits.AddText(pText.size()) && Put(TJSONValue::MakeString(std::move(pText)));
  }
  bool binary(json::binary_t& /*pValue*/) { return false; }  // never sent for JSON text
  bool start_object(std::size_t /*pCount*/) { return Open(TJSONObject::Make()); }
  bool key(json::string_t& pName) {
    FKey = std::move(pName);
    return FLimits.AddText(FKey.size());
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*pCount*/) { return Open(TJSONArray::Make()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*pPosition*/, const std::string& /*pToken*/,
                   const json::exception& /*pError*/) {
    return false;
  }

  std::unique_ptr<TJSONValue> Take() { return std::move(FRoot); }
  const TJSONLimits& Limits() const noexcept { return FLimits; }

 private:
  // Integers come without their text; to_chars writes every one back exactly (but -0).
  template <typename T>
  bool PutInteger(T pValue) {
    std::array<char, 24> lBuffer{};
    const auto lResult = std::to_chars(lBuffer.data(), lBuffer.data() + lBuffer.size(), pValue);
    return Put(TJSONValue::MakeNumber(std::string(lBuffer.data(), lResult.ptr)));
  }

  template <typename TContainer>
  bool Open(std::unique_ptr<TContainer> pContainer) {
    if (FOpen.size() >= kMaxJSONDepth) {
      return false;
    }
    TJSONValue* lRaw = pContainer.get();
    if (!Put(std::move(pContainer))) {
      return false;
    }
    FOpen.push_back(lRaw);
    return true;
  }

  bool Close() {
    FOpen.pop_back();
    return true;
  }

  bool Put(std::unique_ptr<TJSONValue> pValue) {
    if (!FLimits.AddValue()) {
      return false;
    }
    if (FOpen.empty()) {
      FRoot = std::move(pValue);
    } else if (FOpen.back()->IsArray()) {
      static_cast<TJSONArray*>(FOpen.back())->Add(std::move(pValue));
    } else {
      static_cast<TJSONObject*>(FOpen.back())->AddPair(std::move(FKey), std::move(pValue));
    }
    return true;
  }

  std::unique_ptr<TJSONValue> FRoot;
  std::vector<TJSONValue*> FOpen;  // the containers not yet closed, innermost last
  std::string FKey;                // the name of the member whose value comes next
  TJSONLimits FLimits;
};

// ---------------------------------------------------------------------------------------------
// Writing strings.

void AppendU16Escape(std::string& pOut, unsigned pCode) {
  const char lEscape[6] = {'\\',
                           'u',
                           kHexDigits[(pCode >> 12) & 0xF],
                           kHexDigits[(pCode >> 8) & 0xF],
                           kHexDigits[(pCode >> 4) & 0xF],
                           kHexDigits[pCode & 0xF]};
  pOut.append(lEscape, sizeof lEscape);
}

// The short escape of a byte, or 0 when it has none.
constexpr char ShortEscape(unsigned char pByte) {
  switch (pByte) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

// Bytes that stand as they are in the strict (ASCII) form: printable ASCII and 127.
constexpr std::array<bool, 256> kPlainStrict = [] {
  std::array<bool, 256> lTable{};
  for (unsigned lByte = 32; lByte <= 127; ++lByte) {
    lTable[lByte] = ShortEscape(static_cast<unsigned char>(lByte)) == 0;
  }
  return lTable;
}();

// Bytes that stand as they are in the light form: all but the eight short escapes.
constexpr std::array<bool, 256> kPlainLight = [] {
  std::array<bool, 256> lTable{};
  for (unsigned lByte = 0; lByte < 256; ++lByte) {
    lTable[lByte] = ShortEscape(static_cast<unsigned char>(lByte)) == 0;
  }
  return lTable;
}();

// Decodes one UTF-8 sequence starting at pText[pPos] (a byte >= 0x80). Returns the code point
// and advances pPos past it; on a bad sequence returns 0xFFFD and advances past its longest
// valid beginning (at least one byte), so each bad sequence yields one replacement.
unsigned DecodeUTF8(std::string_view pText, std::size_t& pPos) {
  const auto lByte = [&](std::size_t pAt) { return static_cast<unsigned char>(pText[pAt]); };
  const unsigned lLead = lByte(pPos);
  std::size_t lLength = 0;
  unsigned lCode = 0;
  unsigned char lLow = 0x80;   // range of the second byte, which also rules out overlong
  unsigned char lHigh = 0xBF;  // forms, surrogates and code points past U+10FFFF
  if (lLead >= 0xC2 && lLead <= 0xDF) {
    lLength = 2;
    lCode = lLead & 0x1F;
  } else if (lLead >= 0xE0 && lLead <= 0xEF) {
    lLength = 3;
    lCode = lLead & 0x0F;
    lLow = lLead == 0xE0 ? 0xA0 : 0x80;
    lHigh = lLead == 0xED ? 0x9F : 0xBF;
  } else if (lLead >= 0xF0 && lLead <= 0xF4) {
    lLength = 4;
    lCode = lLead & 0x07;
    lLow = lLead == 0xF0 ? 0x90 : 0x80;
    lHigh = lLead == 0xF4 ? 0x8F : 0xBF;
  } else {
    ++pPos;
    return 0xFFFD;
  }
  std::size_t lAt = pPos + 1;
  for (std::size_t lIndex = 1; lIndex < lLength; ++lIndex, ++lAt) {
    if (lAt >= pText.size() || lByte(lAt) < lLow || lByte(lAt) > lHigh) {
      pPos = lAt;
      return 0xFFFD;
    }
    lCode = (lCode << 6) | (lByte(lAt) & 0x3F);
    lLow = 0x80;
    lHigh = 0xBF;
  }
  pPos = lAt;
  return lCode;
}

// Appends pText as a quoted JSON string. The strict form writes every code point outside
// 32..127 as \uXXXX (pure ASCII out); the light form leaves them as they stand.
void AppendQuoted(std::string& pOut, std::string_view pText, bool pStrict) {
  const std::array<bool, 256>& lPlain = pStrict ? kPlainStrict : kPlainLight;
  pOut.push_back('"');
  std::size_t lPos = 0;
  while (lPos < pText.size()) {
    std::size_t lRun = lPos;
    while (lRun < pText.size() && lPlain[static_cast<unsigned char>(pText[lRun])]) {
      ++lRun;
    }
    pOut.append(pText.data() + lPos, lRun - lPos);
    lPos = lRun;
    if (lPos == pText.size()) {
      break;
    }
    const auto lByte = static_cast<unsigned char>(pText[lPos]);
    if (const char lShort = ShortEscape(lByte); lShort != 0) {
      pOut.push_back('\\');
      pOut.push_back(lShort);
      ++lPos;
    } else if (lByte < 0x80) {
      AppendU16Escape(pOut, lByte);
      ++lPos;
    } else {
      const unsigned lCode = DecodeUTF8(pText, lPos);
      if (lCode > 0xFFFF) {
        AppendU16Escape(pOut, 0xD800 + ((lCode - 0x10000) >> 10));
        AppendU16Escape(pOut, 0xDC00 + ((lCode - 0x10000) & 0x3FF));
      } else {
        AppendU16Escape(pOut, lCode);
      }
    }
  }
  pOut.push_back('"');
}

char* WriteU16Escape(char* pOut, unsigned pCode) {
  pOut[0] = '\\';
  pOut[1] = 'u';
  pOut[2] = kHexDigits[(pCode >> 12) & 0xF];
  pOut[3] = kHexDigits[(pCode >> 8) & 0xF];
  pOut[4] = kHexDigits[(pCode >> 4) & 0xF];
  pOut[5] = kHexDigits[pCode & 0xF];
  return pOut + 6;
}

// Whether any of the eight bytes needs an escape in the strict form: below 32, from 128 on,
// a quote, a backslash or a slash. It may answer yes for a word that needs none (a borrow
// from a byte that does), never no for one that does.
bool NeedsEscape(std::uint64_t pWord) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto zeroIn = [](std::uint64_t pValue) { return (pValue - kOnes) & ~pValue; };
  const std::uint64_t lHits = pWord | (pWord - kOnes * 0x20) | zeroIn(pWord ^ (kOnes * '"')) |
                              zeroIn(pWord ^ (kOnes * '\\')) | zeroIn(pWord ^ (kOnes * '/'));
  return (lHits & kHigh) != 0;
}

// AppendQuoted's strict form written at pOut: eight bytes at a time while none needs an
// escape.
char* WriteQuotedStrict(char* pOut, std::string_view pText) {
  *pOut++ = '"';
  const char* const lBegin = pText.data();
  const char* const lEnd = lBegin + pText.size();
  const char* lAt = lBegin;
  while (lAt < lEnd) {
    if (lEnd - lAt >= 8) {
      std::uint64_t lWord = 0;
      std::memcpy(&lWord, lAt, sizeof lWord);
      if (!NeedsEscape(lWord)) {
        std::memcpy(pOut, lAt, sizeof lWord);
        pOut += sizeof lWord;
        lAt += sizeof lWord;
        continue;
      }
    }
    const char* const lStop = lEnd - lAt > 8 ? lAt + 8 : lEnd;
    while (lAt < lStop) {
      const auto lByte = static_cast<unsigned char>(*lAt);
      if (kPlainStrict[lByte]) {
        *pOut++ = *lAt++;
      } else if (const char lShort = ShortEscape(lByte); lShort != 0) {
        *pOut++ = '\\';
        *pOut++ = lShort;
        ++lAt;
      } else if (lByte < 0x80) {
        pOut = WriteU16Escape(pOut, lByte);
        ++lAt;
      } else {
        std::size_t lPos = static_cast<std::size_t>(lAt - lBegin);
        const unsigned lCode = DecodeUTF8(pText, lPos);
        lAt = lBegin + lPos;
        if (lCode > 0xFFFF) {
          pOut = WriteU16Escape(pOut, 0xD800 + ((lCode - 0x10000) >> 10));
          pOut = WriteU16Escape(pOut, 0xDC00 + ((lCode - 0x10000) & 0x3FF));
        } else {
          pOut = WriteU16Escape(pOut, lCode);
        }
      }
    }
  }
  *pOut++ = '"';
  return pOut;
}

// ---------------------------------------------------------------------------------------------
// Writing values. Recursion is bounded by the depth the parser accepts.

void AppendScalar(std::string& pOut, const TJSONValue& pValue, bool pStrict) {
  switch (pValue.Kind()) {
    case TJSONKind::Null:
      pOut += "null";
      break;
    case TJSONKind::False:
      pOut += "false";
      break;
    case TJSONKind::True:
      pOut += "true";
      break;
    case TJSONKind::Number:
      pOut += pValue.Text();
      break;
    case TJSONKind::String:
      AppendQuoted(pOut, pValue.Text(), pStrict);
      break;
    case TJSONKind::Object:
    case TJSONKind::Array:
      break;
  }
}

void AppendCompact(std::string& pOut, const TJSONValue& pValue) {
  if (pValue.IsObject()) {
    pOut.push_back('{');
    bool lFirst = true;
    for (const TJSONPair& lPair : pValue.AsObject().Pairs()) {
      if (!lFirst) {
        pOut.push_back(',');
      }
      lFirst = false;
      AppendQuoted(pOut, lPair.Name, true);
      pOut.push_back(':');
      AppendCompact(pOut, *lPair.Value);
    }
    pOut.push_back('}');
  } else if (pValue.IsArray()) {
    pOut.push_back('[');
    bool lFirst = true;
    for (const auto& lItem : pValue.AsArray().Items()) {
      if (!lFirst) {
        pOut.push_back(',');
      }
      lFirst = false;
      AppendCompact(pOut, *lItem);
    }
    pOut.push_back(']');
  } else {
    AppendScalar(pOut, pValue, true);
  }
}

void AppendLineBreak(std::string& pOut, std::size_t pSpaces) {
  pOut += "\r\n";
  pOut.append(pSpaces, ' ');
}

void AppendIndented(std::string& pOut, const TJSONValue& pValue, std::size_t pIndent,
                    std::size_t pLevel) {
  const std::size_t lInner = pIndent * (pLevel + 1);
  if (pValue.IsObject()) {
    const auto& lPairs = pValue.AsObject().Pairs();
    if (lPairs.empty()) {
      pOut += "{}";
      return;
    }
    pOut.push_back('{');
    for (std::size_t lIndex = 0; lIndex < lPairs.size(); ++lIndex) {
      if (lIndex > 0) {
        pOut.push_back(',');
      }
      AppendLineBreak(pOut, lInner);
      AppendQuoted(pOut, lPairs[lIndex].Name, false);
      pOut += ": ";
      AppendIndented(pOut, *lPairs[lIndex].Value, pIndent, pLevel + 1);
    }
    AppendLineBreak(pOut, pIndent * pLevel);
    pOut.push_back('}');
  } else if (pValue.IsArray()) {
    const auto& lItems = pValue.AsArray().Items();
    if (lItems.empty()) {
      pOut += "[]";
      return;
    }
    pOut.push_back('[');
    for (std::size_t lIndex = 0; lIndex < lItems.size(); ++lIndex) {
      if (lIndex > 0) {
        pOut.push_back(',');
      }
      AppendLineBreak(pOut, lInner);
      AppendIndented(pOut, *lItems[lIndex], pIndent, pLevel + 1);
    }
    AppendLineBreak(pOut, pIndent * pLevel);
    pOut.push_back(']');
  } else {
    AppendScalar(pOut, pValue, false);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TJSONValue> TJSONValue::MakeNull() {
  return std::make_unique<TJSONScalar>(TJSONKind::Null, std::string());
}

std::unique_ptr<TJSONValue> TJSONValue::MakeBoolean(bool pValue) {
  return std::make_unique<TJSONScalar>(pValue ? TJSONKind::True : TJSONKind::False, std::string());
}

std::unique_ptr<TJSONValue> TJSONValue::MakeNumber(std::string pText) {
  return std::make_unique<TJSONScalar>(TJSONKind::Number, std::move(pText));
}

std::unique_ptr<TJSONValue> TJSONValue::MakeString(std::string pText) {
  return std::make_unique<TJSONScalar>(TJSONKind::String, std::move(pText));
}

const TJSONObject& TJSONValue::AsObject() const {
  if (!IsObject()) {
    throw EInvalidCast();
  }
  return static_cast<const TJSONObject&>(*this);
}

const TJSONArray& TJSONValue::AsArray() const {
  if (!IsArray()) {
    throw EInvalidCast();
  }
  return static_cast<const TJSONArray&>(*this);
}

std::string TJSONValue::ToJSON() const {
  std::string lOut;
  AppendCompact(lOut, *this);
  return lOut;
}

std::string TJSONValue::Format(int pIndent) const {
  std::string lOut;
  AppendIndented(lOut, *this, pIndent > 0 ? static_cast<std::size_t>(pIndent) : 0, 0);
  return lOut;
}

const TJSONValue* TJSONObject::GetValue(std::string_view pName) const noexcept {
  for (const TJSONPair& lPair : FPairs) {
    if (lPair.Name == pName) {
      return lPair.Value.get();
    }
  }
  return nullptr;
}

TJSONObject& TJSONObject::AddPair(std::string pName, std::unique_ptr<TJSONValue> pValue) {
  FPairs.push_back(TJSONPair{std::move(pName), OrNull(std::move(pValue))});
  return *this;
}

TJSONObject& TJSONObject::AddPair(std::string pName, std::string pText) {
  return AddPair(std::move(pName), MakeString(std::move(pText)));
}

const TJSONValue* TJSONArray::Get(std::size_t pIndex) const noexcept {
  return pIndex < FItems.size() ? FItems[pIndex].get() : nullptr;
}

TJSONArray& TJSONArray::Add(std::unique_ptr<TJSONValue> pValue) {
  FItems.push_back(OrNull(std::move(pValue)));
  return *this;
}

namespace {

// The same events and limits as TJSONBuilder, keeping only counts: a check that allocates
// nothing.
class TJSONChecker {
 public:
  using json = nlohmann::json;

  bool null() { return FLimits.AddValue(); }
  bool boolean(bool /*pValue*/) { return FLimits.AddValue(); }
  bool number_integer(json::number_integer_t /*pValue*/) { return FLimits.AddValue(); }
  bool number_unsigned(json::number_unsigned_t /*pValue*/) { return FLimits.AddValue(); }
  bool number_float(json::number_float_t /*pValue*/, const json::string_t& /*pText*/) {
    return FLimits.AddValue();
  }
  bool string(json::string_t& pText) { return FLimits.AddText(pText.size()) && FLimits.AddValue(); }
  bool binary(json::binary_t& /*pValue*/) { return false; }
  bool start_object(std::size_t /*pCount*/) { return Open(); }
  bool key(json::string_t& pName) { return FLimits.AddText(pName.size()); }
  bool end_object() { return --FDepth, true; }
  bool start_array(std::size_t /*pCount*/) { return Open(); }
  bool end_array() { return --FDepth, true; }
  bool parse_error(std::size_t /*pPosition*/, const std::string& /*pToken*/,
                   const json::exception& /*pError*/) {
    return false;
  }

 private:
  bool Open() { return ++FDepth <= kMaxJSONDepth && FLimits.AddValue(); }

  std::size_t FDepth = 0;
  TJSONLimits FLimits;
};

template <typename THandler>
bool RunParser(std::string_view pText, THandler& pHandler) {
  // nlohmann skips a byte order mark and stops at a NUL byte as if the text ended there.
  // Neither is allowed outside a string, nor a raw NUL inside one, so both are refused here.
  if (pText.starts_with("\xEF\xBB\xBF") || pText.find('\0') != std::string_view::npos) {
    return false;
  }
  try {
    return nlohmann::json::sax_parse(pText, &pHandler, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view pText, TJSONFault* pFault) {
  TJSONBuilder lBuilder;
  const bool lAccepted = RunParser(pText, lBuilder);
  if (pFault != nullptr) {
    *pFault = lAccepted ? TJSONFault::None : lBuilder.Limits().Fault();
  }
  return lAccepted ? lBuilder.Take() : nullptr;
}

bool IsJSONValue(std::string_view pText) {
  TJSONChecker lChecker;
  return RunParser(pText, lChecker);
}

const TJSONValue* FindValue(const TJSONValue* pRoot, std::string_view pPath) noexcept {
  const TJSONValue* lCurrent = pRoot;
  std::size_t lPos = 0;
  bool lFirst = true;
  while (lCurrent != nullptr && lPos < pPath.size()) {
    if (pPath[lPos] == '[') {
      const std::size_t lClose = pPath.find(']', lPos + 1);
      if (lClose == std::string_view::npos || lClose == lPos + 1) {
        return nullptr;
      }
      std::size_t lIndex = 0;
      const char* lBegin = pPath.data() + lPos + 1;
      const char* lEnd = pPath.data() + lClose;
      const auto lResult = std::from_chars(lBegin, lEnd, lIndex);
      if (lResult.ec != std::errc() || lResult.ptr != lEnd || !lCurrent->IsArray()) {
        return nullptr;
      }
      lCurrent = static_cast<const TJSONArray*>(lCurrent)->Get(lIndex);
      lPos = lClose + 1;
    } else {
      // A name follows the start of the path or a full stop.
      if (!lFirst) {
        if (pPath[lPos] != '.') {
          return nullptr;
        }
        ++lPos;
      }
      const std::size_t lEnd = std::min(pPath.find_first_of(".[]", lPos), pPath.size());
      if (lEnd == lPos || (lEnd < pPath.size() && pPath[lEnd] == ']') || !lCurrent->IsObject()) {
        return nullptr;
      }
      lCurrent =
          static_cast<const TJSONObject*>(lCurrent)->GetValue(pPath.substr(lPos, lEnd - lPos));
      lPos = lEnd;
    }
    lFirst = false;
  }
  return lCurrent;
}

void AppendJSONString(std::string& pOut, std::string_view pText) {
  AppendQuoted(pOut, pText, true);
}

char* WriteJSONString(char* pOut, std::string_view pText) {
  return WriteQuotedStrict(pOut, pText);
}

std::string EscapeJSONString(std::string_view pText) {
  std::string lOut;
  lOut.reserve(pText.size() + pText.size() / 8 + 2);
  AppendQuoted(lOut, pText, true);
  return lOut;
}

// ---- Typed reads ----

bool TryReadText(const TJSONValue* pRoot, std::string_view pPath, std::string& pText) {
  pText.clear();
  const TJSONValue* value = FindValue(pRoot, pPath);
  if (value == nullptr) {
    return false;
  }
  switch (value->Kind()) {
    case TJSONKind::String:
    case TJSONKind::Number:
      pText = value->Text();
      return true;
    case TJSONKind::True:
      pText = "true";
      return true;
    case TJSONKind::False:
      pText = "false";
      return true;
    case TJSONKind::Null:
      return true;
    case TJSONKind::Object:
    case TJSONKind::Array:
      break;
  }
  return false;
}

bool TryReadNumber(const TJSONValue* pRoot, std::string_view pPath, long double& pNumber) {
  const TJSONValue* value = FindValue(pRoot, pPath);
  if (value == nullptr || !(value->IsNumber() || value->IsString())) {
    return false;
  }
  return TryStrToFloat(value->Text(), pNumber);
}

bool TryReadBoolean(const TJSONValue* pRoot, std::string_view pPath, bool& pValue) {
  const TJSONValue* value = FindValue(pRoot, pPath);
  if (value == nullptr) {
    return false;
  }
  switch (value->Kind()) {
    case TJSONKind::True:
      pValue = true;
      return true;
    case TJSONKind::False:
      pValue = false;
      return true;
    case TJSONKind::String:
    case TJSONKind::Number:
      return TryStrToBool(value->Text(), pValue);
    default:
      return false;
  }
}

}  // namespace orbisto
