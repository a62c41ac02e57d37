// DataTable: the one tabular type of the library.
//
// A table is an ordered list of uniquely named columns of equal length, and
// a whole-number label per row. Labels are 0..n-1 for a freshly built or read
// table; operations that drop rows keep the survivors' labels (so labels can
// have gaps), and only `append` and `reset_labels` renumber. A cell is a
// number (whole or floating point), a text, a truth value, or missing; the
// missing value is a floating-point NaN. A column is numeric when every
// non-missing cell is a number, otherwise it is a text column.
//
// Tables are values: every operation that yields a table returns a new one
// and never changes its source. Columns and row labels are shared between
// tables until one of them writes (copy on write), so a copy, a selection of
// columns or a filter that keeps every row costs no cells: a study's raw,
// validated and shown tables of the same upload hold its cells once. CSV
// reading and writing live in csv.hpp.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessaron/base/ordered_map.hpp"

namespace tessaron {

/// One cell of a table. Default-constructed cells are missing.
///
/// A cell takes 16 bytes: a number or truth value in place, a text on the
/// heap. Tables of simulation runs are almost all numbers, and a cell the
/// size of a text object (40 bytes) made a parsed table five times its file.
class Cell {
 public:
  /// The value as a variant, for code that visits the kinds.
  using Value = std::variant<double, std::int64_t, bool, std::string>;

  Cell() : real_(std::numeric_limits<double>::quiet_NaN()), kind_(Kind::real) {}
  Cell(double v) : real_(v), kind_(Kind::real) {}                                   // NOLINT: implicit by design
  Cell(int v) : integer_(v), kind_(Kind::integer) {}                                // NOLINT
  Cell(long v) : integer_(v), kind_(Kind::integer) {}                               // NOLINT
  Cell(long long v) : integer_(v), kind_(Kind::integer) {}                          // NOLINT
  Cell(unsigned long v) : integer_(static_cast<std::int64_t>(v)), kind_(Kind::integer) {}  // NOLINT
  Cell(bool v) : truth_(v), kind_(Kind::truth) {}                                   // NOLINT
  Cell(std::string v) : text_(new std::string(std::move(v))), kind_(Kind::text) {}  // NOLINT
  Cell(std::string_view v) : text_(new std::string(v)), kind_(Kind::text) {}        // NOLINT
  Cell(const char* v) : text_(new std::string(v)), kind_(Kind::text) {}             // NOLINT

