#pragma once
// Runs a number of independent tasks on a few threads, for the stages before the search that
// split their work (reading pieces of the data file, sorting columns): each thread takes the next
// task not yet taken until none is left, the calling thread being one of them. Nothing is shared
// between tasks but what the caller gives them.

#include <cstddef>
#include <cstdint>
#include <functional>

// Runs task(k) for every k in [0, count) on at most threads threads, and returns when every task
// has ended. A thread that cannot be started leaves its share to the others. An exception that
// leaves a task (std::bad_alloc, the core's one) stops the handing out of further tasks and is
// thrown again on the calling thread once every thread has ended; the tasks already run stay run.
void run_tasks(int32_t threads, size_t count, const std::function<void(size_t)>& task);
