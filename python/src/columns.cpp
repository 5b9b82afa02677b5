// A whole column of addresses in one call: the addresses are read once with the GIL held,
// the engine fills plain C++ columns with the GIL released, and the Python objects are made
// at the end, each distinct text once per column.
#include <orbisto/masking.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <orbisto/offline.h>
#include <orbisto/orbisto.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <unistd.h>

#include "binding.h"

namespace orbisto::python {

namespace {

std::uint64_t Word(const char* pBytes, std::size_t pCount) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, pBytes, pCount);
  return word;
}

// Mixes the bytes of a short text (an address, a place's name) into 64 bits; cheaper than
// std::hash for texts of a few bytes, which is all these are. Texts up to 16 bytes are read
// as two words that may overlap.
std::uint64_t HashText(std::string_view pText) noexcept {
  constexpr std::uint64_t kOdd1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kOdd2 = 0xC2B2AE3D27D4EB4Full;
  const char* bytes = pText.data();
  std::size_t left = pText.size();
  std::uint64_t hash = left * kOdd1;
  while (left > 16) {
    hash = (hash ^ Word(bytes, 8) * kOdd2) * kOdd1;
    hash = (hash ^ Word(bytes + 8, 8) * kOdd1) * kOdd2;
    bytes += 16;
    left -= 16;
  }
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (left >= 8) {
    first = Word(bytes, 8);
    last = Word(bytes + left - 8, 8);
  } else if (left >= 4) {
    first = Word(bytes, 4);
    last = Word(bytes + left - 4, 4);
  } else if (left > 0) {
    first = static_cast<unsigned char>(bytes[0]) |
            static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[left / 2])) << 8 |
            static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[left - 1])) << 16;
  }
  hash = (hash ^ first * kOdd2) * kOdd1;
  hash = (hash ^ last * kOdd1) * kOdd2;
  return hash ^ hash >> 31;
}

// Open addressing from 64-bit keys to values, doubling when half full; keys that hash alike
// are told apart by the caller's pSame.
template <class TValue>
class TFlatIndex {
 public:
  explicit TFlatIndex(std::size_t pExpected = 8) {
    std::size_t size = 16;
    while (size < 2 * pExpected) {
      size *= 2;
    }
    FCells.resize(size);
  }

  // The value stored under pHash that pSame accepts, else the one pMake makes, stored.
  template <class TSame, class TMake>
  TValue Find(std::uint64_t pHash, const TSame& pSame, const TMake& pMake) {
    const std::size_t mask = FCells.size() - 1;
    for (std::size_t at = pHash & mask;; at = (at + 1) & mask) {
      TCell& cell = FCells[at];
      if (!cell.Used) {
        const TValue value = pMake();
        cell = {pHash, value, true};
        if (++FCount * 2 > FCells.size()) {
          Grow();
        }
        return value;
      }
      if (cell.Hash == pHash && pSame(cell.Value)) {
        return cell.Value;
      }
    }
  }

 private:
  struct TCell {
    std::uint64_t Hash = 0;
    TValue Value{};
    bool Used = false;
  };

  void Grow() {
    std::vector<TCell> old(FCells.size() * 2);
    old.swap(FCells);
    const std::size_t mask = FCells.size() - 1;
    for (const TCell& cell : old) {
      if (cell.Used) {
        std::size_t at = cell.Hash & mask;
        while (FCells[at].Used) {
          at = (at + 1) & mask;
        }
        FCells[at] = cell;
      }
    }
  }

  std::vector<TCell> FCells;
  std::size_t FCount = 0;
};

