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

// pWork(part) for every part from 0 to pParts, on at most pThreads of the offline threads;
// returns when all are done. Called without the GIL; pWork never touches Python.
void OnThreads(std::size_t pThreads, std::size_t pParts,
               const std::function<void(std::size_t)>& pWork);
// Parts of about 64 Ki items each, for pItems items.
std::size_t PartsFor(std::size_t pItems) {
  return std::max<std::size_t>(1, std::min<std::size_t>(1024, pItems >> 16));
}
// The items of part pPart of pParts.
std::pair<std::size_t, std::size_t> PartRange(std::size_t pItems, std::size_t pParts,
                                              std::size_t pPart) {
  return {pItems * pPart / pParts, pItems * (pPart + 1) / pParts};
}
constexpr std::uint32_t kNA = std::numeric_limits<std::uint32_t>::max();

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
  TColumns(std::size_t pSlots, const std::vector<std::string>& pFields, bool pOwned,
           std::size_t pThreads)
      : FOk(pSlots, 0), FErrors(pSlots), FThreads(pThreads) {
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
  // one entry per row. Only the distinct texts become Python objects, on this thread; the
  // rows are filled on every core without the GIL, their counts added once per object.
  py::dict ToPython(const std::vector<std::uint32_t>& pSlotOf, const py::object& pNA) const {
    const std::size_t rows = pSlotOf.size();
    const std::size_t columnCount = FColumns.size() + 1;  // and the error column
    std::vector<TTextPlan> plans(columnCount);
    std::vector<std::vector<std::int64_t>> times(FColumns.size());
    {
      const TReleaseGIL release;
      std::vector<std::uint32_t> rowsPerSlot(FOk.size(), 0);
      for (const std::uint32_t slot : pSlotOf) {
        ++rowsPerSlot[slot];
      }
      for (std::size_t i = 0; i < FColumns.size(); ++i) {
        const TColumn& column = FColumns[i];
        if (column.Field->Kind == TOrbistoFieldKind::Text) {
          plans[i] = PlanText(column.Texts, true, rowsPerSlot);
        } else if (column.Field->Kind == TOrbistoFieldKind::DateTime) {
          times[i] = Nanoseconds(column.Texts);
        }
      }
      plans.back() = PlanText(FErrors, false, rowsPerSlot);
    }

    py::dict columns;
    std::vector<std::vector<PyObject*>> objects(columnCount);
    std::vector<std::vector<py::str>> made(columnCount);
    std::vector<PyObject**> cells(columnCount, nullptr);
    std::vector<double*> values(FColumns.size(), nullptr);
    std::vector<bool*> masks(FColumns.size(), nullptr);
    std::vector<std::int64_t*> stamps(FColumns.size(), nullptr);
    const auto size = static_cast<py::ssize_t>(rows);
    for (std::size_t i = 0; i < columnCount; ++i) {
      const bool error = i == FColumns.size();
      const TOrbistoFieldKind kind = error ? TOrbistoFieldKind::Text : FColumns[i].Field->Kind;
      const py::str key(error ? std::string("error") : FColumns[i].Key);
      if (kind == TOrbistoFieldKind::Number) {
        py::array_t<double> numbers(size);
        py::array_t<bool> missing(size);
        values[i] = numbers.mutable_data();
        masks[i] = missing.mutable_data();
        columns[key] = py::make_tuple(numbers, missing);
      } else if (kind == TOrbistoFieldKind::DateTime) {
        py::array_t<std::int64_t> nanoseconds(size);
        stamps[i] = nanoseconds.mutable_data();
        columns[key] = nanoseconds;
      } else {
        for (const std::string_view text : plans[i].Distinct) {
          made[i].push_back(PyText(text));
          objects[i].push_back(made[i].back().ptr());
        }
        objects[i].push_back(pNA.ptr());  // the last: kNA's
        py::array array(py::dtype("O"), std::vector<py::ssize_t>{size});
        cells[i] = static_cast<PyObject**>(array.mutable_data());
        // numpy may have filled it with None; those references go before the cells are set.
        for (std::size_t row = 0; row < rows && cells[i][0] != nullptr; ++row) {
          Py_CLEAR(cells[i][row]);
        }
        columns[key] = array;
      }
    }

    {
      const TReleaseGIL release;
      const std::size_t parts = PartsFor(rows);
      OnThreads(FThreads, parts, [&](std::size_t pPart) {
        const auto [first, last] = PartRange(rows, parts, pPart);
        for (std::size_t i = 0; i < columnCount; ++i) {
          if (cells[i] != nullptr) {
            const std::vector<std::uint32_t>& text = plans[i].SlotText;
            PyObject* const* known = objects[i].data();
            const auto na = static_cast<std::uint32_t>(objects[i].size() - 1);
            for (std::size_t row = first; row < last; ++row) {
              const std::uint32_t id = text[pSlotOf[row]];
              cells[i][row] = known[id == kNA ? na : id];
            }
          } else if (values[i] != nullptr) {
            const std::vector<double>& numbers = FColumns[i].Numbers;
            for (std::size_t row = first; row < last; ++row) {
              const std::uint32_t slot = pSlotOf[row];
              const double number = FOk[slot] != 0 ? numbers[slot] : 0.0;
              masks[i][row] = std::isnan(number) || FOk[slot] == 0;
              values[i][row] = masks[i][row] ? 0.0 : number;
            }
          } else if (stamps[i] != nullptr) {
            for (std::size_t row = first; row < last; ++row) {
              stamps[i][row] = times[i][pSlotOf[row]];
            }
          }
        }
      });
    }
    // Each cell holds a reference: added per object, as many as the rows that show it.
    for (std::size_t i = 0; i < columnCount; ++i) {
      if (cells[i] != nullptr) {
        for (std::size_t id = 0; id < objects[i].size(); ++id) {
          AddReferences(objects[i][id], plans[i].Uses[id]);
        }
      }
    }
    return columns;
  }

 private:
  // A text column's distinct texts, each slot's among them (kNA: the row shows NA), and how
  // many rows show each (the last entry: NA's).
  struct TTextPlan {
    std::vector<std::uint32_t> SlotText;
    std::vector<std::string_view> Distinct;
    std::vector<std::uint64_t> Uses;
  };

  static void AddReferences(PyObject* pObject, std::uint64_t pCount) {
#if PY_VERSION_HEX < 0x030C0000
    Py_SET_REFCNT(pObject, Py_REFCNT(pObject) + static_cast<Py_ssize_t>(pCount));
#else
    // Immortal objects keep their count; Py_INCREF knows which those are.
    for (std::uint64_t n = 0; n < pCount; ++n) {
      Py_INCREF(pObject);
    }
#endif
  }

  // Without the GIL. Rows that failed (or, for the error column, rows that did not) and
  // empty texts show NA. Each part of the slots finds its distinct texts, then they are
  // merged. Texts the offline lookups gave point into the database's map, where a value that
  // repeats is stored once, so those are known again by where they point before their bytes
  // are read.
  template <class TText>
  TTextPlan PlanText(const std::vector<TText>& pTexts, bool pWhenOk,
                     const std::vector<std::uint32_t>& pRowsPerSlot) const {
    const std::size_t slots = pTexts.size();
    // One part per thread: the merge below, on one thread, walks every part's distinct texts.
    const std::size_t parts = std::min(PartsFor(slots), std::max<std::size_t>(1, FThreads));
    TTextPlan plan;
    plan.SlotText.resize(slots);
    std::vector<std::vector<std::string_view>> local(parts);
    OnThreads(FThreads, parts, [&](std::size_t pPart) {
      const auto [first, last] = PartRange(slots, parts, pPart);
      std::vector<std::string_view>& distinct = local[pPart];
      TFlatIndex<std::uint32_t> byText;
      struct TPlace {
        const char* Data = nullptr;
        std::size_t Size = 0;
        std::uint32_t Text = 0;
      };
      TFlatIndex<TPlace> byPlace;
      const auto find = [&](std::string_view pText) {
        return byText.Find(
            HashText(pText), [&](std::uint32_t pKnown) { return distinct[pKnown] == pText; },
            [&] {
              distinct.push_back(pText);
              return static_cast<std::uint32_t>(distinct.size() - 1);
            });
      };
      for (std::size_t slot = first; slot < last; ++slot) {
        const std::string_view text = pTexts[slot];
        if ((FOk[slot] != 0) != pWhenOk || text.empty()) {
          plan.SlotText[slot] = kNA;
        } else if constexpr (std::is_same_v<TText, std::string_view>) {
          const auto place = reinterpret_cast<std::uintptr_t>(text.data()) ^ text.size() << 48;
          plan.SlotText[slot] =
              byPlace
                  .Find(
                      place * 0x9E3779B97F4A7C15ull,
                      [&](const TPlace& pKnown) {
                        return pKnown.Data == text.data() && pKnown.Size == text.size();
                      },
                      [&] {
                        return TPlace{text.data(), text.size(), find(text)};
                      })
                  .Text;
        } else {
          plan.SlotText[slot] = find(text);
        }
      }
    });
    std::vector<std::vector<std::uint32_t>> global(parts);
    TFlatIndex<std::uint32_t> merged;
    for (std::size_t part = 0; part < parts; ++part) {
      for (const std::string_view text : local[part]) {
        global[part].push_back(merged.Find(
            HashText(text), [&](std::uint32_t pKnown) { return plan.Distinct[pKnown] == text; },
            [&] {
              plan.Distinct.push_back(text);
              return static_cast<std::uint32_t>(plan.Distinct.size() - 1);
            }));
      }
    }
    OnThreads(FThreads, parts, [&](std::size_t pPart) {
      const auto [first, last] = PartRange(slots, parts, pPart);
      for (std::size_t slot = first; slot < last; ++slot) {
        std::uint32_t& text = plan.SlotText[slot];
        text = text == kNA ? kNA : global[pPart][text];
      }
    });
    plan.Uses.assign(plan.Distinct.size() + 1, 0);
    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::uint32_t text = plan.SlotText[slot];
      plan.Uses[text == kNA ? plan.Distinct.size() : text] += pRowsPerSlot[slot];
    }
    return plan;
  }

  // Each slot's time stamp, parsed once for each run of equal texts (a whole offline call
  // has one).
  std::vector<std::int64_t> Nanoseconds(const std::vector<std::string_view>& pTexts) const {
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
    return bySlot;
  }

  std::vector<TColumn> FColumns;
  std::vector<std::uint8_t> FOk;
  std::vector<std::string> FErrors;
  std::size_t FThreads;  // making the Python columns uses at most these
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

