// zarvik._core: the miner's library for Python. One call, mine(), takes a table as a list of
// columns (numpy float64 arrays for continuous columns, lists of texts or None for discrete
// ones), mines it in-process through a MinerRun into a collector and hands the biclusters back as
// flat numpy arrays: no Python object per bicluster. The search runs on a thread of its own,
// without the interpreter's lock; the calling thread serves the progress callback and Ctrl-C.
// keep_distinct() chooses, over such flat arrays, the biclusters that are not near-copies of one
// already kept.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "miner/library.h"
#include "miner/state.h"
#include "python/redundancy.h"

namespace py = pybind11;

namespace {

// The run's lines are the command line's business; a library call keeps them out of the
// interpreter's output.
class DroppedMessages final : public MessageSink {
 public:
  void print(std::string_view) override {}
  void warn(std::string_view) override {}
};

// A collector whose count the calling thread can read while the run goes on.
class CountingCollector final : public BiclusterCollector {
 public:
  CountingCollector() : BiclusterCollector(true) {}
  void add(const int32_t* chosen, const int32_t* chosen_items, int32_t column_count,
           const int32_t* held, int32_t row_count) override {
    // The base class stores the bicluster first, so the published count includes it. Relaxed order
    // is enough because the count serves only as a progress figure; the lists themselves are read
    // after the worker is joined.
    BiclusterCollector::add(chosen, chosen_items, column_count, held, row_count);
    count.store(size(), std::memory_order_relaxed);
  }
  std::atomic<size_t> count{0};
};

// Hands a vector to numpy without copying its elements. The vector moves to the heap and the
// capsule, set as the array's base object, deletes it when the last array using that memory goes
// away.
template <typename T>
py::array_t<T> to_array(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* vector) { delete static_cast<std::vector<T>*>(vector); });
  return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

// Copies the Python columns into a table of its own, which the search can then read without the
// interpreter's lock. A numpy array becomes a number column, anything else is read as a sequence
// of texts, and columns are named by position: c0, c1 and so on.
MemoryTable table_of(const py::list& columns) {
  MemoryTable table;
  bool first = true;
  for (size_t j = 0; j < columns.size(); ++j) {
    const py::handle column = columns[j];
    const std::string name = "c" + std::to_string(j);
    size_t rows = 0;
    if (py::isinstance<py::array>(column)) {
      // Converts other element types and strided views to contiguous doubles, which the pointer
      // range below relies on. A failed conversion gives an empty handle instead of a Python
      // error, hence the test of values.
      auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column);
      if (!values || values.ndim() != 1)
        throw py::value_error("column " + std::to_string(j) + " is not a 1-d array of numbers");
      rows = static_cast<size_t>(values.shape(0));
      table.add_numbers(name, std::vector<double>(values.data(), values.data() + rows));
      for (double v : table.columns.back().numbers) {
        // Only infinities are refused here; a NaN passes into the table.
        if (std::isinf(v))
          throw py::value_error("column " + std::to_string(j) + " holds an infinite value");
      }
    } else {
      const py::sequence cells = py::reinterpret_borrow<py::sequence>(column);
      rows = static_cast<size_t>(py::len(cells));
      std::vector<std::string> texts(rows);
      // A missing cell leaves an empty text behind, so this flag is what tells None from a real
      // "".
      std::vector<uint8_t> missing(rows, 0);
      for (size_t r = 0; r < rows; ++r) {
        const py::handle cell = cells[r];
        if (cell.is_none()) {
          missing[r] = 1;
        } else {
          // Cells need not be strings: the number 3 is stored as "3".
          texts[r] = py::str(cell).cast<std::string>();
        }
      }
      table.add_texts(name, std::move(texts), std::move(missing));
    }
    // The first column fixes the row count and later ones must match it. Lengths 5 and 4 give
    // "column 1 holds 4 cells, column 0 5".
    if (first) {
      table.row_count = static_cast<int32_t>(rows);
      first = false;
    } else if (rows != static_cast<size_t>(table.row_count)) {
      throw py::value_error("column " + std::to_string(j) + " holds " + std::to_string(rows) +
                            " cells, column 0 " + std::to_string(table.row_count));
    }
  }
  return table;
}

