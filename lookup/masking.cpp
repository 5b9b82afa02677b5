/*
 * Replaces keys in text with a fixed mask, whether they appear raw or in the escaped spellings a
 * URL or JSON gives them. The constructor expands the keys into two sets of forms, one for general
 * text and one for records, and indexes both. Each apply call then makes one pass over its text,
 * trying only the forms that start with the byte at hand. Indexing has to follow the last added
 * form, because the scan relies on its order and its start table.
 */
#include <orbisto/masking.h>

#include <orbisto/orbisto.h>
#include <orbisto/services.h>

#include <algorithm>
#include <string_view>

#include "lookup/platform/json.h"
#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"
#include "lookup/platform/uri.h"

namespace orbisto {

namespace {

constexpr std::string_view kMask = "***";

// The same escapes with their hex digits in lower case, as some servers echo them.
std::string LowerHex(std::string pEncoded) {
  for (std::size_t at = pEncoded.find('%'); at != std::string::npos;
       at = pEncoded.find('%', at + 1)) {
    // The upper bound stops at the end of the text when an escape is cut short. Only the two
    // characters after a percent sign change, so %2F becomes %2f while letters elsewhere keep
    // their case.
    for (std::size_t digit = at + 1; digit < std::min(at + 3, pEncoded.size()); ++digit) {
      if (pEncoded[digit] >= 'A' && pEncoded[digit] <= 'F') {
        pEncoded[digit] = static_cast<char>(pEncoded[digit] - 'A' + 'a');
      }
    }
  }
  return pEncoded;
}

// Every text a key is written as, without a prefix.
std::vector<std::string> KeyForms(const std::string& pKey) {
  std::vector<std::string> forms = {pKey};
  for (std::string encoded :
       {PercentEncode(pKey, ""), EncodePathSegment(pKey), EncodeQueryComponent(pKey)}) {
    // Form encoding writes a space as a plus sign, so a key escaped as a%20b is also looked for as
    // a+b.
    std::string plus = encoded;
    ReplaceAll(plus, "%20", "+");
    forms.push_back(LowerHex(encoded));
    forms.push_back(LowerHex(plus));
    forms.push_back(std::move(plus));
    forms.push_back(std::move(encoded));
  }
  const std::string json = EscapeJSONString(pKey);
  // Drops the first and last character, the quotes around the JSON string, so the key is also
  // found inside a longer string.
  forms.push_back(json.substr(1, json.size() - 2));
  // A key of plain letters and digits comes out the same from several encoders; sorting puts the
  // copies side by side, which unique needs.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

}  // namespace

TOrbistoKeyMask::TOrbistoKeyMask(const std::vector<std::string>& pKeys) {
  for (const std::string& key : pKeys) {
    // An empty form would match at every position and has no first byte to index by.
    if (key.empty()) {
      continue;
    }
    for (const std::string& form : KeyForms(key)) {
      FForms.Forms.push_back({form, 0});
      if (form != key || key.size() >= kRecordMinimum) {
        FRecordForms.Forms.push_back({form, 0});
        continue;
      }
      // A short key's bare text stays in record text, except where it plainly is a key.
      for (const std::string_view prefix : {"=", "Bearer "}) {
        // The second value is how much of the match survives: with a short key abc, "=abc" turns
        // into "=***", and after "Bearer " seven characters stay.
        FRecordForms.Forms.push_back({std::string(prefix) + form, prefix.size()});
      }
    }
  }
  FForms.Index();
  FRecordForms.Index();
}

// Afterwards the forms beginning with byte b lie from Start[b] up to, but not including, Start[b +
// 1]. Counts go in one slot higher and are then summed: forms starting with a, a and c give 0 for
// a, 2 for b, 2 for c and 3 for d.
void TOrbistoKeyMask::TFormSet::Index() {
  auto first = [](const TForm& pForm) { return static_cast<unsigned char>(pForm.Text.front()); };
  std::sort(Forms.begin(), Forms.end(), [&](const TForm& pA, const TForm& pB) {
    if (first(pA) != first(pB)) {
      return first(pA) < first(pB);
    }
    // Longest first, so no shorter key takes a piece out of a longer one.
    return pA.Text.size() != pB.Text.size() ? pA.Text.size() > pB.Text.size() : pA.Text < pB.Text;
  });
  Forms.erase(std::unique(Forms.begin(), Forms.end(),
                          [](const TForm& pA, const TForm& pB) { return pA.Text == pB.Text; }),
              Forms.end());
  Start.fill(0);
  for (const TForm& form : Forms) {
    ++Start[first(form) + 1u];
  }
  for (std::size_t b = 1; b < Start.size(); ++b) {
    Start[b] = static_cast<std::uint16_t>(Start[b] + Start[b - 1]);
  }
}

void TOrbistoKeyMask::TFormSet::Apply(std::string& pText) const {
  if (Forms.empty()) {
    return;
  }
  const std::string_view text = pText;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const TForm* found = nullptr;
    for (std::size_t f = Start[byte]; f < Start[byte + 1u] && found == nullptr; ++f) {
      if (text.compare(at, Forms[f].Text.size(), Forms[f].Text) == 0) {
        found = &Forms[f];
      }
    }
    if (found == nullptr) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at + found->Kept - copied));
    out += kMask;
    // Continuing behind the whole match means the mask is not scanned again and matches cannot
    // overlap.
    at += found->Text.size();
    copied = at;
  }
  // Forms are never empty, so zero here means nothing matched and the text stays as it was. The
  // view still points into pText, so the tail is copied before pText is replaced.
  if (copied > 0) {
    out.append(text.substr(copied));
    pText = std::move(out);
  }
}

TOrbistoKeyMask TOrbistoKeyMask::FromSettings() {
  return TOrbistoKeyMask(OrbistoConfiguredKeys());
}

void TOrbistoKeyMask::Apply(std::string& pText) const {
  FForms.Apply(pText);
}

void TOrbistoKeyMask::ApplyToRecord(std::string& pText) const {
  FRecordForms.Apply(pText);
}

std::string OrbistoMaskKey(std::string pText, const std::string& pKey) {
  TOrbistoKeyMask({pKey}).Apply(pText);
  return pText;
}

std::vector<std::string> OrbistoConfiguredKeys() {
  std::vector<std::string> keys;
  for (const TOrbistoService& service : OrbistoServices()) {
    if (service.NeedsKey()) {
      // The setting as each provider reads it, without making the eleven providers.
      std::string key = ProviderAPIKey(service.KeySetting);
      if (!key.empty()) {
        keys.push_back(std::move(key));
      }
    }
  }
  return keys;
}

}  // namespace orbisto
