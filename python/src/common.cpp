// Values between Python and the library, the console sink and the error
// translation.
#include "common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <thread>

#include <unistd.h>

#include "figure/figure.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::python {

namespace {

// Fills the bootstrap bounds in pod_results_to_python when no bootstrap ran.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lines printed by threads that do not hold the GIL, in print order.
std::mutex g_console_mutex;
// Filled by the console sink and emptied by drain_console, both under g_console_mutex; lines keep
// the order in which the sink received them.
std::deque<std::string> g_console_queue;

// Looks up sys.stdout at each call, so a stdout replaced by the host (for example in a notebook)
// gets the text; a stdout set to None drops it. Needs the GIL, since it runs Python calls.
void write_stdout(const std::string& text) {
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("write")(text);
  } catch (py::error_already_set& e) {
    // A Python-level stdout runs bytecode, where a pending Ctrl-C surfaces:
    // hand it back to the signal machinery, so that the caller's next
    // check raises it. A closed or missing stdout loses the line.
    if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
  }
}

// The name of the object's Python type, used in error messages.
std::string type_name(const py::handle& obj) { return py::str(py::type::of(obj).attr("__name__")); }

// pandas, or None when it cannot be imported.
py::object pandas_module() {
  // Only ImportError means pandas is absent; any other error raised while importing it propagates
  // to the caller.
  try {
    return py::module_::import("pandas");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return py::none();
    throw;
  }
}

bool is_dataframe(const py::handle& obj) {
  // Only an object that has a DataFrame's shape can be one; this spares
  // importing pandas for plain dicts.
  if (!py::hasattr(obj, "columns") || !py::hasattr(obj, "iloc")) return false;
  py::object pd = pandas_module();
  return !pd.is_none() && py::isinstance(obj, pd.attr("DataFrame"));
}

bool is_pandas_na(const py::handle& obj) {
  // pandas.NA and pandas.NaT are singletons of types named so.
  const std::string name = type_name(obj);
  return name == "NAType" || name == "NaTType";
}

// Converts by numpy dtype kind: floats to double cells, signed and unsigned integers to int64
// cells, bools to truth cells, and object or text arrays element by element through
// cell_from_python; any other kind (dates, complex numbers) raises WrongType.
std::vector<Cell> cells_from_array(const py::array& array, const std::string& column) {
  if (array.ndim() != 1) {
    throw WrongType(fmt::format("Column '{}' must be one-dimensional (got {} dimensions)", column, array.ndim()));
  }
  const char kind = array.dtype().kind();
  std::vector<Cell> cells;
  cells.reserve(static_cast<std::size_t>(array.size()));
  if (kind == 'f') {
    // ensure gives a float64 view or converted copy; the unchecked accessor skips bounds checks,
    // and the loop stays within shape(0).
    auto a = py::array_t<double, py::array::forcecast>::ensure(array);
    auto r = a.unchecked<1>();
    for (py::ssize_t i = 0; i < r.shape(0); ++i) cells.emplace_back(r(i));
  } else if (kind == 'i' || kind == 'u') {
    auto a = py::array_t<std::int64_t, py::array::forcecast>::ensure(array);
    auto r = a.unchecked<1>();
    for (py::ssize_t i = 0; i < r.shape(0); ++i) cells.emplace_back(static_cast<long long>(r(i)));
  } else if (kind == 'b') {
    auto a = py::array_t<bool, py::array::forcecast>::ensure(array);
    auto r = a.unchecked<1>();
    for (py::ssize_t i = 0; i < r.shape(0); ++i) cells.emplace_back(static_cast<bool>(r(i)));
  } else if (kind == 'O' || kind == 'U' || kind == 'S') {
    // Iterating an array yields numpy scalars or stored Python objects, which cell_from_python
    // handles one by one.
    for (py::handle item : array) cells.push_back(cell_from_python(item));
  } else {
    throw WrongType(fmt::format("Column '{}' has the unsupported type {}", column,
                                std::string(py::str(array.dtype()))));
  }
  return cells;
}

// numpy arrays take the dtype-aware path; str and bytes are iterable but rejected, so "abc" is not
// read as a column of three letters.
std::vector<Cell> cells_from_sequence(const py::handle& seq, const std::string& column) {
  if (py::isinstance<py::array>(seq)) return cells_from_array(py::reinterpret_borrow<py::array>(seq), column);
  if (py::isinstance<py::str>(seq) || py::isinstance<py::bytes>(seq) || !py::hasattr(seq, "__iter__")) {
    throw WrongType(fmt::format("Column '{}' must be a sequence of values, not {}", column, type_name(seq)));
  }
  std::vector<Cell> cells;
  for (py::handle item : seq) cells.push_back(cell_from_python(item));
  return cells;
}

