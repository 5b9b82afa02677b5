// Hiding access keys in text meant for a person or a file: an error's message and URL, a
// record a service echoed a key into. Public because every front end shows failed requests,
// and the forms a key takes are the library's own: only the library knows how it writes a
// key into a path, a query, a header or a body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <orbisto/export.h>

namespace orbisto {

// The forms of a set of keys, worked out once; applying them is cheap enough for every record
// of a batch. A form is the key as given, percent-encoded (upper- or lower-case hex, a space
// as %20 or "+", each set of characters the library leaves unencoded), JSON-escaped, after
// "=" (a query parameter) and after "Bearer " (a header).
class ORBISTO_API TOrbistoKeyMask {
 public:
  // Record text keeps the bare text of a shorter key: it could be an ordinary word there.
  static constexpr std::size_t kRecordMinimum = 8;

  TOrbistoKeyMask() = default;                                      // masks nothing
  explicit TOrbistoKeyMask(const std::vector<std::string>& pKeys);  // empty keys are skipped
  // The keys set in this process's settings for every service.
  static TOrbistoKeyMask FromSettings();

  bool Empty() const noexcept { return FForms.Forms.empty(); }
  // Every form of every key replaced by "***" ("Bearer ***", "key=***").
  void Apply(std::string& pText) const;
  // As Apply, except that the bare text of a key shorter than kRecordMinimum stays.
  void ApplyToRecord(std::string& pText) const;

 private:
  struct TForm {
    std::string Text;
    std::size_t Kept = 0;  // a prefix ("Bearer ", "=") left in front of the "***"
  };
  // Forms by their first byte, the longest first: the text is scanned once, and at each place
  // only the forms that start with its byte are tried.
  struct TFormSet {
    std::vector<TForm> Forms;
    std::array<std::uint16_t, 257> Start{};  // byte b's forms: Forms[Start[b]] to [Start[b + 1]]
    void Index();
    void Apply(std::string& pText) const;
  };

  TFormSet FForms;
  TFormSet FRecordForms;
};

// pText with every form of pKey replaced by "***"; an empty key leaves pText unchanged.
ORBISTO_API std::string OrbistoMaskKey(std::string pText, const std::string& pKey);

// The access keys set in this process's settings, one per service that has one.
ORBISTO_API std::vector<std::string> OrbistoConfiguredKeys();

}  // namespace orbisto
