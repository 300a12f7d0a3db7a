/*
 * Replaces the global new and delete operators, so that one chosen allocation can be made to fail.
 * Each form of new goes through allocate, which numbers the call once armed and skips the real
 * request when that number is fail_at. Arming sets the counter back to 0, so several runs can
 * follow in one process.
 */
#include "tests/alloc_failure/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic, as the miner's workers allocate on threads of their own.
std::atomic<bool> armed{false};
std::atomic<int64_t> counted{0};
std::atomic<int64_t> fail_at{0};

// The standard's allocation loop: when memory cannot be had, the new-handler runs and the
// allocation is tried again; without a handler the allocation cannot succeed.
void* allocate(std::size_t size, bool may_return_null, std::size_t alignment = 0) {
  // malloc(0) may return null, which the loop below would take for a failure.
  if (size == 0)
    size = 1;
  bool fail = false;
  // fetch_add returns the old count: with fail_at 3, the third call gets 2 + 1 and fails. Numbers
  // start at 1, so 0 matches none.
  if (armed)
    fail = counted.fetch_add(1) + 1 == fail_at.load();
  for (;;) {
    void* block = nullptr;
    if (!fail) {
      // aligned_alloc wants a size that is a multiple of the alignment.
      block = alignment == 0
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    if (block != nullptr)
      return block;
    // Only the first attempt is made to fail; if the handler returns, the next pass asks for real
    // memory.
    fail = false;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (may_return_null)
        return nullptr;
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

void arm_allocation_failure(int64_t n) {
  counted.store(0);
  fail_at.store(n);
  // Set last, so that the first arming counts nothing before both values are in place. It stays
  // set afterwards, even with n at 0.
  armed.store(true);
}

int64_t allocations_counted() { return counted.load(); }

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
// free takes blocks from both malloc and aligned_alloc, so every form of delete can use it.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, false, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, false, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
