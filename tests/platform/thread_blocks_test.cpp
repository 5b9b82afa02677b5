/*
 * Checks blocks of kThreadBlockSize bytes that one thread takes and another may give back. Fill
 * marks a whole block with one character and Holds reads it all back, so a block overwritten while
 * in use shows a wrong mark. The tests follow returned blocks back to their maker, then let the
 * makers end before the blocks are freed, and last put shared objects into such blocks on several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lookup/platform/thread_blocks.h"

namespace orbisto {
namespace {

// A block holds its bytes until it is freed, whichever thread made it and whichever frees it.
void Fill(void* pBlock, char pMark) {
  std::memset(pBlock, pMark, kThreadBlockSize);
}

bool Holds(const void* pBlock, char pMark) {
  const auto* bytes = static_cast<const char*>(pBlock);
  for (std::size_t i = 0; i < kThreadBlockSize; ++i) {
    if (bytes[i] != pMark) {
      return false;
    }
  }
  return true;
}

// On a thread of its own, whose blocks are all its own.
TEST(ThreadBlocks, AReturnedBlockServesItsMakerAgain) {
  std::thread maker([] {
    std::vector<void*> made;
    for (int i = 0; i < 8; ++i) {
      made.push_back(AllocateThreadBlock());
      Fill(made.back(), static_cast<char>('a' + i));
    }
    std::thread other([&] {
      for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_TRUE(Holds(made[i], static_cast<char>('a' + i)));
        FreeThreadBlock(made[i]);
      }
    });
    // The join makes sure all eight blocks are back before the maker asks again; otherwise it
    // could be given new ones and the check would fail by chance.
    other.join();
    const std::set<void*> returned(made.begin(), made.end());
    std::vector<void*> again;
    for (std::size_t i = 0; i < made.size(); ++i) {
      again.push_back(AllocateThreadBlock());
      // Only membership is asked for, so the order in which blocks are reused stays open.
      EXPECT_EQ(returned.count(again.back()), 1u);
    }
    for (void* block : again) {
      FreeThreadBlock(block);
    }
  });
  maker.join();
}

TEST(ThreadBlocks, BlocksOutliveTheThreadThatMadeThem) {
  std::vector<void*> made;
  for (int round = 0; round < 4; ++round) {
    // Each maker is joined before the next starts, so the shared vector needs no lock. Each leaves
    // 16 - 1 = 15 blocks, in one unbroken run.
    std::thread maker([&made, round] {
      for (int i = 0; i < 16; ++i) {
        made.push_back(AllocateThreadBlock());
        Fill(made.back(), static_cast<char>('A' + round));
      }
      // Some go back before the thread ends, on the thread itself.
      FreeThreadBlock(made.back());
      made.pop_back();
    });
    maker.join();
  }
  std::vector<std::thread> freers;
  for (int round = 0; round < 4; ++round) {
    freers.emplace_back([&made, round] {
      for (int i = 0; i < 15; ++i) {
        // Round r owns the indices from 15 * r to 15 * r + 14, so round 2 frees 30 to 44. The
        // freers only read the vector and never share a block.
        void* block = made[static_cast<std::size_t>(round) * 15 + static_cast<std::size_t>(i)];
        EXPECT_TRUE(Holds(block, static_cast<char>('A' + round)));
        FreeThreadBlock(block);
      }
    });
  }
  for (std::thread& freer : freers) {
    freer.join();
  }
}

TEST(ThreadBlocks, SharedObjectsMadeAndReleasedOnManyThreads) {
  // std::allocate_shared places the record and its reference counts in one allocation, so the
  // allocator serves a type larger than TRecord itself.
  struct TRecord {
    TRecord(std::string pText, long double pNumber) : Text(std::move(pText)), Number(pNumber) {}
    std::string Text;
    long double Number;
  };
  std::vector<std::shared_ptr<TRecord>> records(4000);
  std::vector<std::thread> makers;
  for (std::size_t t = 0; t < 4; ++t) {
    makers.emplace_back([&records, t] {
      // Maker t fills t, t + 4, t + 8 and so on. No two threads write the same element, and the
      // vector has its full size beforehand, so nothing moves.
      for (std::size_t i = t; i < records.size(); i += 4) {
        records[i] = std::allocate_shared<TRecord>(TThreadBlockAllocator<TRecord>(),
                                                   std::string(40, static_cast<char>('a' + t)),
                                                   static_cast<long double>(i));
      }
    });
  }
  for (std::thread& maker : makers) {
    maker.join();
  }
  std::vector<std::thread> releasers;
  for (std::size_t t = 0; t < 4; ++t) {
    releasers.emplace_back([&records, t] {
      // Each releases what another thread made.
      for (std::size_t i = (t + 1) % 4; i < records.size(); i += 4) {
        EXPECT_EQ(records[i]->Number, static_cast<long double>(i));
        // Element i was made by thread i % 4. Releaser 1 starts at index 2 and so expects the
        // letter 'c'.
        EXPECT_EQ(records[i]->Text, std::string(40, static_cast<char>('a' + i % 4)));
        // This drops the only reference, so the record is destroyed and its block freed on this
        // thread, not on its maker.
        records[i].reset();
      }
    });
  }
  for (std::thread& releaser : releasers) {
    releaser.join();
  }
}

}  // namespace
}  // namespace orbisto
