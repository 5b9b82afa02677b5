#include "lookup/core/offline/mmdb_record.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

namespace orbisto {

namespace {

// The data section's types (the MMDB format's numbering).
enum : int {
  kPointer = 1,
  kText = 2,
  kDouble = 3,
  kBytes = 4,
  kUInt16 = 5,
  kUInt32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUInt64 = 9,
  kUInt128 = 10,
  kBoolean = 14,
  kFloat = 15,
};

struct TValue {
  int Type = 0;
  std::uint32_t Size = 0;
  const std::uint8_t* Payload = nullptr;
};

// A bounds-checked cursor over the data section.
class TCursor {
 public:
  TCursor(const std::uint8_t* pData, std::size_t pSize, std::size_t pOffset)
      : FData(pData), FSize(pSize), FOffset(pOffset) {}

  // The value at the cursor, with a pointer followed once (the format allows no more); the
  // cursor moves past the pointer itself.
  bool Next(TValue& pValue) {
    if (!Decode(pValue)) {
      return false;
    }
    if (pValue.Type != kPointer) {
      return true;
    }
    TCursor target(FData, FSize, pValue.Size);
    return target.Decode(pValue) && pValue.Type != kPointer;
  }

  // The value at the cursor as it stands; a map's members follow it.
  bool Decode(TValue& pValue) {
    const std::uint8_t* bytes = nullptr;
    if (FOffset >= FSize || !Take(1, bytes)) {
      return false;
    }
    const std::uint8_t control = bytes[0];
    pValue.Type = control >> 5;
    if (pValue.Type == kPointer) {
      return DecodePointer(control, pValue);
    }
    if (pValue.Type == 0) {
      if (!Take(1, bytes)) {
        return false;
      }
      pValue.Type = 7 + bytes[0];
    }
    pValue.Size = control & 0x1F;
    if (pValue.Size >= 29) {
      const std::size_t extra = pValue.Size - 28;
      constexpr std::uint32_t kBase[] = {29, 285, 65821};
      if (!Take(extra, bytes)) {
        return false;
      }
      pValue.Size = kBase[extra - 1] + BigEndian(bytes, extra);
    }
    if (pValue.Type == kMap || pValue.Type == kBoolean) {
      return true;
    }
    return Take(pValue.Size, pValue.Payload);
  }

 private:
  bool Take(std::size_t pCount, const std::uint8_t*& pBytes) {
    if (pCount > FSize - FOffset) {
      return false;
    }
    pBytes = FData + FOffset;
    FOffset += pCount;
    return true;
  }

  std::uint32_t BigEndian(const std::uint8_t* pBytes, std::size_t pCount) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < pCount; ++i) {
      value = value << 8 | pBytes[i];
    }
    return value;
  }

  bool DecodePointer(std::uint8_t pControl, TValue& pValue) {
    const std::size_t length = ((pControl >> 3) & 0x03) + 1;
    const std::uint8_t* bytes = nullptr;
    if (!Take(length, bytes)) {
      return false;
    }
    constexpr std::uint32_t kBase[] = {0, 2048, 526336, 0};
    const std::uint32_t high = length == 4 ? 0 : (pControl & 0x07u) << (8 * length);
    pValue.Size = kBase[length - 1] + (high | BigEndian(bytes, length));
    return true;
  }

  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FOffset;
};

template <class TNumber>
TNumber FromBigEndian(const std::uint8_t* pBytes) {
  std::uint8_t copy[sizeof(TNumber)];
  std::memcpy(copy, pBytes, sizeof copy);
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse(std::begin(copy), std::end(copy));
  }
  TNumber value;
  std::memcpy(&value, copy, sizeof value);
  return value;
}

bool ReadNumber(const TValue& pValue, long double& pNumber) {
  if (pValue.Type == kFloat && pValue.Size == 4) {
    pNumber = FloatAsWritten(FromBigEndian<float>(pValue.Payload));
    return true;
  }
  if (pValue.Type == kDouble && pValue.Size == 8) {
    pNumber = FromBigEndian<double>(pValue.Payload);
    return true;
  }
  return false;
}

// The key is one of these names; a comparison of known length, which compiles to a load or
// two rather than a call (every member of every record is looked at).
template <std::size_t N>
bool Is(std::string_view pKey, const char (&pName)[N]) {
  return pKey.size() == N - 1 && std::memcmp(pKey.data(), pName, N - 1) == 0;
}