  Cell(const Cell& other) : real_(0.0), kind_(Kind::real) {
    if (other.kind_ == Kind::text) {
      text_ = new std::string(*other.text_);
      kind_ = Kind::text;
    } else {
      take_scalar(other);
    }
  }
  Cell(Cell&& other) noexcept : real_(0.0), kind_(Kind::real) { take(other); }
  Cell& operator=(const Cell& other) {
    if (this != &other) *this = Cell(other);
    return *this;
  }
  Cell& operator=(Cell&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Cell() { release(); }

  [[nodiscard]] static Cell missing() { return Cell(); }

  [[nodiscard]] bool is_missing() const;
  /// A whole or floating-point number that is not missing.
  [[nodiscard]] bool is_number() const;
  [[nodiscard]] bool is_integer() const { return kind_ == Kind::integer; }
  [[nodiscard]] bool is_text() const { return kind_ == Kind::text; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::truth; }

  /// The number as a double; NaN when missing. Throws WrongType for a text
  /// or truth value.
  [[nodiscard]] double as_double() const;
  /// The whole number; throws WrongType for anything else.
  [[nodiscard]] std::int64_t as_int() const;
  /// The text; throws WrongType for anything else.
  [[nodiscard]] const std::string& as_text() const;
  /// The truth value; throws WrongType for anything else.
  [[nodiscard]] bool as_bool() const;

  /// The cell as plain text for display and CSV: numbers in shortest
  /// round-trip form (45.0, 3), texts unchanged, True/False, "" when missing.
  [[nodiscard]] std::string to_text() const;

  /// Equality of kind and value; two missing cells are equal.
  friend bool operator==(const Cell& a, const Cell& b);

  /// The value as a variant (a copy; a text is copied too).
  [[nodiscard]] Value value() const;

 private:
  enum class Kind : std::uint8_t { real, integer, truth, text };
  void release() noexcept {
    if (kind_ == Kind::text) delete text_;
    kind_ = Kind::real;
  }
  // Copies a number or truth value (not a text) from `other`.
  void take_scalar(const Cell& other) noexcept {
    switch (other.kind_) {
      case Kind::real: real_ = other.real_; break;
      case Kind::integer: integer_ = other.integer_; break;
      case Kind::truth: truth_ = other.truth_; break;
      case Kind::text: break;
    }
    kind_ = other.kind_;
  }
  // Takes `other`'s value (a text's ownership too); `other` becomes missing.
  void take(Cell& other) noexcept {
    if (other.kind_ == Kind::text) {
      text_ = other.text_;
      kind_ = Kind::text;
    } else {
      take_scalar(other);
    }
    other.kind_ = Kind::real;
    other.real_ = std::numeric_limits<double>::quiet_NaN();
  }
  union {
    double real_;
    std::int64_t integer_;
    bool truth_;
    std::string* text_;
  };
  Kind kind_;
};

/// The bracketed text of a cell: numbers as repr, texts quoted, nan when missing.
[[nodiscard]] std::string repr(const Cell& cell);

/// One row as a record: column name -> cell, in column order.
using Record = OrderedMap<std::string, Cell>;

enum class ColumnKind { numeric, text };

/// Count, minimum, maximum, median, mean and sample standard deviation of
/// the non-missing cells of a column.
struct ColumnStats {
  std::size_t count = 0;
  double min = std::numeric_limits<double>::quiet_NaN();
  double max = std::numeric_limits<double>::quiet_NaN();
  double median = std::numeric_limits<double>::quiet_NaN();
  double mean = std::numeric_limits<double>::quiet_NaN();
  double std = std::numeric_limits<double>::quiet_NaN();
};

/// A value shared by the tables that hold it until one of them writes: a
/// column's cells, or the row labels. `edit` gives the writer a copy of its
/// own first when another table still holds the same value. A table is never
/// written from two threads at once, so the use count it reads cannot grow
/// behind its back.
template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() : value_(std::make_shared<T>()) {}
  CopyOnWrite(T value) : value_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit by design

  [[nodiscard]] const T& get() const { return *value_; }
  /// The value for writing, no longer shared with any other table.
  [[nodiscard]] T& edit() {
    if (value_.use_count() > 1) value_ = std::make_shared<T>(*value_);
    return *value_;
  }
  /// Whether both hold the very same value (not merely equal ones).
  [[nodiscard]] bool shares_with(const CopyOnWrite& other) const { return value_ == other.value_; }

  friend bool operator==(const CopyOnWrite& a, const CopyOnWrite& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<T> value_;
};

class DataTable {
 public:
  using Label = std::int64_t;

  /// No columns, no rows.
  DataTable() = default;
  /// The named columns, no rows. Names must be unique.
  explicit DataTable(std::vector<std::string> column_names);

  /// Named equal-length columns in the given order; labels 0..n-1.
  [[nodiscard]] static DataTable from_columns(std::vector<std::pair<std::string, std::vector<Cell>>> columns);
  /// Named numeric columns of equal length; labels 0..n-1.
  [[nodiscard]] static DataTable from_numeric_columns(
      const std::vector<std::pair<std::string, std::vector<double>>>& columns);
  /// Records (column -> cell); columns in order of first appearance, absent
  /// entries missing; labels 0..n-1.
  [[nodiscard]] static DataTable from_records(const std::vector<Record>& records);
  /// A numeric matrix with one name per matrix column; labels 0..n-1.
  [[nodiscard]] static DataTable from_matrix(const Eigen::MatrixXd& matrix, std::vector<std::string> names);
  /// One row per (key, value) pair, in order, in columns `key_column` and
  /// `value_column`. Each value keeps its own kind; a map value should be
  /// passed as its bracketed text (tessaron::repr).
  [[nodiscard]] static DataTable from_pairs(const std::vector<std::pair<std::string, Cell>>& pairs,
                                            const std::string& key_column = "Metric",
                                            const std::string& value_column = "Value");