// numpy's NaT.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t pYear, unsigned pMonth, unsigned pDay) noexcept {
  pYear -= pMonth <= 2 ? 1 : 0;
  const std::int64_t era = (pYear >= 0 ? pYear : pYear - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(pYear - era * 400);
  const unsigned dayOfYear = (153 * (pMonth + (pMonth > 2 ? -3 : 9)) + 2) / 5 + pDay - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The record's time stamp ("2027-01-04T14:01:47.452-03:00", "...Z") as UTC nanoseconds;
// kNoTime for a text of another form.
std::int64_t ParseTimeStamp(std::string_view pText) noexcept {
  std::size_t at = 0;
  const auto number = [&](std::size_t pDigits, std::int64_t& pValue) {
    pValue = 0;
    for (std::size_t i = 0; i < pDigits; ++i, ++at) {
      if (at >= pText.size() || pText[at] < '0' || pText[at] > '9') {
        return false;
      }
      pValue = pValue * 10 + (pText[at] - '0');
    }
    return true;
  };
  const auto expect = [&](char pChar) { return at < pText.size() && pText[at++] == pChar; };
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  if (!number(4, year) || !expect('-') || !number(2, month) || !expect('-') || !number(2, day) ||
      !expect('T') || !number(2, hour) || !expect(':') || !number(2, minute) || !expect(':') ||
      !number(2, second) || month < 1 || month > 12 || day < 1 || day > 31) {
    return kNoTime;
  }
  std::int64_t nanos = 0;
  if (at < pText.size() && pText[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000;
    while (at < pText.size() && pText[at] >= '0' && pText[at] <= '9') {
      nanos += (pText[at++] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset = 0;
  if (at < pText.size() && pText[at] == 'Z') {
    ++at;
  } else if (at < pText.size() && (pText[at] == '+' || pText[at] == '-')) {
    const std::int64_t sign = pText[at++] == '-' ? -1 : 1;
    std::int64_t offsetHours = 0;
    std::int64_t offsetMinutes = 0;
    if (!number(2, offsetHours) || !expect(':') || !number(2, offsetMinutes)) {
      return kNoTime;
    }
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  }
  if (at != pText.size()) {
    return kNoTime;
  }
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return seconds * 1'000'000'000 + nanos;
}

struct TColumn {
  std::string Key;  // as the caller wrote it
  const TOrbistoFieldInfo* Field = nullptr;
  // Into Owned, or into what the offline lookups that filled them hold.
  std::vector<std::string_view> Texts;
  std::vector<std::string> Owned;
  std::vector<double> Numbers;
};

// One slot per distinct address (slot 0: rows without one); the rows map onto the slots, so
// an address that repeats is looked up once.
class TColumns {
 public:
  TColumns(std::size_t pSlots, const std::vector<std::string>& pFields, bool pOwned)
      : FOk(pSlots, 0), FErrors(pSlots) {
    for (const std::string& key : pFields) {
      TColumn column;
      column.Key = key;
      column.Field = &FieldByKey(key);
      if (column.Field->Kind == TOrbistoFieldKind::Number) {
        column.Numbers.assign(pSlots, std::numeric_limits<double>::quiet_NaN());
      } else {
        column.Texts.resize(pSlots);
        if (pOwned) {
          column.Owned.resize(pSlots);
        }
      }
      FColumns.push_back(std::move(column));
    }
  }

  std::vector<TOrbistoField> Fields() const {
    std::vector<TOrbistoField> fields;
    for (const TColumn& column : FColumns) {
      fields.push_back(column.Field->Field);
    }
    return fields;
  }

  // Slots are filled from several threads, each slot by one.
  void Fill(std::size_t pSlot, const IOrbistoResponse& pRecord, const TOrbistoKeyMask& pMask) {
    FOk[pSlot] = 1;
    for (TColumn& column : FColumns) {
      if (column.Field->Kind == TOrbistoFieldKind::Number) {
        const std::optional<long double> value = OrbistoFieldNumber(pRecord, column.Field->Field);
        column.Numbers[pSlot] =
            value ? static_cast<double>(*value) : std::numeric_limits<double>::quiet_NaN();
      } else {
        column.Owned[pSlot] = OrbistoFieldText(pRecord, column.Field->Field);
        if (!pMask.Empty() && column.Field->Kind == TOrbistoFieldKind::Text) {
          pMask.ApplyToRecord(column.Owned[pSlot]);
        }
        column.Texts[pSlot] = column.Owned[pSlot];
      }
    }
  }
  // A row of offline lookups made for Fields(); pLookups must stay held (Hold) until the
  // columns are made Python's.
  void Fill(std::size_t pSlot, const TOrbistoOfflineColumns& pLookups, std::size_t pRow) {
    FOk[pSlot] = 1;
    const bool placed = pLookups.HasPosition(pRow);
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
      TColumn& column = FColumns[i];
      if (column.Field->Kind == TOrbistoFieldKind::Number) {
        column.Numbers[pSlot] = placed ? static_cast<double>(pLookups.Number(pRow, i))
                                       : std::numeric_limits<double>::quiet_NaN();
      } else {
        column.Texts[pSlot] = pLookups.Text(pRow, i);
      }
    }
  }
  void Hold(std::shared_ptr<const TOrbistoOfflineColumns> pLookups) {
    const std::lock_guard<std::mutex> guard(FHeldLock);
    FHeld.push_back(std::move(pLookups));
  }
  void Fail(std::size_t pSlot, std::string pError) { FErrors[pSlot] = std::move(pError); }

  // With the GIL: {key: object array of str or NA, (float64 array, mask array), or, for
  // the time stamp, an int64 array of UTC nanoseconds with INT64_MIN for none}, and "error";
  // one entry per row.
  py::dict ToPython(const std::vector<std::uint32_t>& pSlotOf, const py::object& pNA) const {
    py::dict columns;
    for (const TColumn& column : FColumns) {
      const py::str key(column.Key);
      if (column.Field->Kind == TOrbistoFieldKind::Number) {
        py::array_t<double> values(static_cast<py::ssize_t>(pSlotOf.size()));
        py::array_t<bool> missing(static_cast<py::ssize_t>(pSlotOf.size()));
        double* value = values.mutable_data();
        bool* mask = missing.mutable_data();
        for (std::size_t row = 0; row < pSlotOf.size(); ++row) {
          const std::uint32_t slot = pSlotOf[row];
          const double number = FOk[slot] ? column.Numbers[slot] : 0.0;
          mask[row] = std::isnan(number) || FOk[slot] == 0;
          value[row] = mask[row] ? 0.0 : number;
        }
        columns[key] = py::make_tuple(values, missing);
      } else if (column.Field->Kind == TOrbistoFieldKind::DateTime) {
        columns[key] = Nanoseconds(column.Texts, pSlotOf);
      } else {
        columns[key] = TextArray(column.Texts, pSlotOf, pNA, true);
      }
    }
    columns["error"] = TextArray(FErrors, pSlotOf, pNA, false);
    return columns;
  }

 private:
  // An object array (a list of a million NA would cost numpy half a second to take in);
  // rows that failed (or, for the error column, rows that did not) hold NA. Equal texts share
  // one str. Texts the offline lookups gave point into the database's map, where a value
  // that repeats is stored once, so those are known again by where they point before their
  // bytes are read.
  template <class TText>
  py::array TextArray(const std::vector<TText>& pTexts, const std::vector<std::uint32_t>& pSlotOf,
                      const py::object& pNA, bool pWhenOk) const {
    py::array result(py::dtype("O"),
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(pSlotOf.size())});
    auto** cells = static_cast<PyObject**>(result.mutable_data());
    std::vector<py::str> made;
    std::vector<std::string_view> madeFrom;  // the text each was made from
    TFlatIndex<std::uint32_t> byText;
    struct TPlace {
      const char* Data = nullptr;
      std::size_t Size = 0;
      PyObject* Made = nullptr;
    };
    TFlatIndex<TPlace> byPlace;
    const auto str = [&](std::string_view pText) {
      const std::uint32_t index = byText.Find(
          HashText(pText), [&](std::uint32_t pMade) { return madeFrom[pMade] == pText; },
          [&] {
            made.push_back(PyText(pText));
            madeFrom.push_back(pText);
            return static_cast<std::uint32_t>(made.size() - 1);
          });
      return made[index].ptr();
    };
    for (std::size_t row = 0; row < pSlotOf.size(); ++row) {
      const std::uint32_t slot = pSlotOf[row];
      PyObject* item = pNA.ptr();
      // A text the answer lacks is missing too.
      if ((FOk[slot] != 0) == pWhenOk && !std::string_view(pTexts[slot]).empty()) {
        const std::string_view text = pTexts[slot];
        if constexpr (std::is_same_v<TText, std::string_view>) {
          const auto place = reinterpret_cast<std::uintptr_t>(text.data()) ^ text.size() << 48;
          item = byPlace
                     .Find(
                         place * 0x9E3779B97F4A7C15ull,
                         [&](const TPlace& pKnown) {
                           return pKnown.Data == text.data() && pKnown.Size == text.size();
                         },
                         [&] {
                           return TPlace{text.data(), text.size(), str(text)};
                         })
                     .Made;
        } else {
          item = str(text);
        }
      }
      Py_INCREF(item);
      Py_XDECREF(cells[row]);
      cells[row] = item;
    }
    return result;
  }

  // Each slot's time stamp parsed once; equal texts (a whole offline call has one) once.
  py::array_t<std::int64_t> Nanoseconds(const std::vector<std::string_view>& pTexts,
                                        const std::vector<std::uint32_t>& pSlotOf) const {
    std::vector<std::int64_t> bySlot(pTexts.size(), kNoTime);
    std::string_view last;
    std::int64_t lastValue = kNoTime;
    for (std::size_t slot = 0; slot < pTexts.size(); ++slot) {
      if (FOk[slot] == 0) {
        continue;
      }
      if (pTexts[slot] != last || lastValue == kNoTime) {
        last = pTexts[slot];
        lastValue = ParseTimeStamp(last);
      }
      bySlot[slot] = lastValue;
    }
    py::array_t<std::int64_t> values(static_cast<py::ssize_t>(pSlotOf.size()));
    std::int64_t* value = values.mutable_data();
    for (std::size_t row = 0; row < pSlotOf.size(); ++row) {
      value[row] = bySlot[pSlotOf[row]];
    }
    return values;
  }

  std::vector<TColumn> FColumns;
  std::vector<std::uint8_t> FOk;
  std::vector<std::string> FErrors;
  std::mutex FHeldLock;
  std::vector<std::shared_ptr<const TOrbistoOfflineColumns>> FHeld;
};

bool IsMissing(PyObject* pItem, const py::object& pNA) {
  return pItem == Py_None || pItem == pNA.ptr() ||
         (PyFloat_Check(pItem) && std::isnan(PyFloat_AS_DOUBLE(pItem)));
}

// The column's distinct addresses (from slot 1), and each row's slot.
struct TAddresses {
  std::vector<std::string_view> Slots{std::string_view()};
  std::vector<std::uint32_t> SlotOf;
  std::deque<std::string> Owned;  // the texts of addresses given as bytes or ipaddress objects
};

// The texts stay inside the str objects, which pSequence keeps alive.
TAddresses ReadAddresses(const py::object& pSequence, const py::object& pNA) {
  const auto rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(pSequence.ptr()));
  if (rows >= std::numeric_limits<std::uint32_t>::max()) {
    throw py::value_error("too many addresses for one call");
  }
  PyObject** items = PySequence_Fast_ITEMS(pSequence.ptr());
  TAddresses addresses;
  addresses.SlotOf.reserve(rows);
  TFlatIndex<std::uint32_t> seen(std::min<std::size_t>(rows, 4096));
  for (std::size_t row = 0; row < rows; ++row) {
    PyObject* item = items[row];
    std::string_view address;
    if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (text == nullptr) {
        throw py::error_already_set();
      }
      address = std::string_view(text, static_cast<std::size_t>(size));
    } else if (IsMissing(item, pNA)) {
      addresses.SlotOf.push_back(0);
      continue;
    } else {
      std::string owned;
      try {
        if (!AddressFrom(item, owned)) {
          addresses.SlotOf.push_back(0);
          continue;
        }
      } catch (const py::type_error&) {
        throw py::type_error(std::string("addresses must be str, not ") + Py_TYPE(item)->tp_name +
                             " (row " + std::to_string(row) + ")");
      }
      address = addresses.Owned.emplace_back(std::move(owned));
    }
    {
      addresses.SlotOf.push_back(seen.Find(
          HashText(address), [&](std::uint32_t pSlot) { return addresses.Slots[pSlot] == address; },
          [&] {
            addresses.Slots.push_back(address);
            return static_cast<std::uint32_t>(addresses.Slots.size() - 1);
          }));
    }
  }
  return addresses;
}

// Threads that live as long as the process: the library keeps a database file mapped while a
// thread that used it lives, so a process (a Dask worker, say) maps each file once, however
// many calls it serves.
class TOfflineThreads {
 public:
  // Never ended: the process's exit ends them. A child made by fork has none of its parent's
  // threads, so it starts a pool of its own (the parent's, and its lock, are left as they were).
  // No lock to find it by, so a child forked at any moment finds it.
  static TOfflineThreads& Get() {
    static std::atomic<TOfflineThreads*> current{nullptr};
    TOfflineThreads* threads = current.load();
    while (threads == nullptr || threads->FProcess != getpid()) {
      auto* made = new TOfflineThreads;
      if (current.compare_exchange_strong(threads, made)) {
        return *made;
      }
      delete made;  // another thread made one first: threads is that one now
    }
    return *threads;
  }

  // pWork on pCount threads at once; returns when every one has returned.
  void Run(std::size_t pCount, const std::function<void()>& pWork) {
    std::unique_lock<std::mutex> guard(FLock);
    while (FThreads < pCount) {
      std::thread(&TOfflineThreads::Serve, this).detach();
      ++FThreads;
    }
    // One call at a time: a second caller waits for the first one's threads.
    FIdle.wait(guard, [this] { return FWork == nullptr; });
    FWork = &pWork;
    FPending = pCount;
    FRunning = pCount;
    ++FRound;
    FWake.notify_all();
    FIdle.wait(guard, [this] { return FRunning == 0; });
    FWork = nullptr;
    FIdle.notify_all();
  }

 private:
  void Serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(FLock);
    for (;;) {
      FWake.wait(guard, [&] { return FRound != seen && FPending > 0; });
      seen = FRound;
      --FPending;
      const std::function<void()>* work = FWork;
      guard.unlock();
      (*work)();
      guard.lock();
      if (--FRunning == 0) {
        FIdle.notify_all();
      }
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FIdle;
  std::size_t FThreads = 0;
  const std::function<void()>* FWork = nullptr;
  std::size_t FPending = 0;  // threads of this round yet to start
  std::size_t FRunning = 0;  // threads of this round not yet done
  std::uint64_t FRound = 0;
  const pid_t FProcess = getpid();
};

// The offline database answers in microseconds from a mapped file, with nothing to pace or
// retry: a few threads, each looking up a run of addresses at a time as one column, beat
// handing every address through the engine.
void LookUpOffline(const TAddresses& pAddresses, std::size_t pChain, const TBatchArgs& pArgs,
                   TColumns& pColumns) {
  constexpr std::size_t kRun = 512;
  int threads = pArgs.Concurrency.value_or(static_cast<int>(std::thread::hardware_concurrency()));
  if (threads < 1 || threads > 1024) {
    throw py::value_error("concurrency must be 1 to 1024");
  }
  const std::size_t slots = pAddresses.Slots.size();
  threads = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(threads), (slots + kRun - 1) / kRun));
  const std::vector<TOrbistoField> fields = pColumns.Fields();
  std::atomic<std::size_t> next{1};
  std::atomic<bool> cancelled{false};
  const auto work = [&] {
    const auto lookups = std::make_shared<TOrbistoOfflineColumns>(
        fields, pArgs.Language.value_or(""), pArgs.Database);
    // The texts of the rows filled point into what the lookups hold.
    pColumns.Hold(lookups);
    std::vector<std::string_view> again;
    std::vector<std::size_t> againSlots;
    for (;;) {
      const std::size_t first = next.fetch_add(kRun);
      if (first >= slots || cancelled.load(std::memory_order_relaxed)) {
        return;
      }
      const std::size_t count = std::min(first + kRun, slots) - first;
      lookups->LookUp(std::span<const std::string_view>(&pAddresses.Slots[first], count));
      again.clear();
      againSlots.clear();
      for (std::size_t row = 0; row < count; ++row) {
        if (lookups->Found(row)) {
          pColumns.Fill(first + row, *lookups, row);
        } else {
          pColumns.Fail(first + row, lookups->Failure(row).Message());
          again.push_back(pAddresses.Slots[first + row]);
          againSlots.push_back(first + row);
        }
      }
      // A row that failed goes to the next service of the chain.
      for (std::size_t service = 1; service < pChain && !again.empty(); ++service) {
        lookups->LookUp(again);
        std::size_t kept = 0;
        for (std::size_t row = 0; row < again.size(); ++row) {
          if (lookups->Found(row)) {
            pColumns.Fill(againSlots[row], *lookups, row);
          } else {
            pColumns.Fail(againSlots[row], lookups->Failure(row).Message());
            again[kept] = again[row];
            againSlots[kept] = againSlots[row];
            ++kept;
          }
        }
        again.resize(kept);
        againSlots.resize(kept);
      }
    }
  };
  // What escapes a lookup (no memory, say) stops the others and is raised on the caller's side.
  std::mutex failureLock;
  std::exception_ptr failure;
  const std::function<void()> guarded = [&] {
    try {
      work();
    } catch (...) {
      const std::lock_guard<std::mutex> guard(failureLock);
      failure = failure ? failure : std::current_exception();
      cancelled.store(true);
    }
  };
  RunWatchingSignals(
      [&] {
        TOfflineThreads::Get().Run(static_cast<std::size_t>(threads), guarded);
        if (failure) {
          std::rethrow_exception(failure);
        }
      },
      [&] { cancelled.store(true); });
}

