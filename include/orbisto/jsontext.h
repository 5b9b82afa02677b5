// A record's JSON text read the way a front end shows it: indented, members in the order the
// text holds them, and one member at a time as text. Public because the window (and any other
// front end) shows the record so, and must not reach into the library's private JSON layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <orbisto/export.h>

namespace orbisto {

class ORBISTO_API TOrbistoJSONText {
 public:
  // nullptr unless pJSON is exactly one JSON object.
  static std::unique_ptr<TOrbistoJSONText> Parse(std::string_view pJSON);
  ~TOrbistoJSONText();
  TOrbistoJSONText(const TOrbistoJSONText&) = delete;
  TOrbistoJSONText& operator=(const TOrbistoJSONText&) = delete;

  // pIndent spaces a level, CR LF line breaks, strings with the light escapes only (b t n f r,
  // quote, slash, backslash), numbers as written.
  std::string Format(int pIndent = 4) const;
  // A member as text: a string's content, a number as written, empty for null. pName reads
  // as a path ("a.b[2]"), as the library's own reads do. False, with pText empty, when the
  // member is missing or is not readable as text.
  bool TryReadText(std::string_view pName, std::string& pText) const;

 private:
  struct TImpl;
  explicit TOrbistoJSONText(std::unique_ptr<TImpl> pImpl);
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace orbisto
