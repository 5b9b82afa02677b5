/*
 * Converts text between UTF-8 strings and Qt's, and reads URL settings from the environment with
 * outer blanks trimmed off.
 */
#include "window/text.h"

#include <cstdlib>

namespace orbisto::ui {

QString FromUTF8(std::string_view pText) {
  return QString::fromUtf8(pText.data(), static_cast<qsizetype>(pText.size()));
}

std::string ToUTF8(const QString& pText) {
  return pText.toUtf8().toStdString();
}

std::string Trim(std::string_view pText) {
  // Where char is signed, UTF-8 bytes above 127 are negative; without the cast they would count as
  // below 33 and be cut away.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
  while (!pText.empty() && blank(pText.front())) {
    pText.remove_prefix(1);
  }
  while (!pText.empty() && blank(pText.back())) {
    pText.remove_suffix(1);
  }
  return std::string(pText);
}

std::string SettingURL(const char* pName, std::string_view pDefault) {
  const char* value = std::getenv(pName);
  std::string url = Trim(value == nullptr ? std::string_view() : std::string_view(value));
  return url.empty() ? std::string(pDefault) : url;
}

}  // namespace orbisto::ui