void Keep(std::string_view pKey, const TValue& pValue, TFlatRecord& pRecord) {
  if (pValue.Type == kText) {
    const std::string_view text(reinterpret_cast<const char*>(pValue.Payload), pValue.Size);
    if (Is(pKey, "country_code")) {
      pRecord.CountryCode = text;
    } else if (Is(pKey, "state1")) {
      pRecord.State = text;
    } else if (Is(pKey, "city")) {
      pRecord.City = text;
    } else if (Is(pKey, "postcode")) {
      pRecord.PostCode = text;
    } else if (Is(pKey, "timezone")) {
      pRecord.TimeZone = text;
    } else if (Is(pKey, "autonomous_system_organization")) {
      pRecord.ASOrganisation = text;
    }
  } else if ((pValue.Type == kUInt32 || pValue.Type == kUInt16 || pValue.Type == kUInt64) &&
             pValue.Size <= 8 && Is(pKey, "autonomous_system_number")) {
    std::uint64_t number = 0;
    for (std::uint32_t i = 0; i < pValue.Size; ++i) {
      number = number << 8 | pValue.Payload[i];
    }
    pRecord.ASNumber = number;
  } else if (Is(pKey, "latitude")) {
    pRecord.HasLatitude = ReadNumber(pValue, pRecord.Latitude);
  } else if (Is(pKey, "longitude")) {
    pRecord.HasLongitude = ReadNumber(pValue, pRecord.Longitude);
  }
}

bool IsScalar(int pType) {
  switch (pType) {
    case kText:
    case kDouble:
    case kBytes:
    case kUInt16:
    case kUInt32:
    case kInt32:
    case kUInt64:
    case kUInt128:
    case kBoolean:
    case kFloat:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadFlatRecord(const MMDB_entry_s& pEntry, TFlatRecord& pRecord) {
  if (pEntry.mmdb == nullptr || pEntry.mmdb->data_section == nullptr ||
      pEntry.offset >= pEntry.mmdb->data_section_size) {
    return false;
  }
  const std::uint8_t* data = pEntry.mmdb->data_section;
  const std::size_t size = pEntry.mmdb->data_section_size;
  TCursor members(data, size, pEntry.offset);
  TValue map;
  if (!members.Decode(map)) {
    return false;
  }
  if (map.Type == kPointer) {
    // The record itself may stand elsewhere; its members then follow it there.
    members = TCursor(data, size, map.Size);
    if (!members.Decode(map)) {
      return false;
    }
  }
  if (map.Type != kMap) {
    return false;
  }
  TFlatRecord record;
  for (std::uint32_t i = 0; i < map.Size; ++i) {
    TValue key;
    TValue value;
    if (!members.Next(key) || key.Type != kText || !members.Next(value) || !IsScalar(value.Type)) {
      return false;
    }
    Keep(std::string_view(reinterpret_cast<const char*>(key.Payload), key.Size), value, record);
  }
  pRecord = record;
  return true;
}

long double FloatAsWritten(float pValue) {
  // Most coordinates are written with four or five decimals: the decimal is then n / 10^k,
  // and the quotient of the two (both exact) is the double nearest it, as reading the text
  // gives. While a float's neighbours lie closer than 10^-k (below 512 for four decimals,
  // 128 for five), that n is the only one whose quotient reads back as this float. Zero
  // keeps its sign the long way.
  const auto shortDecimal = [pValue](double pScale, double& pOut) {
    const double scaled = std::nearbyint(static_cast<double>(pValue) * pScale);
    pOut = scaled / pScale;
    return scaled != 0 && static_cast<float>(pOut) == pValue;
  };
  const float magnitude = std::fabs(pValue);
  double decimal = 0;
  if ((magnitude < 512 && shortDecimal(1e4, decimal)) ||
      (magnitude < 128 && shortDecimal(1e5, decimal))) {
    return decimal;
  }
  // The same coordinates come back record after record: each thread keeps the last answers.
  struct TSlot {
    std::uint32_t Bits = 0;
    bool Used = false;
    double Value = 0;
  };
  const auto convert = [pValue] {
    char text[32];
    const auto written = std::to_chars(std::begin(text), std::end(text), pValue);
    double value = pValue;
    std::from_chars(text, written.ptr, value);
    return value;
  };
  // On the heap, and only once a thread has converted a few: as static thread-local storage
  // the 64 KiB would be cleared at every thread's start, a one-address run's included.
  constexpr unsigned kBeforeTheTable = 16;
  thread_local std::unique_ptr<std::array<TSlot, 4096>> slots;
  thread_local unsigned converted = 0;
  if (!slots) {
    if (++converted < kBeforeTheTable) {
      return convert();
    }
    slots = std::make_unique<std::array<TSlot, 4096>>();
  }
  std::uint32_t bits = 0;
  std::memcpy(&bits, &pValue, sizeof bits);
  TSlot& slot = (*slots)[(bits * 2654435761u) >> 20];
  if (slot.Used && slot.Bits == bits) {
    return slot.Value;
  }
  const double value = convert();
  slot = {bits, true, value};
  return value;
}

}  // namespace orbisto