// Column labels must be Python str; a DataFrame with integer column labels such as 0 and 1 raises
// WrongType here.
std::string column_name(const py::handle& name) {
  if (!py::isinstance<py::str>(name)) {
    throw WrongType(fmt::format("Column names must be texts; {} is a {}", std::string(py::repr(name)),
                                type_name(name)));
  }
  return name.cast<std::string>();
}

// The cells of one column as a numpy array: int64 or float64 for numbers,
// bool for truth values without gaps, objects otherwise.
py::object column_to_numpy(const std::vector<Cell>& cells) {
  // A single scan decides the output type. A missing cell clears only all_bools, so [1, None]
  // passes as numbers and integers but fails the int64 test on any_missing and lands in the
  // float64 branch.
  bool all_numbers = true, all_integers = true, all_bools = true, any_missing = false;
  for (const Cell& c : cells) {
    if (c.is_missing()) {
      any_missing = true;
      all_bools = false;
      continue;
    }
    if (!c.is_number()) all_numbers = false;
    if (!c.is_integer()) all_integers = false;
    if (!c.is_bool()) all_bools = false;
  }
  const auto n = static_cast<py::ssize_t>(cells.size());
  // The n > 0 checks send an empty column past the int64 and bool branches: all flags stay true,
  // so it comes back as a zero-length float64 array.
  if (all_numbers && all_integers && !any_missing && n > 0) {
    py::array_t<std::int64_t> out(n);
    auto w = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) w(i) = cells[static_cast<std::size_t>(i)].as_int();
    return out;
  }
  if (all_bools && n > 0) {
    py::array_t<bool> out(n);
    auto w = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) w(i) = cells[static_cast<std::size_t>(i)].as_bool();
    return out;
  }
  if (all_numbers) {
    py::array_t<double> out(n);
    auto w = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) w(i) = cells[static_cast<std::size_t>(i)].as_double();
    return out;
  }
  // Mixed columns, such as text next to numbers, become a list of Python values, one per cell.
  py::list objects(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    objects[static_cast<std::size_t>(i)] = cell_to_python(cells[static_cast<std::size_t>(i)]);
  }
  // dtype object keeps each element as the Python value built for it instead of letting numpy
  // coerce the list.
  py::object out = py::module_::import("numpy").attr("array")(objects, py::arg("dtype") = "object");
  return out;
}

}  // namespace

// --- workers ------------------------------------------------------------------

namespace {

// A thread that runs one task at a time for its calling thread. It owns
// itself: it deletes its state when told to stop, so neither a calling
// thread's end nor the process's has to wait for it.
class Worker {
 public:
  // The detached thread runs loop() on this object, which deletes itself on stop, so a Worker must
  // be created with new, as post_to_worker does.
  Worker() { std::thread([this] { loop(); }).detach(); }

  // There is a single pending slot: a task posted before the loop has taken the previous one
  // replaces it.
  void post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    task_ = std::move(task);
    wake_.notify_one();
  }

  // The loop checks for a task before the stop flag, so a task already posted still runs before
  // the thread ends.
  void stop() {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate covers spurious wake-ups and a notify sent before the thread began waiting.
      wake_.wait(lock, [&] { return stop_ || task_; });
      if (task_) {
        std::function<void()> task = std::move(task_);
        task_ = nullptr;
        // The task runs without the mutex, so post and stop from the owning thread never block on
        // a long task.
        lock.unlock();
        task();
        // The task's captures are destroyed before the mutex is retaken, so their destructors run
        // outside the lock.
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stop_) break;
    }
    lock.unlock();
    // The lock is released first because the mutex is destroyed with the object.
    delete this;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> task_;
  bool stop_ = false;
};

// The worker of the calling thread, stopped when that thread ends. A forked
// child inherits the object but not the thread: it makes its own (the
// parent's record is left alone).
struct WorkerHandle {
  // Created on first use by post_to_worker and stopped by the destructor below.
  Worker* worker = nullptr;
  // The process that created the worker; compared with getpid() to spot a forked child.
  pid_t pid = 0;
  ~WorkerHandle() {
    // Only the process that started the thread stops it; in a forked child the thread does not
    // exist, so the inherited object is left untouched.
    if (worker != nullptr && pid == ::getpid()) worker->stop();
  }
};

