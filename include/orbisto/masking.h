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

// A set of keys, recognised in every form a text can carry them: as given, with any of their
// bytes percent-encoded (either hex case, "+" for a space), JSON-escaped ("\u0041", "\/"), or
// any mix of these. Matching decodes as it goes, so no list of forms can miss one; applying
// it is cheap enough for every record of a batch.
class ORBISTO_API TOrbistoKeyMask {
 public:
  // Record text keeps the bare text of a shorter key: it could be an ordinary word there.
  static constexpr std::size_t kRecordMinimum = 8;

  TOrbistoKeyMask() = default;                                      // masks no key
  explicit TOrbistoKeyMask(const std::vector<std::string>& pKeys);  // empty keys are skipped
  // The keys set in this process's settings for every service.
  static TOrbistoKeyMask FromSettings();

  bool Empty() const noexcept { return FKeys.empty(); }
  // Every form of every key replaced by "***" ("Bearer ***", "key=***"), and the secrets of
  // every URL in the text (OrbistoMaskURL).
  void Apply(std::string& pText) const;
  // Only the keys, except that the bare text of a key shorter than kRecordMinimum stays
  // unless it follows "=" or "Bearer ".
  void ApplyToRecord(std::string& pText) const;

 private:
  void Mask(std::string& pText, bool pRecord) const;

  std::vector<std::string> FKeys;  // the longest first
  // The keys byte b may start, as indexes into FKeys: FStarts[FFirst[b]] to [FFirst[b + 1]].
  std::array<std::uint16_t, 257> FFirst{};
  std::vector<std::uint16_t> FStarts;
  // A bit for each pair of bytes a match may start with, the first byte times 256 plus the second.
  std::vector<std::uint64_t> FPairs;
  // Whether a match may start with byte b at all: most bytes of a text are passed on this.
  std::array<std::uint8_t, 256> FCanStart{};
};

// pText with the secrets of each URL in it masked: the userinfo's password ("user:***@", or
// "***@" for a userinfo without one) and the value of every query parameter whose name says
// it holds one (key, token, secret, password, signature, credential: "license_key=***").
ORBISTO_API std::string OrbistoMaskURL(std::string pText);

// pText with every form of pKey replaced by "***"; an empty key leaves pText unchanged.
ORBISTO_API std::string OrbistoMaskKey(std::string pText, const std::string& pKey);

// The access keys set in this process's settings, one per service that has one.
ORBISTO_API std::vector<std::string> OrbistoConfiguredKeys();

}  // namespace orbisto