// The texts stay inside the str objects, which the caller's list or array (its own, which no
// other thread changes) keeps alive.
// The compact ASCII str an address column holds are read on every core without the GIL;
// anything else (bytes, ipaddress objects, missing values, other text) with it, on this
// thread. Distinct addresses are found by shards of their hashes, one thread per shard.
TAddresses ReadAddresses(PyObject* const* pItems, std::size_t pRows, const py::object& pNA,
                         std::size_t pThreads);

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

void OnThreads(std::size_t pThreads, std::size_t pParts,
               const std::function<void(std::size_t)>& pWork) {
  if (pParts == 1 || pThreads <= 1) {
    for (std::size_t part = 0; part < pParts; ++part) {
      pWork(part);
    }
    return;
  }
  if (pParts == 1) {
    pWork(0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  const std::size_t threads = std::min(pParts, pThreads);
  TOfflineThreads::Get().Run(threads, [&] {
    try {
      for (std::size_t part = next.fetch_add(1); part < pParts; part = next.fetch_add(1)) {
        pWork(part);
      }
    } catch (...) {
      // No memory, say: the other parts are skipped and the caller raises it.
      next.store(pParts);
      const std::lock_guard<std::mutex> guard(failureLock);
      failure = failure ? failure : std::current_exception();
    }
  });
  if (failure) {
    std::rethrow_exception(failure);
  }
}

TAddresses ReadAddresses(PyObject* const* pItems, std::size_t pRows, const py::object& pNA,
                         std::size_t pThreads) {
  const std::size_t rows = pRows;
  if (rows >= std::numeric_limits<std::uint32_t>::max()) {
    throw py::value_error("too many addresses for one call");
  }
  PyObject* const* items = pItems;
  TAddresses addresses;
  addresses.SlotOf.assign(rows, 0);
  std::vector<std::string_view> texts(rows);
  std::vector<std::uint64_t> hashes(rows);
  // 0: an address in texts; 1: missing; 2: left for the pass with the GIL.
  std::vector<std::uint8_t> kinds(rows, 0);
  const std::size_t parts = PartsFor(rows);
  std::atomic<bool> others{false};
  {
    const TReleaseGIL release;
    OnThreads(pThreads, parts, [&](std::size_t pPart) {
      const auto [first, last] = PartRange(rows, parts, pPart);
      for (std::size_t row = first; row < last; ++row) {
        PyObject* item = items[row];
        // Reads of the object's own fields only: no call into Python.
        if (Py_IS_TYPE(item, &PyUnicode_Type) && PyUnicode_IS_COMPACT_ASCII(item)) {
          texts[row] = std::string_view(static_cast<const char*>(PyUnicode_DATA(item)),
                                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
          hashes[row] = HashText(texts[row]);
        } else {
          kinds[row] = 2;
          others.store(true, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::size_t row = 0; others.load() && row < rows; ++row) {
    if (kinds[row] != 2) {
      continue;
    }
    PyObject* item = items[row];
    kinds[row] = 0;
    if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (text == nullptr) {
        throw py::error_already_set();
      }
      texts[row] = std::string_view(text, static_cast<std::size_t>(size));
    } else if (IsMissing(item, pNA)) {
      kinds[row] = 1;
      continue;
    } else {
      std::string owned;
      try {
        if (!AddressFrom(item, owned)) {
          kinds[row] = 1;
          continue;
        }
      } catch (const py::type_error&) {
        throw py::type_error(std::string("addresses must be str, not ") + Py_TYPE(item)->tp_name +
                             " (row " + std::to_string(row) + ")");
      }
      texts[row] = addresses.Owned.emplace_back(std::move(owned));
    }
    hashes[row] = HashText(texts[row]);
  }
  const TReleaseGIL release;
  const std::size_t shards = std::max<std::size_t>(1, std::min(parts, pThreads));
  const auto shardOf = [shards](std::uint64_t pHash) { return (pHash >> 40) % shards; };
  // The rows of each shard in one array, in their order: each part counts its rows per
  // shard, then writes their indexes where its counts say.
  std::vector<std::size_t> place(parts * shards, 0);
  OnThreads(pThreads, parts, [&](std::size_t pPart) {
    const auto [first, last] = PartRange(rows, parts, pPart);
    for (std::size_t row = first; row < last; ++row) {
      if (kinds[row] == 0) {
        ++place[pPart * shards + shardOf(hashes[row])];
      }
    }
  });
  std::vector<std::size_t> shardStart(shards + 1, 0);
  std::size_t at = 0;
  for (std::size_t shard = 0; shard < shards; ++shard) {
    shardStart[shard] = at;
    for (std::size_t part = 0; part < parts; ++part) {
      const std::size_t count = place[part * shards + shard];
      place[part * shards + shard] = at;
      at += count;
    }
  }
  shardStart[shards] = at;
  std::vector<std::uint32_t> order(at);
  OnThreads(pThreads, parts, [&](std::size_t pPart) {
    const auto [first, last] = PartRange(rows, parts, pPart);
    for (std::size_t row = first; row < last; ++row) {
      if (kinds[row] == 0) {
        order[place[pPart * shards + shardOf(hashes[row])]++] = static_cast<std::uint32_t>(row);
      }
    }
  });
  std::vector<std::vector<std::string_view>> found(shards);
  OnThreads(pThreads, shards, [&](std::size_t pShard) {
    std::vector<std::string_view>& distinct = found[pShard];
    const std::size_t count = shardStart[pShard + 1] - shardStart[pShard];
    TFlatIndex<std::uint32_t> seen(std::min<std::size_t>(count, std::size_t{1} << 22));
    for (std::size_t index = shardStart[pShard]; index < shardStart[pShard + 1]; ++index) {
      const std::uint32_t row = order[index];
      const std::string_view address = texts[row];
      addresses.SlotOf[row] = seen.Find(
          hashes[row], [&](std::uint32_t pKnown) { return distinct[pKnown] == address; },
          [&] {
            distinct.push_back(address);
            return static_cast<std::uint32_t>(distinct.size() - 1);
          });
    }
  });
  // Slot 0 is the missing rows'; each shard's slots follow the shards before it.
  std::vector<std::uint32_t> base(shards);
  for (std::size_t shard = 0; shard < shards; ++shard) {
    base[shard] = static_cast<std::uint32_t>(addresses.Slots.size());
    addresses.Slots.insert(addresses.Slots.end(), found[shard].begin(), found[shard].end());
  }
  OnThreads(pThreads, parts, [&](std::size_t pPart) {
    const auto [first, last] = PartRange(rows, parts, pPart);
    for (std::size_t row = first; row < last; ++row) {
      std::uint32_t& slot = addresses.SlotOf[row];
      slot = kinds[row] != 0 ? 0 : base[shardOf(hashes[row])] + slot;
    }
  });
  return addresses;
}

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
  // The whole call: the interpreter's exit waits for it, as it releases the GIL several times.
  const TCallGuard call;
  if (pArgs.Chain.empty()) {
    throw py::value_error("the chain names no service");
  }
  bool offline = true;
  for (const std::string& name : pArgs.Chain) {
    offline = offline && ServiceByName(name).Kind == TOrbistoProviderKind::MMDB;
  }
  // A one-dimensional object array is read in place (orbisto.pandas hands over a copy of its
  // own); anything else becomes a list first.
  py::object sequence;
  PyObject* const* items = nullptr;
  std::size_t rows = 0;
  if (py::isinstance<py::array>(pAddresses)) {
    const auto array = py::reinterpret_borrow<py::array>(pAddresses);
    if (array.ndim() == 1 && array.dtype().kind() == 'O' &&
        (array.flags() & py::array::c_style) != 0) {
      sequence = array;
      items = static_cast<PyObject* const*>(array.data());
      rows = static_cast<std::size_t>(array.shape(0));
    }
  }
  if (!sequence) {
    sequence = py::reinterpret_steal<py::object>(
        PySequence_Fast(pAddresses.ptr(), "addresses must be a sequence"));
    if (!sequence) {
      throw py::error_already_set();
    }
    items = PySequence_Fast_ITEMS(sequence.ptr());
    rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.ptr()));
  }
  // An offline chain's concurrency is its threads, for every part of the call; a web chain's
  // is exchanges in flight, and its columns are made on every core.
  const auto hardware = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  const int threads = offline ? pArgs.Concurrency.value_or(hardware) : hardware;
  if (threads < 1 || threads > 1024) {
    throw py::value_error("concurrency must be 1 to 1024");
  }
  const TAddresses addresses = ReadAddresses(items, rows, pNA, static_cast<std::size_t>(threads));
  TColumns columns(addresses.Slots.size(), pFields, !offline, static_cast<std::size_t>(threads));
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