// One worker per calling thread; the destructor runs when that thread exits.
thread_local WorkerHandle t_worker;

}  // namespace

void post_to_worker(std::function<void()> task) {
  const pid_t pid = ::getpid();
  // A new worker is made on first use, and again after a fork, when the recorded pid no longer
  // matches.
  if (t_worker.worker == nullptr || t_worker.pid != pid) {
    t_worker.worker = new Worker();
    t_worker.pid = pid;
  }
  t_worker.worker->post(std::move(task));
}

// --- console ----------------------------------------------------------------

void drain_console() {
  // Swapping under the lock and writing after it keeps Python I/O outside g_console_mutex, so the
  // sink is never blocked behind sys.stdout.
  std::deque<std::string> lines;
  {
    const std::lock_guard lock(g_console_mutex);
    lines.swap(g_console_queue);
  }
  // With nothing queued no Python call is made, so this can be called often at little cost.
  if (lines.empty()) return;
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  // All queued lines go in one write, each ended by a newline.
  write_stdout(text);
}

void install_console_sink() {
  // The library calls its sink with its console mutex held. Writing to
  // sys.stdout runs Python code that may let the GIL go; a thread taking it
  // then and printing a line would wait for that mutex while the writer
  // waits for the GIL. So the sink never touches Python: it queues, and the
  // bindings pass the queue on where that is safe (after each call, while a
  // long call waits, before each Python callback).
  console::set_sink([](std::string_view line) {
    // The lock is held only for the push, never while Python runs.
    const std::lock_guard lock(g_console_mutex);
    g_console_queue.emplace_back(line);
  });
  // After the interpreter is gone the lines go to std::cout again.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // Queued lines go out through sys.stdout while it is still available, before the sink is
    // reset.
    drain_console();
    console::set_sink({});
  }));
}

std::function<void(std::size_t, std::size_t)> progress_callback(const py::object& callable, CallContext& context) {
  if (callable.is_none()) {
    // The library's own report (a line per tenth of the iterations), but on
    // sys.stderr, so that a notebook shows it under the cell.
    return [](std::size_t done, std::size_t total) {
      // Reports at every tenth of the total and at the end: total 200 gives every = 20, so 20, 40,
      // ..., 200; total 5 gives every = 1; total 25 gives every = 2, and 25 is still reported
      // because done == total.
      const std::size_t every = std::max<std::size_t>(1, total / 10);
      if (done % every != 0 && done != total) return;
      // The callback takes the GIL itself, so the library may call it from threads that do not
      // hold it.
      py::gil_scoped_acquire acquire;
      drain_console();
      try {
        py::object err = py::module_::import("sys").attr("stderr");
        // Progress goes straight to sys.stderr, not through the console queue.
        if (!err.is_none()) err.attr("write")(fmt::format("Bootstrap progress: {}/{}\n", done, total));
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
      }
    };
  }
  // Anything that is neither None nor callable is rejected before the long call starts.
  if (!PyCallable_Check(callable.ptr())) {
    throw WrongType(fmt::format("progress must be a callable taking (done, total), not {}", type_name(callable)));
  }
  // The callable is kept alive by the caller's frame for the whole call.
  PyObject* fn = callable.ptr();
  // context is captured by reference, so it must outlive every use of the returned function.
  return [fn, &context](std::size_t done, std::size_t total) {
    // Once cancel is set, the Python callable is not called again.
    if (context.cancel.load()) return;
    py::gil_scoped_acquire acquire;
    drain_console();  // lines printed before this call come first
    try {
      py::handle callable_handle(fn);
      callable_handle(done, total);
    } catch (...) {
      // Any exception from the callable, a KeyboardInterrupt included, is stored in the context
      // instead of being thrown through library code.
      context.fail(std::current_exception());
    }
  };
}

// --- cells and tables ---------------------------------------------------------

