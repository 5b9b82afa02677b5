// Orbisto's JSON document: members keep document order (duplicates too), numbers keep the
// text they were written with, and a parse accepts exactly one value with only white space
// around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

// Raised when a JSON value is taken as a type it is not (an array read as an object).
class EInvalidCast : public std::runtime_error {
 public:
  EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

enum class TJSONKind : std::uint8_t { Null, False, True, Number, String, Object, Array };

class TJSONObject;
class TJSONArray;

class TJSONValue {
 public:
  virtual ~TJSONValue() = default;
  TJSONValue(const TJSONValue&) = delete;
  TJSONValue& operator=(const TJSONValue&) = delete;

  static std::unique_ptr<TJSONValue> MakeNull();
  static std::unique_ptr<TJSONValue> MakeBoolean(bool pValue);
  // pText must be a JSON number text; it is kept as given.
  static std::unique_ptr<TJSONValue> MakeNumber(std::string pText);
  static std::unique_ptr<TJSONValue> MakeString(std::string pText);

  TJSONKind Kind() const noexcept { return FKind; }
  bool IsNull() const noexcept { return FKind == TJSONKind::Null; }
  bool IsBoolean() const noexcept { return FKind == TJSONKind::True || FKind == TJSONKind::False; }
  bool IsNumber() const noexcept { return FKind == TJSONKind::Number; }
  bool IsString() const noexcept { return FKind == TJSONKind::String; }
  bool IsObject() const noexcept { return FKind == TJSONKind::Object; }
  bool IsArray() const noexcept { return FKind == TJSONKind::Array; }

  // A string's content (UTF-8, escapes resolved) or a number's text as written; empty otherwise.
  const std::string& Text() const noexcept { return FText; }

  // Raise EInvalidCast when the value is of another kind.
  const TJSONObject& AsObject() const;
  const TJSONArray& AsArray() const;

  // Compact text: no white space between tokens; strings escaped as EscapeJSONString does.
  std::string ToJSON() const;
  // Indented text: pIndent spaces a level, CR LF line breaks, strings with the light escapes
  // only (b t n f r, quote, slash, backslash); every other character as it stands.
  std::string Format(int pIndent = 4) const;

 protected:
  TJSONValue(TJSONKind pKind, std::string pText) : FKind(pKind), FText(std::move(pText)) {}

 private:
  TJSONKind FKind;
  std::string FText;
};

struct TJSONPair {
  std::string Name;
  std::unique_ptr<TJSONValue> Value;
};

class TJSONObject final : public TJSONValue {
 public:
  TJSONObject() : TJSONValue(TJSONKind::Object, {}) {}
  static std::unique_ptr<TJSONObject> Make() { return std::make_unique<TJSONObject>(); }

  // The first member whose name is exactly pName; nullptr when there is none.
  const TJSONValue* GetValue(std::string_view pName) const noexcept;
  std::size_t Count() const noexcept { return FPairs.size(); }
  const std::vector<TJSONPair>& Pairs() const noexcept { return FPairs; }

  TJSONObject& AddPair(std::string pName, std::unique_ptr<TJSONValue> pValue);
  TJSONObject& AddPair(std::string pName, std::string pText);  // a string member

 private:
  std::vector<TJSONPair> FPairs;
};

class TJSONArray final : public TJSONValue {
 public:
  TJSONArray() : TJSONValue(TJSONKind::Array, {}) {}
  static std::unique_ptr<TJSONArray> Make() { return std::make_unique<TJSONArray>(); }

  std::size_t Count() const noexcept { return FItems.size(); }
  // nullptr when pIndex is past the end.
  const TJSONValue* Get(std::size_t pIndex) const noexcept;
  const std::vector<std::unique_ptr<TJSONValue>>& Items() const noexcept { return FItems; }

  TJSONArray& Add(std::unique_ptr<TJSONValue> pValue);

 private:
  std::vector<std::unique_ptr<TJSONValue>> FItems;
};

// Deeper documents are refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxJSONDepth = 512;
// A geolocation answer holds a few hundred values. A tree costs several times its text, so
// a 16 MiB answer of tiny values is refused long before it could cost hundreds of MiB.
inline constexpr std::size_t kMaxJSONValues = 100000;
// Strings and member names together; an answer's texts are a few KiB.
inline constexpr std::size_t kMaxJSONTextBytes = 1024 * 1024;

// Why a parse refused its text.
enum class TJSONFault : std::uint8_t { None, Invalid, TooManyValues, TooMuchText };

// Parses pText (UTF-8) as exactly one JSON value with only white space around it.
// Returns nullptr for anything else: bad syntax, trailing text, invalid UTF-8, nesting past
// kMaxJSONDepth, more than kMaxJSONValues values or kMaxJSONTextBytes of text, a number
// outside the double range.
// Never raises for bad input. pFault, when given, tells which (None on success).
std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view pText, TJSONFault* pFault = nullptr);

// Whether ParseJSONValue would accept pText, without building the document.
bool IsJSONValue(std::string_view pText);

// The value at a path: member names joined by "." with "[n]" selecting an array element
// ("a.b[2].c"). An empty path is pRoot itself. nullptr when any step does not apply.
const TJSONValue* FindValue(const TJSONValue* pRoot, std::string_view pPath) noexcept;

// A JSON string literal with its quotes: quote, backslash and slash escaped, b t n f r as
// their short escapes, every other code point below 32 or above 127 as \uXXXX (uppercase
// hex, UTF-16 surrogate pairs above U+FFFF). Invalid UTF-8 bytes become \uFFFD. The result
// is plain ASCII.
std::string EscapeJSONString(std::string_view pText);
// EscapeJSONString's text, appended.
void AppendJSONString(std::string& pOut, std::string_view pText);
// EscapeJSONString's text written at pOut, which has room for JSONStringRoom(pText.size())
// bytes; returns its end.
constexpr std::size_t JSONStringRoom(std::size_t pBytes) noexcept {
  return 6 * pBytes + 2;
}
char* WriteJSONString(char* pOut, std::string_view pText);

// A JSON read never raises: a missing member or a failed conversion answers false.
// pPath is a member name, or names joined by "." with "[n]" for array positions.
// The text place is emptied first; number and Boolean places are written only on success.
bool TryReadText(const TJSONValue* pRoot, std::string_view pPath, std::string& pText);
bool TryReadNumber(const TJSONValue* pRoot, std::string_view pPath, long double& pNumber);
bool TryReadBoolean(const TJSONValue* pRoot, std::string_view pPath, bool& pValue);

}  // namespace orbisto