// Checks the arguments, copies the table, runs the search on a worker while this thread polls,
// then turns the status into a result or an exception. The interpreter's lock is held except
// during the polling loop, and is taken back there for each callback.
py::dict mine(const py::list& columns, int32_t min_rows, int32_t min_cols, double delta,
              bool coherent, double max_overlap, bool maximal, int32_t n_jobs,
              const py::object& progress) {
  if (n_jobs < 1)
    throw py::value_error("n_jobs must be at least 1, got " + std::to_string(n_jobs));
  Thresholds thresholds;
  thresholds.min_row_size = min_rows;
  thresholds.min_column_size = min_cols;
  // The narrowing rounds: 0.1 becomes about 0.1000000015.
  thresholds.delta = static_cast<float>(delta);
  thresholds.bicluster_type = coherent ? 1 : 0;
  thresholds.max_overlap = max_overlap;
  thresholds.threads = n_jobs;
  // The check comes before table_of, so a bad threshold is reported without copying any column.
  const std::string bad = check_thresholds(thresholds);
  if (!bad.empty())
    throw py::value_error(bad);
  const MemoryTable table = table_of(columns);
  DroppedMessages messages;
  MinerRun run(thresholds, messages);
  std::atomic<bool> stop{false};
  run.state().keep_item_windows = true;
  // The run keeps a pointer to this local flag, and the worker refers to other locals too; all of
  // them outlive it because the function joins the worker before it returns or throws.
  run.state().stop_requested = &stop;
  CountingCollector collected;
  Status status;
  // The run goes on a thread of its own while this one, the interpreter's, looks now and then
  // for Ctrl-C (signals reach Python code only on the main thread) and reports progress.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    // The search runs outside the mutex, which covers only the publishing of status and done.
    // Holding it throughout would keep the polling loop from waking until the end.
    const Status result = run.mine(table, collected);
    std::lock_guard<std::mutex> hold(lock);
    status = result;
    done = true;
    ended.notify_one();
  });
  // Holds the first Python error until the worker has ended. Throwing straight from the loop would
  // destroy a joinable std::thread, which terminates the process.
  std::unique_ptr<py::error_already_set> failure;
  {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> hold(lock);
    // wait_for returns the predicate's value, so the body runs after each 100 ms without an end.
    // The predicate also covers a worker that finishes before the wait begins and wakeups without
    // cause.
    while (!ended.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; })) {
      // Once a stop is requested, the loop only waits for the worker: no further callback runs, so
      // the first error is the one kept.
      if (stop.load())
        continue;
      // Released so that the worker can publish its end while this thread waits for the
      // interpreter's lock or sits in a slow callback.
      hold.unlock();
      {
        py::gil_scoped_acquire locked;
        try {
          // A nonzero result means that a Python signal handler raised, as the default one does
          // with KeyboardInterrupt. An exception from the progress callback takes the same way
          // out.
          if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
          if (!progress.is_none())
            progress(collected.count.load(std::memory_order_relaxed));
        } catch (py::error_already_set& error) {
          failure = std::make_unique<py::error_already_set>(std::move(error));
          stop.store(true);
        }
      }
      hold.lock();
    }
  }
  worker.join();
  // Comes before the status check, so the caller sees the original Python exception and not
  // whatever status the stopped run returned.
  if (failure)
    throw std::move(*failure);
  // pybind11 turns these exceptions into MemoryError, ValueError and RuntimeError.
  switch (status.code) {
    case StatusCode::kOk:
      break;
    case StatusCode::kOutOfMemory:
      throw std::bad_alloc();
    case StatusCode::kInvalidArgument:
      throw py::value_error(status.message);
    default:
      throw std::runtime_error(status.message);
  }
  BiclusterCollector kept;
  // Both branches are lvalues, so the reference binds to an existing collector without copying it;
  // kept stays empty unless maximal is set.
  BiclusterCollector& result = maximal ? (kept = keep_maximal(collected)) : collected;
  py::dict out;
  // The size is taken before the moves below empty the collector's vectors.
  out["count"] = static_cast<py::ssize_t>(result.size());
  out["column_offsets"] = to_array(std::move(result.column_offsets));
  out["columns"] = to_array(std::move(result.columns));
  out["items"] = to_array(std::move(result.items));
  out["row_offsets"] = to_array(std::move(result.row_offsets));
  out["rows"] = to_array(std::move(result.rows));
  out["item_low"] = to_array(std::move(run.state().item_low));
  out["item_high"] = to_array(std::move(run.state().item_high));
  return out;
}