Cell cell_from_python(const py::handle& obj) {
  // None becomes a missing cell.
  if (obj.is_none()) return Cell::missing();
  // Checked before integers because Python's bool is a subclass of int; otherwise True would
  // become the integer 1.
  if (PyBool_Check(obj.ptr())) return Cell(obj.cast<bool>());
  if (PyFloat_Check(obj.ptr())) return Cell(PyFloat_AS_DOUBLE(obj.ptr()));
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // An integer outside the long long range becomes a double: 2**70 is stored as about 1.18e21.
    if (overflow != 0) return Cell(PyLong_AsDouble(obj.ptr()));
    return Cell(v);
  }
  if (PyUnicode_Check(obj.ptr())) return Cell(obj.cast<std::string>());
  // numpy scalars and any object with a dtype; kinds other than bool, integer, float and unicode
  // fall through to the pandas check and then to the error.
  if (py::isinstance<py::array>(obj) || py::hasattr(obj, "dtype")) {
    // numpy scalars
    const char kind = py::dtype::from_args(obj.attr("dtype")).kind();
    if (kind == 'b') return Cell(py::cast<bool>(obj.attr("item")()));
    if (kind == 'i' || kind == 'u') return Cell(py::cast<long long>(obj.attr("item")()));
    if (kind == 'f') return Cell(py::cast<double>(obj.attr("item")()));
    if (kind == 'U') return Cell(py::cast<std::string>(obj.attr("item")()));
  }
  // pandas.NA and pandas.NaT become missing cells; this is checked last, after the common types.
  if (is_pandas_na(obj)) return Cell::missing();
  throw WrongType(fmt::format("Cell {} of type {} is not a number, a text, a truth value or None",
                              std::string(py::repr(obj)), type_name(obj)));
}

// Maps each stored type to its Python counterpart: double to float, int64 to int, bool to bool and
// text to str.
py::object cell_to_python(const Cell& cell) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) return py::float_(v);
        if constexpr (std::is_same_v<T, std::int64_t>) return py::int_(v);
        if constexpr (std::is_same_v<T, bool>) return py::bool_(v);
        if constexpr (std::is_same_v<T, std::string>) return py::str(v);
      },
      cell.value());
}

// A DataFrame's row labels when its index holds distinct whole numbers (so
// the rows keep the labels the user gave them); empty otherwise.
std::vector<DataTable::Label> dataframe_labels(const py::handle& df) {
  py::object index = df.attr("index");
  const std::string kind = py::str(index.attr("dtype").attr("kind"));
  // Only integer indexes with no repeats are kept: a RangeIndex qualifies, while [10, 20, 10] or a
  // text index yields no labels, and the rows keep their default labels.
  if ((kind != "i" && kind != "u") || !index.attr("is_unique").cast<bool>()) return {};
  auto values = py::array_t<std::int64_t, py::array::forcecast>::ensure(index.attr("to_numpy")());
  // ensure returns a null array with a Python error set when conversion fails; the error is
  // cleared so it does not surface in a later call.
  if (!values) {
    PyErr_Clear();
    return {};
  }
  auto r = values.unchecked<1>();
  std::vector<DataTable::Label> labels(static_cast<std::size_t>(r.shape(0)));
  for (py::ssize_t i = 0; i < r.shape(0); ++i) labels[static_cast<std::size_t>(i)] = r(i);
  return labels;
}

DataTable table_from_python(const py::handle& obj, const char* argument) {
  std::vector<std::pair<std::string, std::vector<Cell>>> columns;
  std::vector<DataTable::Label> labels;
  // DataFrame branch; labels are read first so they can be attached once the table is built.
  if (is_dataframe(obj)) {
    labels = dataframe_labels(obj);
    py::object pd = pandas_module();
    py::list names(obj.attr("columns"));
    py::object iloc = obj.attr("iloc");
    for (std::size_t j = 0; j < names.size(); ++j) {
      std::string name = column_name(names[j]);
      // Columns are taken by position with iloc[:, j], so two columns sharing a name are still
      // read one by one.
      py::object series = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
      py::object values;
      // A plain numpy-backed column passes its array straight to cells_from_sequence.
      if (py::isinstance<py::array>(series.attr("values"))) {
        values = series.attr("to_numpy")();
      } else {
        // Extension types (nullable integers, strings, categories): their
        // gaps become None.
        values = series.attr("astype")("object").attr("where")(series.attr("notna")(), py::none()).attr("to_numpy")();
      }
      columns.emplace_back(name, cells_from_sequence(values, name));
    }
  } else if (py::isinstance<py::dict>(obj) || (PyMapping_Check(obj.ptr()) != 0 && py::hasattr(obj, "items") &&
                                                !py::isinstance<py::str>(obj) && !py::isinstance<py::array>(obj))) {
    for (auto item : py::iter(obj.attr("items")())) {
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      std::string name = column_name(pair[0]);
      columns.emplace_back(name, cells_from_sequence(pair[1], name));
    }
  } else {
    throw WrongType(fmt::format("{} must be a pandas DataFrame or a mapping of column name to sequence, not {}",
                                argument, type_name(obj)));
  }
  // Every column is compared with the first: {"a": [1, 2, 3], "b": [1, 2]} raises, naming 'a' with
  // 3 values and 'b' with 2.
  for (std::size_t j = 1; j < columns.size(); ++j) {
    if (columns[j].second.size() != columns[0].second.size()) {
      throw InvalidArgument(fmt::format("Columns of {} must have equal lengths: '{}' has {} values, '{}' has {}",
                                        argument, columns[0].first, columns[0].second.size(), columns[j].first,
                                        columns[j].second.size()));
    }
  }
  DataTable table = DataTable::from_columns(std::move(columns));
  // Labels are attached only when their count equals the row count and the table has at least one
  // column.
  if (!labels.empty() && labels.size() == table.n_rows() && !table.columns().empty()) {
    return table.with_labels(std::move(labels));
  }
  return table;
}