void LookUpThroughEngine(const TAddresses& pAddresses, TBatchArgs pArgs, TColumns& pColumns) {
  // Nothing waits on the order: each result goes to its own slot.
  pArgs.Ordered = false;
  TWarnings warnings;
  TOrbistoBatch batch(MakeBatchOptions(pArgs, warnings));
  const TOrbistoKeyMask mask = ChainMask(pArgs);
  std::size_t next = 1;
  RunWatchingSignals(
      [&] {
        batch.Run(
            [&](std::string& pAddress) {
              if (next == pAddresses.Slots.size()) {
                return false;
              }
              pAddress.assign(pAddresses.Slots[next]);
              ++next;
              return true;
            },
            [&](TOrbistoBatchResult&& pResult) {
              const std::size_t slot = pResult.Index + 1;
              if (pResult.Record) {
                pColumns.Fill(slot, *pResult.Record, mask);
              } else if (pResult.Error) {
                std::string message = pResult.Error->Message();
                mask.Apply(message);
                pColumns.Fail(slot, std::move(message));
              }
            });
      },
      [&] { batch.Cancel(); });
  warnings.Emit();
}

py::dict EnrichColumns(const py::object& pAddresses, const std::vector<std::string>& pFields,
                       TBatchArgs pArgs, const py::object& pNA) {
  if (pArgs.Chain.empty()) {
    throw py::value_error("the chain names no service");
  }
  bool offline = true;
  for (const std::string& name : pArgs.Chain) {
    offline = offline && ServiceByName(name).Kind == TOrbistoProviderKind::MMDB;
  }
  const py::object sequence = py::reinterpret_steal<py::object>(
      PySequence_Fast(pAddresses.ptr(), "addresses must be a sequence"));
  if (!sequence) {
    throw py::error_already_set();
  }
  const TAddresses addresses = ReadAddresses(sequence, pNA);
  TColumns columns(addresses.Slots.size(), pFields, !offline);
  columns.Fail(0, "no address");
  if (offline) {
    LookUpOffline(addresses, pArgs.Chain.size(), pArgs, columns);
  } else {
    LookUpThroughEngine(addresses, std::move(pArgs), columns);
  }
  return columns.ToPython(addresses.SlotOf, pNA);
}

}  // namespace

void DefineColumns(py::module_& pModule) {
  pModule.def(
      "_enrich_columns",
      [](const py::object& pAddresses, const std::vector<std::string>& pFields,
         std::vector<std::string> pChain, std::optional<int> pConcurrency,
         std::optional<double> pRate, std::optional<int> pRetries,
         std::optional<std::int32_t> pTimeoutMs, std::optional<std::string> pLanguage,
         py::object pCache, const py::object& pNA, const py::object& pDatabase) {
        TBatchArgs args{std::move(pChain), pConcurrency, pRate,
                        pRetries,          pTimeoutMs,   std::move(pLanguage),
                        std::move(pCache), false,        DatabaseOf(pDatabase)};
        return EnrichColumns(pAddresses, pFields, std::move(args), pNA);
      },
      py::arg("addresses"), py::arg("fields"), py::arg("chain"), py::arg("concurrency"),
      py::arg("rate"), py::arg("retries"), py::arg("timeout_ms"), py::arg("language"),
      py::arg("cache"), py::arg("na"), py::arg("database") = py::none(),
      "Looks up a column of addresses; the columns of the fields asked for, and 'error'.");
}

}  // namespace orbisto::python
