/*
 * Threads claim task numbers from one atomic counter until it reaches count; the first exception
 * caught is kept under a lock and rethrown after the joins.
 */
#include "miner/task_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

void run_tasks(int32_t threads, size_t count, const std::function<void(size_t)>& task) {
  if (count == 0)
    return;
  std::atomic<size_t> next{0};
  std::mutex failed_lock;
  std::exception_ptr failed;
  auto work = [&] {
    while (true) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count)
        return;
      try {
        task(k);
      } catch (...) {
        // No further task starts; those running end on their own.
        next.store(count, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> held(failed_lock);
        if (failed == nullptr)
          failed = std::current_exception();
        return;
      }
    }
  };
  // The calling thread is one worker: 3 tasks on 8 threads start 2 helpers, and 0 threads start
  // none. The return on a zero count keeps this from wrapping.
  const size_t helpers = std::min(count, static_cast<size_t>(std::max(threads, 1))) - 1;
  std::vector<std::thread> started;
  try {
    started.reserve(helpers);
    for (size_t h = 0; h < helpers; ++h) started.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads do the same tasks.
  } catch (const std::bad_alloc&) {
  }
  work();
  // The helpers hold this call's locals by reference, so they must end before it returns or
  // throws.
  for (std::thread& thread : started) thread.join();
  if (failed != nullptr)
    std::rethrow_exception(failed);
}