DataTable optional_table(const py::handle& obj, const char* argument) {
  // None stands for "no table" and gives an empty DataTable.
  if (obj.is_none()) return DataTable();
  return table_from_python(obj, argument);
}

// Without pandas the result is a dict of numpy arrays; with it, a DataFrame indexed by the table's
// row labels.
py::object table_to_python(const DataTable& table) {
  py::dict columns;
  for (const auto& name : table.columns()) columns[py::str(name)] = column_to_numpy(table.column(name));
  py::object pd = pandas_module();
  if (pd.is_none()) return columns;
  py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(table.n_rows()));
  auto w = labels.mutable_unchecked<1>();
  for (std::size_t i = 0; i < table.n_rows(); ++i) w(static_cast<py::ssize_t>(i)) = table.labels()[i];
  py::list names;
  // Passing the names keeps the table's column order in the DataFrame.
  for (const auto& name : table.columns()) names.append(name);
  return pd.attr("DataFrame")(columns, py::arg("index") = labels, py::arg("columns") = names);
}

// --- numbers and arrays ---------------------------------------------------------

namespace {

using NumericArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Any sequence or array of numbers as a C-ordered array of doubles; anything
// else is a WrongType naming the argument.
NumericArray numeric_array(const py::handle& obj, const char* argument) {
  // ensure can either throw or return a null array; both cases end in the same WrongType below.
  NumericArray a;
  try {
    a = NumericArray::ensure(obj);
  } catch (py::error_already_set&) {
  }
  if (!a) {
    // Clears the Python error left by a failed conversion before the C++ exception is raised.
    PyErr_Clear();
    throw WrongType(fmt::format("{} must be an array of numbers, not {}", argument, type_name(obj)));
  }
  return a;
}

}  // namespace

// A 1-D array of n numbers becomes an n by 1 matrix; a 2-D array keeps its shape; more dimensions
// raise InvalidArgument.
Eigen::MatrixXd matrix_from_python(const py::handle& obj, const char* argument) {
  const NumericArray a = numeric_array(obj, argument);
  if (a.ndim() == 1) {
    Eigen::MatrixXd m(a.shape(0), 1);
    for (py::ssize_t i = 0; i < a.shape(0); ++i) m(i, 0) = a.at(i);
    return m;
  }
  if (a.ndim() != 2) {
    throw InvalidArgument(fmt::format("{} must have one or two dimensions (got {})", argument, a.ndim()));
  }
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // c_style guarantees a row-major buffer matching the RowMajor map, and returning it as MatrixXd
  // builds an owning copy, so the result does not point into the numpy array.
  return Eigen::Map<const RowMajor>(a.data(), a.shape(0), a.shape(1));
}

Eigen::VectorXd vector_from_python(const py::handle& obj, const char* argument) {
  const NumericArray a = numeric_array(obj, argument);
  // Any shape is flattened in C order: a 2 by 3 array becomes a 6-element vector, row by row.
  return Eigen::Map<const Eigen::VectorXd>(a.data(), a.size());
}

std::vector<double> doubles_from_python(const py::handle& obj, const char* argument) {
  const Eigen::VectorXd v = vector_from_python(obj, argument);
  // Copies the vector's values into a std::vector.
  return {v.data(), v.data() + v.size()};
}

py::array to_numpy(const Eigen::VectorXd& v) {
  py::array_t<double> out(v.size());
  // Copies the values into a new float64 array.
  std::copy(v.data(), v.data() + v.size(), out.mutable_data());
  return out;
}