  // --- size -------------------------------------------------------------
  [[nodiscard]] std::size_t n_rows() const { return labels_.get().size(); }
  [[nodiscard]] std::size_t n_cols() const { return names_.size(); }
  [[nodiscard]] const std::vector<std::string>& columns() const { return names_; }
  [[nodiscard]] bool has_column(std::string_view name) const;
  /// No rows or no columns.
  [[nodiscard]] bool empty() const { return names_.empty() || labels_.get().empty(); }
  [[nodiscard]] const std::vector<Label>& labels() const { return labels_.get(); }

  // --- access -------------------------------------------------------------
  /// The cells of a column (row i has label labels()[i]). Throws
  /// InvalidArgument for an absent column.
  [[nodiscard]] const std::vector<Cell>& column(std::string_view name) const;
  /// A column as numbers (missing -> NaN). Throws WrongType when a cell is a
  /// text or truth value.
  [[nodiscard]] std::vector<double> numbers(std::string_view name) const;
  /// The cell at a row position and column.
  [[nodiscard]] const Cell& at(std::size_t row, std::string_view name) const;
  /// The cell at a row position and column, for writing.
  [[nodiscard]] Cell& at(std::size_t row, std::string_view name);
  [[nodiscard]] ColumnKind kind(std::string_view name) const;
  [[nodiscard]] bool is_numeric(std::string_view name) const { return kind(name) == ColumnKind::numeric; }

  // --- column operations ---------------------------------------------------
  /// Exactly the named columns, in the order named; all rows, labels kept.
  /// Throws InvalidArgument naming the first absent column.
  [[nodiscard]] DataTable select(const std::vector<std::string>& names) const;
  /// Adds a column at the end or replaces one in place. The vector is
  /// matched by position and must be as long as the table (any length on a
  /// table without columns, which then gets labels 0..n-1).
  void set_column(const std::string& name, std::vector<Cell> cells);
  void set_column(const std::string& name, const std::vector<double>& values);
  /// Adds or replaces a column holding `value` on every row.
  void set_column(const std::string& name, const Cell& value);
  /// Replaces all column names at once (same count, unique).
  void rename(std::vector<std::string> names);

  // --- row operations -------------------------------------------------------
  /// The rows whose entry in `keep` (one per row) is true; labels kept.
  [[nodiscard]] DataTable filter(const std::vector<bool>& keep) const;
  /// The rows with the given labels, in the order given. Throws
  /// InvalidArgument for an unknown label.
  [[nodiscard]] DataTable rows_by_labels(const std::vector<Label>& labels) const;
  /// The rows at the given 0-based positions, in the order given.
  [[nodiscard]] DataTable rows_by_positions(const std::vector<std::size_t>& positions) const;
  /// The same table with the given row labels (one per row, distinct), as
  /// when the rows came with labels of their own. Throws InvalidArgument
  /// for a wrong count or a repeated label.
  [[nodiscard]] DataTable with_labels(std::vector<Label> labels) const;
  /// The first n rows (all when fewer); labels kept.
  [[nodiscard]] DataTable head(std::size_t n) const;
  /// This table's rows followed by `other`'s; columns of this table then any
  /// only `other` has; absent cells missing; labels renumbered 0..N-1.
  [[nodiscard]] DataTable append(const DataTable& other) const;
  /// Same rows and columns, labels 0..n-1.
  [[nodiscard]] DataTable reset_labels() const;