using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Checks that offsets split numbers into count lists of numbers below limit, each list without
// a repeat, so that the walk over them reads only what is there.
void check_lists(const Int64Array& offsets, const Int32Array& numbers, int64_t count,
                 int32_t limit, const char* what) {
  // A count of 2 needs three offsets: 0, 2, 5 give list 0 the numbers at 0 and 1, and list 1 those
  // at 2 to 4.
  if (offsets.ndim() != 1 || numbers.ndim() != 1 || offsets.shape(0) != count + 1)
    throw py::value_error(std::string(what) + " offsets do not match the bicluster count");
  const int64_t* at = offsets.data();
  const int32_t* values = numbers.data();
  if (at[0] != 0 || at[count] != numbers.shape(0))
    throw py::value_error(std::string(what) + " offsets do not split the listed numbers");
  // Remembers for each number the last bicluster that listed it, so nothing is cleared between
  // lists. For a list 3, 3 in bicluster 0, the first 3 sets seen[3] to 0 and the second finds it
  // there. The start value -1 matches no bicluster.
  std::vector<int64_t> seen(static_cast<size_t>(limit), -1);
  for (int64_t b = 0; b < count; ++b) {
    if (at[b + 1] < at[b])
      throw py::value_error(std::string(what) + " offsets go back");
    for (int64_t i = at[b]; i < at[b + 1]; ++i) {
      // Must precede the lookup in seen, which has exactly limit entries.
      if (values[i] < 0 || values[i] >= limit)
        throw py::value_error(std::string(what) + " number beyond the table");
      if (seen[static_cast<size_t>(values[i])] == b)
        throw py::value_error(std::string(what) + " listed twice in one bicluster");
      seen[static_cast<size_t>(values[i])] = b;
    }
  }
}

py::array_t<int64_t> keep_distinct_biclusters(const Int64Array& row_offsets,
                                              const Int32Array& rows,
                                              const Int64Array& column_offsets,
                                              const Int32Array& columns, int32_t n_rows,
                                              int32_t n_columns, const Int64Array& order,
                                              double max_shared, int64_t max_count) {
  if (n_rows < 0 || n_columns < 0)
    throw py::value_error("negative table size");
  // Written as a negation so that NaN, for which every ordered comparison is false, is refused as
  // well.
  if (!(max_shared >= 0.0))
    throw py::value_error("max_shared must be a number >= 0");
  // A single offset means zero biclusters; an empty array gives -1 and is refused below.
  const int64_t count = static_cast<int64_t>(row_offsets.shape(0)) - 1;
  if (count < 0 || count >= std::numeric_limits<int32_t>::max())
    throw py::value_error("bicluster count out of range");
  check_lists(row_offsets, rows, count, n_rows, "row");
  check_lists(column_offsets, columns, count, n_columns, "column");
  if (order.ndim() != 1)
    throw py::value_error("order must be a 1-d array");
  for (py::ssize_t i = 0; i < order.shape(0); ++i) {
    if (order.data()[i] < 0 || order.data()[i] >= count)
      throw py::value_error("order names a bicluster beyond the count");
  }
  // These are bare pointers into the argument arrays, which the call keeps alive until it returns.
  BiclusterLists lists;
  lists.row_offsets = row_offsets.data();
  lists.rows = rows.data();
  lists.column_offsets = column_offsets.data();
  lists.columns = columns.data();
  lists.count = count;
  lists.n_rows = n_rows;
  lists.n_columns = n_columns;
  std::vector<int64_t> kept;
  {
    py::gil_scoped_release unlocked;
    // Works on plain memory and a C++ vector only, so it needs no interpreter lock; to_array
    // creates Python objects and therefore waits until the lock is back.
    kept = keep_distinct(lists, order.data(), static_cast<int64_t>(order.shape(0)), max_shared,
                         max_count);
  }
  return to_array(std::move(kept));
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The miner's core: mine(columns, ...) -> dict of numpy arrays";
  module.def("mine", &mine, py::arg("columns"), py::arg("min_rows"), py::arg("min_cols"),
             py::arg("delta"), py::arg("coherent"), py::arg("max_overlap"), py::arg("maximal"),
             py::arg("n_jobs") = 1, py::arg("progress") = py::none());
  // Python's keep_distinct is the checking wrapper, not the C++ function of that name. Its array
  // parameters accept other numeric types, which pybind11 converts before the call.
  module.def("keep_distinct", &keep_distinct_biclusters, py::arg("row_offsets"), py::arg("rows"),
             py::arg("column_offsets"), py::arg("columns"), py::arg("n_rows"),
             py::arg("n_columns"), py::arg("order"), py::arg("max_shared"),
             py::arg("max_count") = -1);
}