py::array to_numpy(const Eigen::MatrixXd& m) {
  // Copied element by element because Eigen stores column-major and the new numpy array is
  // row-major.
  py::array_t<double> out({m.rows(), m.cols()});
  auto w = out.mutable_unchecked<2>();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 0; j < m.cols(); ++j) w(i, j) = m(i, j);
  }
  return out;
}

std::vector<std::string> names_from_python(const py::handle& obj, const char* argument) {
  if (obj.is_none()) return {};
  // A single string becomes a one-name list instead of being iterated letter by letter.
  if (py::isinstance<py::str>(obj)) return {obj.cast<std::string>()};
  std::vector<std::string> out;
  if (!py::hasattr(obj, "__iter__")) {
    throw WrongType(fmt::format("{} must be a name or a list of names, not {}", argument, type_name(obj)));
  }
  // Every item must be a str; the first that is not raises WrongType naming its value and type.
  for (py::handle item : obj) {
    if (!py::isinstance<py::str>(item)) {
      throw WrongType(fmt::format("{} must hold names (texts); {} is a {}", argument, std::string(py::repr(item)),
                                  type_name(item)));
    }
    out.push_back(item.cast<std::string>());
  }
  return out;
}

OrderedMap<std::string, Cell> slices_from_python(const py::handle& obj) {
  OrderedMap<std::string, Cell> out;
  if (obj.is_none()) return out;
  if (!py::hasattr(obj, "items")) {
    throw WrongType(fmt::format("slice_values must be a mapping of input name to value, not {}", type_name(obj)));
  }
  for (auto item : py::iter(obj.attr("items")())) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    // Names pass through column_name, so they must be str; values follow cell_from_python's rules.
    out.insert_or_assign(column_name(pair[0]), cell_from_python(pair[1]));
  }
  return out;
}

OrderedMap<std::string, std::pair<double, double>> ranges_from_python(const py::handle& obj, const char* argument) {
  OrderedMap<std::string, std::pair<double, double>> out;
  if (obj.is_none()) return out;
  if (!py::hasattr(obj, "items")) {
    throw WrongType(fmt::format("{} must be a mapping of name to (min, max), not {}", argument, type_name(obj)));
  }
  for (auto item : py::iter(obj.attr("items")())) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = column_name(pair[0]);
    py::handle bounds = pair[1];
    // Strings are excluded because "ab" also has length 2; lists, tuples and arrays of length 2
    // pass.
    if (py::isinstance<py::str>(bounds) || !py::hasattr(bounds, "__len__") || py::len(bounds) != 2) {
      throw WrongType(fmt::format("The range of '{}' in {} must be a pair (min, max)", name, argument));
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(bounds);
    try {
      // {"Length": (0.5, 10)} gives Length -> (0.5, 10.0); the order of min and max is not checked
      // here.
      out.insert_or_assign(name, std::pair<double, double>(py::cast<double>(seq[0]), py::cast<double>(seq[1])));
    } catch (py::cast_error&) {
      throw WrongType(fmt::format("The range of '{}' in {} must hold two numbers", name, argument));
    }
  }
  return out;
}

// --- model keys, parameters and distributions --------------------------------------

py::object model_key_to_python(const pod::ModelKey& key) {
  // A key becomes a tuple (family, degree), with None when the key has no degree.
  return py::make_tuple(key.family, key.degree ? py::object(py::int_(*key.degree)) : py::object(py::none()));
}

pod::ModelKey model_key_from_python(const py::handle& obj) {
  // Only a tuple of length 2 with a text first element is accepted; a list of the same shape
  // raises WrongType.
  if (!py::isinstance<py::tuple>(obj) || py::len(obj) != 2 || !py::isinstance<py::str>(py::tuple(obj.cast<py::tuple>())[0])) {
    throw WrongType(fmt::format("A model key is a pair (family, degree or None), not {}", std::string(py::repr(obj))));
  }
  auto t = obj.cast<py::tuple>();
  pod::ModelKey key{t[0].cast<std::string>(), std::nullopt};
  if (!t[1].is_none()) key.degree = t[1].cast<int>();
  return key;
}

py::dict scores_to_python(const OrderedMap<pod::ModelKey, double>& scores) {
  py::dict out;
  // The tuples are hashable, so they serve directly as dict keys.
  for (const auto& [k, v] : scores) out[model_key_to_python(k)] = v;
  return out;
}

