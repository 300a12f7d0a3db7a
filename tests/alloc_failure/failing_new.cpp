#include "tests/alloc_failure/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

bool armed = false;
int64_t counted = 0;
int64_t fail_at = 0;

// The standard's allocation loop: when memory cannot be had, the new-handler runs and the
// allocation is tried again; without a handler the allocation cannot succeed.
void* allocate(std::size_t size, bool may_return_null) {
  if (size == 0)
    size = 1;
  bool fail = false;
  if (armed)
    fail = ++counted == fail_at;
  for (;;) {
    void* block = fail ? nullptr : std::malloc(size);
    if (block != nullptr)
      return block;
    fail = false;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (may_return_null)
        return nullptr;
      std::abort();
    }
    handler();
  }
}

}  // namespace

void arm_allocation_failure(int64_t n) {
  counted = 0;
  fail_at = n;
  armed = true;
}

int64_t allocations_counted() { return counted; }

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
