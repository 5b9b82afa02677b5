/*
 * Keeps 32-bit values under named keys of the current user, through the Win32 registry or,
 * elsewhere, through a text file that is parsed and rewritten whole. In both builds OpenKey must
 * succeed first; without an open key a read gives an empty result and a write throws. On Windows
 * the open key is a system handle. In the file store it is just a section name: reads and writes
 * load the file afresh and look the section up, and a write then changes one line and saves the
 * document. OpenKey reports failure through its result and FLastError, WriteDWORD by throwing.
 */
#include "window/registry.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <orbisto/file_writer.h>
#endif

namespace orbisto {

namespace {

std::string ValueError(std::string_view pName) {
  return "Failed to set data for '" + std::string(pName) + "'";
}

// Keys are given relative to the root; a leading or trailing separator adds nothing.
std::string_view StripSeparators(std::string_view pKey) {
  // Only the ends are trimmed: "\A\B\" becomes "A\B". A key made of separators alone becomes
  // empty, which the file store takes as the root's own section.
  while (!pKey.empty() && pKey.front() == '\\') {
    pKey.remove_prefix(1);
  }
  while (!pKey.empty() && pKey.back() == '\\') {
    pKey.remove_suffix(1);
  }
  return pKey;
}

}  // namespace

#ifdef _WIN32

namespace {

std::wstring Wide(std::string_view pText) {
  // MultiByteToWideChar fails on a length of zero, so empty text is answered before the call.
  if (pText.empty()) {
    return {};
  }
  // The first call has no buffer and only measures. The length is passed explicitly, so no
  // terminator is counted; the wstring supplies its own.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, pText.data(), static_cast<int>(pText.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, pText.data(), static_cast<int>(pText.size()), result.data(),
                      size);
  return result;
}

}  // namespace

struct TRegistry::TImpl {
  HKEY Key = nullptr;
};

TRegistry::TRegistry(std::uint32_t pAccess) : FImpl(std::make_unique<TImpl>()), FAccess(pAccess) {}

TRegistry::~TRegistry() {
  CloseKey();
}

bool TRegistry::OpenKey(std::string_view pKey, bool pCanCreate) {
  // Closing first keeps the old handle from leaking, and means that a failed open leaves no key
  // open rather than the previous one.
  CloseKey();
  const std::wstring key = Wide(StripSeparators(pKey));
  HKEY handle = nullptr;
  LSTATUS status;
  if (pCanCreate) {
    DWORD disposition = 0;
    status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             static_cast<REGSAM>(FAccess), nullptr, &handle, &disposition);
  } else {
    status =
        RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, static_cast<REGSAM>(FAccess), &handle);
  }
  if (status != ERROR_SUCCESS) {
    // The registry functions return their error code instead of setting the thread's last error,
    // so the status itself is what gets stored.
    FLastError = std::error_code(static_cast<int>(status), std::system_category());
    return false;
  }
  FImpl->Key = handle;
  return true;
}

void TRegistry::CloseKey() noexcept {
  if (FImpl->Key != nullptr) {
    RegCloseKey(FImpl->Key);
    FImpl->Key = nullptr;
  }
}

void TRegistry::WriteDWORD(std::string_view pName, std::uint32_t pValue) {
  const DWORD data = pValue;
  if (FImpl->Key == nullptr ||
      RegSetValueExW(FImpl->Key, Wide(pName).c_str(), 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&data), sizeof data) != ERROR_SUCCESS) {
    throw ERegistryException(ValueError(pName));
  }
}