OrderedMap<pod::ModelKey, double> scores_from_python(const py::handle& obj) {
  if (!py::hasattr(obj, "items")) {
    throw WrongType(fmt::format("cv_scores must be a mapping of model key to score, not {}", type_name(obj)));
  }
  OrderedMap<pod::ModelKey, double> out;
  for (auto item : py::iter(obj.attr("items")())) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    out.insert_or_assign(model_key_from_python(pair[0]), pair[1].cast<double>());
  }
  return out;
}

py::object model_params_to_python(const pod::ModelParams& params) {
  if (const int* degree = std::get_if<int>(&params)) return py::int_(*degree);
  const auto& k = std::get<pod::KrigingKernel>(params);
  py::dict out;
  out["constant"] = k.constant;
  out["length_scale"] = k.length_scale;
  out["noise_ratio"] = k.noise_ratio;
  return out;
}

pod::ModelParams model_params_from_python(const py::handle& obj) {
  // bool is excluded because it subclasses int; True would otherwise read as degree 1.
  if (PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr())) return obj.cast<int>();
  if (py::isinstance<py::dict>(obj)) {
    auto d = obj.cast<py::dict>();
    // Missing keys keep KrigingKernel's defaults, and keys other than the three are ignored.
    pod::KrigingKernel k;
    if (d.contains("constant")) k.constant = d["constant"].cast<double>();
    if (d.contains("length_scale")) k.length_scale = d["length_scale"].cast<double>();
    if (d.contains("noise_ratio")) k.noise_ratio = d["noise_ratio"].cast<double>();
    return k;
  }
  throw WrongType(fmt::format(
      "model_params must be a polynomial degree or a kernel dict (constant, length_scale, noise_ratio), not {}",
      type_name(obj)));
}

py::dict dist_info_to_python(const pod::DistributionInfo& info) {
  py::dict out;
  out["name"] = info.name;
  out["params"] = py::cast(info.params);
  return out;
}

pod::DistributionInfo dist_info_from_python(const py::handle& obj) {
  if (!py::isinstance<py::dict>(obj)) {
    throw WrongType(fmt::format("dist_info must be a dict with 'name' and 'params', not {}", type_name(obj)));
  }
  auto d = obj.cast<py::dict>();
  if (!d.contains("name") || !d.contains("params")) {
    throw InvalidArgument("dist_info must have the keys 'name' and 'params'");
  }
  // params goes through doubles_from_python, so a list, a tuple or a numpy array all work.
  return {d["name"].cast<std::string>(), doubles_from_python(d["params"], "dist_info['params']")};
}

py::object number_map_to_python(const OrderedMap<std::string, double>& map) {
  py::dict out;
  for (const auto& [k, v] : map) out[py::str(k)] = v;
  return out;
}

py::object optional_number_map_to_python(const std::optional<OrderedMap<std::string, double>>& map) {
  return map ? number_map_to_python(*map) : py::none();
}

py::dict pod_results_to_python(const PodResults& r) {
  py::dict out;
  out["poi_cols"] = py::cast(r.poi_cols);
  out["nuisance_cols"] = py::cast(r.nuisance_cols);
  out["slice_values"] = number_map_to_python(r.slice_values);
  out["threshold"] = r.threshold;
  out["n_boot"] = r.n_boot;
  out["bound"] = r.bound;
  out["a50"] = r.a50;
  out["a90"] = r.a90;
  out["a90_95"] = r.a90_95;
  out["a90_95_calibrated"] = r.a90_95_calibrated;
  out["calibrated_level"] = r.calibrated_level;
  out["calibrated_factor"] = r.calibrated_factor;
  out["calibration"] = r.calibration ? py::object(coverage_report_to_python(*r.calibration)) : py::object(py::none());
  out["X"] = to_numpy(r.X);
  out["y"] = to_numpy(r.y);
  out["X_eval"] = to_numpy(r.X_eval);
  py::list grids;
  for (const auto& g : r.poi_grids) grids.append(to_numpy(g));
  out["poi_grids"] = grids;
  out["mean_model"] = py::cast(r.mean_model);
  out["equation"] = r.equation;
  out["bandwidth"] = r.bandwidth;
  out["residuals"] = to_numpy(r.residuals);
  out["dist_info"] = dist_info_to_python(r.dist_info);
  out["sobol_indices"] = optional_number_map_to_python(r.sobol_indices);
  py::dict curves;
  curves["mean_response"] = to_numpy(r.curves.mean_response);
  curves["pod"] = to_numpy(r.curves.pod);
  // Without a bootstrap the bounds are NaN-filled arrays shaped like the
  // curve, so array code (plots, arithmetic, masks) runs unchanged.
  const Eigen::VectorXd no_bound = Eigen::VectorXd::Constant(r.curves.pod.size(), kNaN);
  curves["ci_lower"] = to_numpy(r.curves.ci_lower ? *r.curves.ci_lower : no_bound);
  curves["ci_upper"] = to_numpy(r.curves.ci_upper ? *r.curves.ci_upper : no_bound);
  out["curves"] = curves;
  return out;
}

