// zarvik._core: the miner's library for Python. One call, mine(), takes a table as a list of
// columns (numpy float64 arrays for continuous columns, lists of texts or None for discrete
// ones), mines it in-process through a MinerRun into a collector and hands the biclusters back as
// flat numpy arrays: no Python object per bicluster. The search runs on a thread of its own,
// without the interpreter's lock; the calling thread serves the progress callback and Ctrl-C.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "miner/library.h"
#include "miner/state.h"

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
    BiclusterCollector::add(chosen, chosen_items, column_count, held, row_count);
    count.store(size(), std::memory_order_relaxed);
  }
  std::atomic<size_t> count{0};
};

template <typename T>
py::array_t<T> to_array(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* vector) { delete static_cast<std::vector<T>*>(vector); });
  return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

MemoryTable table_of(const py::list& columns) {
  MemoryTable table;
  bool first = true;
  for (size_t j = 0; j < columns.size(); ++j) {
    const py::handle column = columns[j];
    const std::string name = "c" + std::to_string(j);
    size_t rows = 0;
    if (py::isinstance<py::array>(column)) {
      auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column);
      if (!values || values.ndim() != 1)
        throw py::value_error("column " + std::to_string(j) + " is not a 1-d array of numbers");
      rows = static_cast<size_t>(values.shape(0));
      table.add_numbers(name, std::vector<double>(values.data(), values.data() + rows));
      for (double v : table.columns.back().numbers) {
        if (std::isinf(v))
          throw py::value_error("column " + std::to_string(j) + " holds an infinite value");
      }
    } else {
      const py::sequence cells = py::reinterpret_borrow<py::sequence>(column);
      rows = static_cast<size_t>(py::len(cells));
      std::vector<std::string> texts(rows);
      std::vector<uint8_t> missing(rows, 0);
      for (size_t r = 0; r < rows; ++r) {
        const py::handle cell = cells[r];
        if (cell.is_none()) {
          missing[r] = 1;
        } else {
          texts[r] = py::str(cell).cast<std::string>();
        }
      }
      table.add_texts(name, std::move(texts), std::move(missing));
    }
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

py::dict mine(const py::list& columns, int32_t min_rows, int32_t min_cols, double delta,
              bool coherent, double max_overlap, bool maximal, int32_t n_jobs,
              const py::object& progress) {
  if (n_jobs == 0)
    throw py::value_error("n_jobs must not be 0");
  Thresholds thresholds;
  thresholds.min_row_size = min_rows;
  thresholds.min_column_size = min_cols;
  thresholds.delta = static_cast<float>(delta);
  thresholds.bicluster_type = coherent ? 1 : 0;
  thresholds.max_overlap = max_overlap;
  const std::string bad = check_thresholds(thresholds);
  if (!bad.empty())
    throw py::value_error(bad);
  const MemoryTable table = table_of(columns);
  DroppedMessages messages;
  MinerRun run(thresholds, messages);
  std::atomic<bool> stop{false};
  run.state().keep_item_windows = true;
  run.state().stop_requested = &stop;
  CountingCollector collected;
  Status status;
  // The run goes on a thread of its own while this one, the interpreter's, looks now and then
  // for Ctrl-C (signals reach Python code only on the main thread) and reports progress.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    const Status result = run.mine(table, collected);
    std::lock_guard<std::mutex> hold(lock);
    status = result;
    done = true;
    ended.notify_one();
  });
  std::unique_ptr<py::error_already_set> failure;
  {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> hold(lock);
    while (!ended.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; })) {
      if (stop.load())
        continue;
      hold.unlock();
      {
        py::gil_scoped_acquire locked;
        try {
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
  if (failure)
    throw std::move(*failure);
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
  BiclusterCollector& result = maximal ? (kept = keep_maximal(collected)) : collected;
  py::dict out;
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

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The miner's core: mine(columns, ...) -> dict of numpy arrays";
  module.def("mine", &mine, py::arg("columns"), py::arg("min_rows"), py::arg("min_cols"),
             py::arg("delta"), py::arg("coherent"), py::arg("max_overlap"), py::arg("maximal"),
             py::arg("n_jobs") = 1, py::arg("progress") = py::none());
}
