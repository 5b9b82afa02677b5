// A small registry layer: the Win32 registry on Windows; elsewhere a per-user file store
// under $XDG_CONFIG_HOME/orbisto/ (default ~/.config/orbisto/) that holds keys and REG_DWORD
// values in the text form of a registry export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orbisto {

// Raised by value writes; the text names the value.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Access rights, with the values Windows gives them.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

class TRegistry {
 public:
  // Keys are opened under HKEY_CURRENT_USER, the only root the window needs.
  explicit TRegistry(std::uint32_t pAccess = kKeyAllAccess);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Opens pKey (a path below the root, parts joined by "\"), creating missing parts when
  // pCanCreate; created keys persist. False when it cannot: LastError() tells why.
  bool OpenKey(std::string_view pKey, bool pCanCreate);
  void CloseKey() noexcept;
  std::error_code LastError() const noexcept { return FLastError; }

  // Writes a REG_DWORD value into the open key, replacing any value of that name.
  // Raises ERegistryException "Failed to set data for '<name>'" when it cannot.
  void WriteDWORD(std::string_view pName, std::uint32_t pValue);
  // The REG_DWORD value of that name in the open key; empty when absent or of another type.
  std::optional<std::uint32_t> ReadDWORD(std::string_view pName) const;

#ifndef _WIN32
  // The store file of the current user.
  static std::filesystem::path StorePath();
#endif

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::uint32_t FAccess;
  std::error_code FLastError;
};

}  // namespace orbisto