py::tuple interval_to_python(const pod::BinomialInterval& interval) {
  return py::make_tuple(interval.lower, interval.upper);
}

py::dict coverage_report_to_python(const pod::CoverageReport& r) {
  py::dict out;
  out["n_studies"] = r.n_studies;
  out["n_boot"] = r.n_boot;
  out["true_a90"] = r.true_a90;
  out["n_covered"] = r.n_covered;
  out["n_not_reached"] = r.n_not_reached;
  out["coverage"] = r.coverage;
  out["interval"] = interval_to_python(r.interval);
  out["median_margin"] = r.median_margin;
  out["median_bias"] = r.median_bias;
  out["seconds"] = r.seconds;
  // The per-study values are copied into new numpy arrays.
  out["a90_95"] = py::array_t<double>(static_cast<py::ssize_t>(r.a90_95.size()), r.a90_95.data());
  out["a90"] = py::array_t<double>(static_cast<py::ssize_t>(r.a90.size()), r.a90.data());
  py::list levels;
  for (const auto& l : r.levels) {
    py::dict level;
    level["factor"] = l.factor;
    level["level"] = l.level;
    level["n_covered"] = l.n_covered;
    level["coverage"] = l.coverage;
    level["interval"] = interval_to_python(l.interval);
    levels.append(level);
  }
  out["levels"] = levels;
  return out;
}

pod::BootstrapScheme scheme_from_python(const py::handle& obj) {
  pod::BootstrapScheme scheme;
  // None keeps every field of BootstrapScheme at its default.
  if (obj.is_none()) return scheme;
  if (!py::isinstance<py::dict>(obj)) {
    throw WrongType("scheme must be a dict of refit_bandwidth, refit_distribution, fresh_draws, parametric");
  }
  for (auto [key, value] : obj.cast<py::dict>()) {
    const std::string name = py::str(key);
    // Each value is cast to bool; {"parametric": True} sets only that flag and leaves the others
    // at their defaults.
    const bool on = value.cast<bool>();
    if (name == "refit_bandwidth") {
      scheme.refit_bandwidth = on;
    } else if (name == "refit_distribution") {
      scheme.refit_distribution = on;
    } else if (name == "fresh_draws") {
      scheme.fresh_draws = on;
    } else if (name == "parametric") {
      scheme.parametric = on;
    } else {
      // An unknown key raises instead of being ignored.
      throw InvalidArgument(fmt::format("Unknown bootstrap scheme field '{}'", name));
    }
  }
  return scheme;
}

py::dict spectrum_to_python(const SpectrumRecord& record) {
  py::dict out;
  out["thresholds"] = to_numpy(record.thresholds);
  out["pod_matrix"] = to_numpy(record.pod_matrix);
  out["mean_curve"] = to_numpy(record.mean_curve);
  return out;
}

diagnostics::SufficiencyThresholds thresholds(double max_gap_ratio, double min_r2_score, double max_avg_cv,
                                              double max_max_cv) {
  // Designated initializers tie each argument to its field by name.
  return {.max_gap_ratio = max_gap_ratio,
          .min_r2_score = min_r2_score,
          .max_avg_cv = max_avg_cv,
          .max_max_cv = max_max_cv};
}

// --- errors ---------------------------------------------------------------------------

void register_errors(py::module_& m) {
  // ValidationError is a ValueError (data that cannot be analysed), so
  // callers that catch ValueError see it too.
  static py::exception<ValidationError> validation_error(m, "ValidationError", PyExc_ValueError);
  // The clauses are tried in order, so the more specific classes are caught before the general
  // Error, which becomes RuntimeError; an exception matching none of them escapes this translator
  // and goes on to pybind11's own.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // A null pointer has nothing to translate.
      if (p) std::rethrow_exception(p);
    } catch (const ValidationError& e) {
      PyErr_SetString(validation_error.ptr(), e.what());
    } catch (const WrongType& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const InvalidArgument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace tessaron::python
