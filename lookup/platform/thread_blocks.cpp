#include "lookup/platform/thread_blocks.h"
#include "lookup/platform/fork_safe.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace orbisto {

namespace {

struct TArena;

// Before each block: who made it, and its place in a list while it is free.
struct alignas(alignof(std::max_align_t)) THeader {
  TArena* Owner = nullptr;  // null: made after its thread's arena had gone, freed at once
  THeader* Next = nullptr;
};

// One thread's free blocks. Other threads only push onto Returned; the owner takes the whole
// list at once, so no pop ever races another.
struct TArena {
  THeader* Free = nullptr;  // the owner's own
  std::atomic<THeader*> Returned{nullptr};
  // Its thread has ended: whoever returns a block frees what was returned. A new thread
  // takes over an orphaned arena, so there are never more arenas than threads at once.
  std::atomic<bool> Orphaned{false};
  TArena* NextOrphan = nullptr;  // under OrphansMutex
};

// Never destroyed: a thread may end after the process has started its exit.
TForkSafeMutex& OrphansMutex() {
  static auto* mutex = new TForkSafeMutex(/*pLeaf=*/true);
  return *mutex;
}

TArena*& Orphans() {
  static TArena* orphans = nullptr;
  return orphans;
}

void FreeList(THeader* pHeader) noexcept {
  while (pHeader != nullptr) {
    THeader* next = pHeader->Next;
    std::free(pHeader);
    pHeader = next;
  }
}

void FreeReturned(TArena& pArena) noexcept {
  FreeList(pArena.Returned.exchange(nullptr, std::memory_order_seq_cst));
}

// Plain pointers, so they stay readable while the thread's other objects are destroyed.
thread_local TArena* tArena = nullptr;
thread_local bool tEnded = false;

class TThreadArena {
 public:
  TThreadArena() {
    {
      const std::lock_guard lock(OrphansMutex());
      if (TArena* orphan = Orphans()) {
        Orphans() = orphan->NextOrphan;
        orphan->NextOrphan = nullptr;
        FArena = orphan;
      }
    }
    if (FArena == nullptr) {
      FArena = new TArena;
    }
    FArena->Orphaned.store(false, std::memory_order_seq_cst);
    tArena = FArena;
  }
  ~TThreadArena() {
    tArena = nullptr;
    tEnded = true;
    FreeList(FArena->Free);
    FArena->Free = nullptr;
    // A block returned from now on is freed by whoever returns it: either this sees it in the
    // list, or its returner sees the arena orphaned.
    FArena->Orphaned.store(true, std::memory_order_seq_cst);
    FreeReturned(*FArena);
    const std::lock_guard lock(OrphansMutex());
    FArena->NextOrphan = Orphans();
    Orphans() = FArena;
  }
  TThreadArena(const TThreadArena&) = delete;
  TThreadArena& operator=(const TThreadArena&) = delete;

  TArena& Arena() noexcept { return *FArena; }

 private:
  TArena* FArena = nullptr;
};

THeader* NewHeader() {
  void* memory = std::malloc(sizeof(THeader) + kThreadBlockSize);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return new (memory) THeader;
}

}  // namespace

void* AllocateThreadBlock() {
  if (tEnded) {
    return NewHeader() + 1;  // Owner stays null
  }
  thread_local TThreadArena thread;
  TArena& arena = thread.Arena();
  THeader* header = arena.Free;
  if (header == nullptr) {
    header = arena.Returned.exchange(nullptr, std::memory_order_acquire);
  }
  if (header != nullptr) {
    arena.Free = header->Next;
  } else {
    header = NewHeader();
  }
  header->Owner = &arena;
  header->Next = nullptr;
  return header + 1;
}

void FreeThreadBlock(void* pBlock) noexcept {
  if (pBlock == nullptr) {
    return;
  }
  THeader* header = static_cast<THeader*>(pBlock) - 1;
  TArena* owner = header->Owner;
  if (owner == nullptr) {
    std::free(header);
    return;
  }
  if (owner == tArena) {
    header->Next = owner->Free;
    owner->Free = header;
    return;
  }
  THeader* head = owner->Returned.load(std::memory_order_relaxed);
  do {
    header->Next = head;
  } while (!owner->Returned.compare_exchange_weak(head, header, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
  if (owner->Orphaned.load(std::memory_order_seq_cst)) {
    FreeReturned(*owner);
  }
}

}  // namespace orbisto