  // --- cleaning -------------------------------------------------------------
  /// Numbers stay, texts that read as a decimal number become that number,
  /// every other cell becomes missing. Labels kept.
  [[nodiscard]] DataTable to_numeric() const;
  /// As to_numeric, but a text that is not a number throws WrongType naming
  /// the column and the text.
  [[nodiscard]] DataTable to_numeric_strict() const;
  /// Removes every row holding at least one missing cell; labels kept.
  [[nodiscard]] DataTable drop_missing() const;
  /// The non-missing cells of one column with their labels.
  [[nodiscard]] DataTable drop_missing(std::string_view column) const;
  /// Rounds every number of every numeric column to `decimals` places,
  /// halfway cases to even; text columns unchanged.
  [[nodiscard]] DataTable round(int decimals) const;

  // --- statistics -----------------------------------------------------------
  /// Statistics over the non-missing cells of a numeric column. Throws
  /// WrongType for a text column.
  [[nodiscard]] ColumnStats describe(std::string_view name) const;
  /// True when every cell of the column is the truth value true (true for
  /// no cells).
  [[nodiscard]] bool all(std::string_view name) const;
  /// Per-column minimum and maximum over non-missing cells (all columns
  /// must be numeric).
  [[nodiscard]] std::pair<std::vector<double>, std::vector<double>> column_min_max() const;
  /// The named numeric columns as a matrix, one matrix column per name in
  /// the order named (an empty list gives a matrix with no columns);
  /// missing cells are NaN.
  [[nodiscard]] Eigen::MatrixXd to_matrix(const std::vector<std::string>& names) const;
  /// Every column as a matrix, in table order.
  [[nodiscard]] Eigen::MatrixXd to_matrix() const { return to_matrix(names_); }

  // --- rows as records ------------------------------------------------------
  [[nodiscard]] Record row(std::size_t position) const;
  /// Calls `fn(record)` once per row, in order.
  void for_each_row(const std::function<void(const Record&)>& fn) const;
  /// Calls `fn(record)` once per row and collects the results.
  template <class F>
  [[nodiscard]] auto apply(F&& fn) const {
    using R = std::invoke_result_t<F, const Record&>;
    std::vector<R> out;
    out.reserve(n_rows());
    for (std::size_t i = 0; i < n_rows(); ++i) out.push_back(fn(row(i)));
    return out;
  }

  /// An independent duplicate (tables are values; this is a plain copy).
  [[nodiscard]] DataTable copy() const { return *this; }

  /// Whether the named column of both tables holds the very same cells (they
  /// were shared, not copied). For tests of what a table costs.
  [[nodiscard]] bool shares_column(const DataTable& other, std::string_view name) const {
    return cells_[index_of(name)].shares_with(other.cells_[other.index_of(name)]);
  }

  /// Same column names in order, same labels and equal cells.
  friend bool operator==(const DataTable& a, const DataTable& b) = default;

 private:
  [[nodiscard]] std::size_t index_of(std::string_view name) const;
  [[nodiscard]] DataTable take_rows(const std::vector<std::size_t>& positions) const;
  static void check_unique(const std::vector<std::string>& names);

  std::vector<std::string> names_;
  std::vector<CopyOnWrite<std::vector<Cell>>> cells_;  // one per column
  CopyOnWrite<std::vector<Label>> labels_;
};

/// Reads a decimal number: optional sign, digits with an optional point and
/// fraction (or a point and fraction), optional exponent; surrounding blanks
/// allowed; "inf"/"infinity" with an optional sign give infinities. Returns
/// nothing for any other text.
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

/// Like parse_number, but keeps whole numbers written without point or
/// exponent as whole numbers; texts that mean "missing" ("nan", "NA", ...)
/// give a missing cell. Returns nothing for any other text.
[[nodiscard]] std::optional<Cell> parse_number_cell(std::string_view text);

}  // namespace tessaron
