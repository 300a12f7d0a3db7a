// zarvik._core: the miner's library for Python. One call, mine(), takes a table as a list of
// columns (numpy float64 arrays for continuous columns, lists of texts or None for discrete
// ones), mines it in-process through a MinerRun into a collector and hands the biclusters back as
// flat numpy arrays: no Python object per bicluster. The search runs without the interpreter's
// lock; the progress callback and Ctrl-C are served from it now and then.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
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

// A collector that, every so many biclusters and at most twice a second, takes the interpreter's
// lock to call progress with the count so far and to see whether Ctrl-C was pressed; a pending
// signal stops the run.
class ReportingCollector final : public BiclusterCollector {
 public:
  explicit ReportingCollector(py::object progress)
      : BiclusterCollector(true), progress_(std::move(progress)) {}

  void add(const int32_t* chosen, const int32_t* chosen_items, int32_t column_count,
           const int32_t* held, int32_t row_count) override {
    BiclusterCollector::add(chosen, chosen_items, column_count, held, row_count);
    if ((++since_check_ & kCheckEvery) != 0)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(500))
      return;
    last_ = now;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
      interrupted_ = true;
      PyErr_Clear();
      throw RunCancelled();
    }
    if (!progress_.is_none()) {
      try {
        progress_(size());
      } catch (py::error_already_set& error) {
        failure_ = std::make_unique<py::error_already_set>(std::move(error));
        throw RunCancelled();
      }
    }
  }

  bool interrupted() const { return interrupted_; }
  std::unique_ptr<py::error_already_set>& failure() { return failure_; }

 private:
  static constexpr uint64_t kCheckEvery = 1023;
  py::object progress_;
  uint64_t since_check_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool interrupted_ = false;
  std::unique_ptr<py::error_already_set> failure_;
};

template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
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
  run.state().keep_item_windows = true;
  ReportingCollector collected(progress);
  Status status;
  {
    py::gil_scoped_release unlocked;
    status = run.mine(table, collected);
  }
  if (collected.failure())
    throw std::move(*collected.failure());
  if (collected.interrupted()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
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
  const BiclusterCollector* result = &collected;
  if (maximal) {
    kept = keep_maximal(collected);
    result = &kept;
  }
  py::dict out;
  out["column_offsets"] = to_array(result->column_offsets);
  out["columns"] = to_array(result->columns);
  out["items"] = to_array(result->items);
  out["row_offsets"] = to_array(result->row_offsets);
  out["rows"] = to_array(result->rows);
  out["item_low"] = to_array(run.state().item_low);
  out["item_high"] = to_array(run.state().item_high);
  out["count"] = static_cast<py::ssize_t>(result->size());
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The miner's core: mine(columns, ...) -> dict of numpy arrays";
  module.def("mine", &mine, py::arg("columns"), py::arg("min_rows"), py::arg("min_cols"),
             py::arg("delta"), py::arg("coherent"), py::arg("max_overlap"), py::arg("maximal"),
             py::arg("n_jobs") = 1, py::arg("progress") = py::none());
}