std::optional<std::uint32_t> TRegistry::ReadDWORD(std::string_view pName) const {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  // On entry size holds the room in data, so a longer value makes the query fail. The type is
  // checked as well, because a four-byte value of another type would fit.
  if (FImpl->Key == nullptr ||
      RegQueryValueExW(FImpl->Key, Wide(pName).c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return data;
}

#else  // the file store

namespace {

constexpr std::string_view kRootName = "HKEY_CURRENT_USER";
constexpr std::string_view kHeader = "; Orbisto registry store";
constexpr std::string_view kDWORDPrefix = "dword:";

bool SameName(std::string_view pLeft, std::string_view pRight) {
  // Registry names compare without letter case.
  if (pLeft.size() != pRight.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pLeft.size(); ++i) {
    // Only ASCII letters are folded, 'A' (65) to 'a' (97); other bytes, including those of
    // multi-byte UTF-8 characters, must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(pLeft[i]) != lower(pRight[i])) {
      return false;
    }
  }
  return true;
}

// Escapes quotes and backslashes so that ParseValueLine gets the same name back: a"b is written as
// "a\"b".
std::string Quote(std::string_view pName) {
  std::string result = "\"";
  for (char c : pName) {
    if (c == '"' || c == '\\') {
      result += '\\';
    }
    result += c;
  }
  return result + '"';
}

// A value line is "name"=data; anything else is kept as it stands.
struct TValueLine {
  std::string Name;
  std::string Data;
};

// Reads up to the first unescaped quote, taking the character after a backslash literally:
// "a\"b"=dword:00000001 gives the name a"b and the data dword:00000001. The data is not
// interpreted here, so values of other types parse too.
std::optional<TValueLine> ParseValueLine(std::string_view pLine) {
  if (pLine.empty() || pLine.front() != '"') {
    return std::nullopt;
  }
  TValueLine result;
  std::size_t i = 1;
  for (; i < pLine.size() && pLine[i] != '"'; ++i) {
    if (pLine[i] == '\\' && i + 1 < pLine.size()) {
      ++i;
    }
    result.Name += pLine[i];
  }
  // Here i is at the closing quote, or at the end of the line when there is none; the first test
  // covers both that case and a quote with nothing after it.
  if (i + 1 >= pLine.size() || pLine[i + 1] != '=') {
    return std::nullopt;
  }
  result.Data = std::string(pLine.substr(i + 2));
  return result;
}

std::optional<std::uint32_t> ParseDWORD(std::string_view pData) {
  if (pData.substr(0, kDWORDPrefix.size()) != kDWORDPrefix) {
    return std::nullopt;
  }
  pData.remove_prefix(kDWORDPrefix.size());
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(pData.data(), pData.data() + pData.size(), value, 16);
  // from_chars stops quietly at the first character that is not a hex digit and accepts short
  // numbers, so the end and the length are checked too: 0000001f gives 31, while 1f is refused.
  if (error != std::errc() || end != pData.data() + pData.size() || pData.size() != 8) {
    return std::nullopt;
  }
  return value;
}

std::string FormatDWORD(std::uint32_t pValue) {
  char buffer[16];
  // Pads to the eight digits ParseDWORD insists on: 31 becomes 0000001f.
  std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(pValue));
  return std::string(kDWORDPrefix) + buffer;
}

struct TSection {
  std::string Name;
  std::vector<std::string> Lines;
};

// The whole store, kept line by line so that whatever this layer does not know survives.
struct TDocument {
  // Lines before the first section, without the store's own header line.
  std::vector<std::string> Prologue;
  std::vector<TSection> Sections;

  // The pointer leads into Sections and goes stale once a section is added. If names repeat, the
  // first section wins.
  TSection* Find(std::string_view pName) {
    for (auto& section : Sections) {
      if (SameName(section.Name, pName)) {
        return &section;
      }
    }
    return nullptr;
  }
};

// A store that does not exist loads as an empty document without error, which lets OpenKey create
// the first key.
std::error_code Load(const std::filesystem::path& pPath, TDocument& pDocument) {
  pDocument = {};
  std::ifstream in(pPath, std::ios::binary);
  if (!in) {
    const int error = errno;
    return error == ENOENT ? std::error_code() : std::error_code(error, std::generic_category());
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      pDocument.Sections.push_back({line.substr(1, line.size() - 2), {}});
    } else if (pDocument.Sections.empty()) {
      // Serialise writes the header itself; keeping it here would add another copy at each save.
      if (line != kHeader) {
        pDocument.Prologue.push_back(line);
      }
    } else {
      pDocument.Sections.back().Lines.push_back(line);
    }
  }
  // The loop ends alike at the end of the file and on a read error. Telling them apart keeps a
  // partly read document from being saved over the full store.
  if (in.bad()) {
    return std::error_code(EIO, std::generic_category());
  }
  return {};
}

std::string Serialise(const TDocument& pDocument) {
  std::ostringstream out;
  out << kHeader << '\n';
  for (const auto& line : pDocument.Prologue) {
    out << line << '\n';
  }
  for (const auto& section : pDocument.Sections) {
    out << '[' << section.Name << "]\n";
    for (const auto& line : section.Lines) {
      out << line << '\n';
    }
  }
  return out.str();
}

