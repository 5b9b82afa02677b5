// Process settings that tests change for a while: environment variables, the time zone and
// the C/C++ locale. Each guard restores what was there before.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orbisto::test {

class ScopedEnv {
 public:
  // pValue nullopt unsets the variable for the guard's lifetime. A variable the offline
  // database is made from renews the default database, on the way in and out.
  ScopedEnv(std::string pName, std::optional<std::string> pValue);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

// Sets TZ (a POSIX zone text such as "<-03>3") and re-reads it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& pZone);
  ~ScopedTimeZone();

 private:
  std::unique_ptr<ScopedEnv> FEnv;
};

// Switches the C and C++ global locales; Active() is false when the locale is not installed.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* pName);
  ~ScopedLocale();
  bool Active() const noexcept { return FActive; }

 private:
  std::string FOld;
  bool FActive = false;
};

// The locale scripts/setup generates: decimal comma, so a leaking locale shows.
inline constexpr const char* kCommaLocale = "pt_BR.UTF-8";

}  // namespace orbisto::test
