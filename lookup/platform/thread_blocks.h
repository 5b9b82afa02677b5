// Memory blocks of one size for objects one thread makes and any thread may free: a block
// freed on another thread (the command formats records and lets go of them on its writers'
// threads) goes back to the thread that made it, which takes it again without malloc's locks.
#pragma once

#include <cstddef>
#include <new>

namespace orbisto {

// The most a block holds; larger requests go to operator new.
inline constexpr std::size_t kThreadBlockSize = 640;

// A block of kThreadBlockSize bytes, aligned for any scalar. Raises std::bad_alloc.
void* AllocateThreadBlock();
// A block from AllocateThreadBlock, on any thread.
void FreeThreadBlock(void* pBlock) noexcept;

// For std::allocate_shared: the object and its count in one thread block when they fit.
template <class T>
class TThreadBlockAllocator {
 public:
  using value_type = T;

  TThreadBlockAllocator() noexcept = default;
  template <class U>
  TThreadBlockAllocator(const TThreadBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t pCount) {
    if (!Fits(pCount)) {
      return static_cast<T*>(::operator new(pCount * sizeof(T)));
    }
    return static_cast<T*>(AllocateThreadBlock());
  }
  void deallocate(T* pObject, std::size_t pCount) noexcept {
    if (!Fits(pCount)) {
      ::operator delete(pObject);
      return;
    }
    FreeThreadBlock(pObject);
  }

  template <class U>
  bool operator==(const TThreadBlockAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static bool Fits(std::size_t pCount) noexcept {
    return pCount * sizeof(T) <= kThreadBlockSize && alignof(T) <= alignof(std::max_align_t);
  }
};

}  // namespace orbisto