// A reader never sees a half-written store: the text goes to a new file beside it, made
// under a fresh name (no link followed), and replaces the store in one rename.
std::error_code Save(const std::filesystem::path& pPath, const TDocument& pDocument) {
  std::error_code error;
  std::filesystem::create_directories(pPath.parent_path(), error);
  if (error) {
    return error;
  }
  try {
    OrbistoWriteFile(pPath.string(), Serialise(pDocument), 0600);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::exception&) {
    // A link at the store's place, or no name to be had: nothing was written.
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  return {};
}

// Tries an absolute XDG_CONFIG_HOME, then a non-empty HOME, then the user's password entry;
// failing these, the path is relative to the working directory.
std::filesystem::path ConfigHome() {
  // Relative values are ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir) / ".config";
  }
  return std::filesystem::path(".config");
}

}  // namespace

std::filesystem::path TRegistry::StorePath() {
  return ConfigHome() / "orbisto" / "registry";
}

struct TRegistry::TImpl {
  // Nothing is held open or locked between calls; an empty optional means that no key is open.
  std::optional<std::string> Key;  // the section name of the open key
};

TRegistry::TRegistry(std::uint32_t pAccess) : FImpl(std::make_unique<TImpl>()), FAccess(pAccess) {}

TRegistry::~TRegistry() {
  CloseKey();
}

bool TRegistry::OpenKey(std::string_view pKey, bool pCanCreate) {
  CloseKey();
  std::string name(kRootName);
  if (const auto key = StripSeparators(pKey); !key.empty()) {
    name += '\\';
    name += key;
  }
  const auto path = StorePath();
  TDocument document;
  if (const auto error = Load(path, document)) {
    FLastError = error;
    return false;
  }
  if (document.Find(name) == nullptr) {
    if (!pCanCreate) {
      FLastError = std::make_error_code(std::errc::no_such_file_or_directory);
      return false;
    }
    // Saved at once, so the key persists even if no value is ever written to it. FImpl->Key is set
    // only after this succeeds, so a failed creation leaves no key open.
    document.Sections.push_back({name, {}});
    if (const auto error = Save(path, document)) {
      FLastError = error;
      return false;
    }
  }
  FImpl->Key = std::move(name);
  return true;
}

void TRegistry::CloseKey() noexcept {
  FImpl->Key.reset();
}

void TRegistry::WriteDWORD(std::string_view pName, std::uint32_t pValue) {
  // No system handle enforces the access rights here, so the right to set values is checked by
  // hand.
  if (!FImpl->Key || (FAccess & kKeySetValue) == 0) {
    throw ERegistryException(ValueError(pName));
  }
  // Read again: another process may have written since the key was opened.
  const auto path = StorePath();
  TDocument document;
  if (Load(path, document)) {
    throw ERegistryException(ValueError(pName));
  }
  TSection* section = document.Find(*FImpl->Key);
  // The section may have gone from the file since OpenKey; it is then added again rather than
  // failing the write.
  if (section == nullptr) {
    document.Sections.push_back({*FImpl->Key, {}});
    section = &document.Sections.back();
  }
  const std::string line = Quote(pName) + "=" + FormatDWORD(pValue);
  bool replaced = false;
  // Replacing the line in place keeps the order of its neighbours. Only the first match changes,
  // which is also the one ReadDWORD finds.
  for (auto& existing : section->Lines) {
    if (const auto value = ParseValueLine(existing); value && SameName(value->Name, pName)) {
      existing = line;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    section->Lines.push_back(line);
  }
  if (Save(path, document)) {
    throw ERegistryException(ValueError(pName));
  }
}

std::optional<std::uint32_t> TRegistry::ReadDWORD(std::string_view pName) const {
  if (!FImpl->Key) {
    return std::nullopt;
  }
  TDocument document;
  if (Load(StorePath(), document)) {
    return std::nullopt;
  }
  const TSection* section = document.Find(*FImpl->Key);
  if (section == nullptr) {
    return std::nullopt;
  }
  for (const auto& line : section->Lines) {
    if (const auto value = ParseValueLine(line); value && SameName(value->Name, pName)) {
      // The first line with the name decides: if its data is not a DWORD the result is empty, and
      // the search does not go on.
      return ParseDWORD(value->Data);
    }
  }
  return std::nullopt;
}

#endif

}  // namespace orbisto
