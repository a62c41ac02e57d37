/*
 * Implements the loosely typed Cell and the column-stored DataTable, plus the lenient number
 * reading the CSV reader and the cleaning methods share. A cell holds a real, an integer, a truth
 * value or a text, and a missing value is a real NaN, so missing needs no kind of its own.
 * parse_number_cell tries, in order, a missing word, a whole integer, a decimal double and an
 * infinity word. A table keeps its column names, one cell vector per column in `cells_` and one
 * label per row. Constructors reject duplicate names, every row subset goes through take_rows, and
 * statistics and matrices read cells through numbers(), which refuses texts and truth values.
 */
#include "tessaron/data/table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"

namespace tessaron {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Labels 0, 1, ..., n-1; every method that builds rows afresh (from_columns, from_records,
// from_matrix, append, reset_labels) uses them, e.g. n = 3 gives 0, 1, 2.
std::vector<DataTable::Label> iota_labels(std::size_t n) {
  std::vector<DataTable::Label> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<DataTable::Label>(i);
  return labels;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed, so " 1.5\t" reads as 1.5 while a text holding a line break
// does not.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII case-insensitive equality; the length test comes first, and each char goes through
// unsigned char before tolower.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Texts that stand for a missing value in files written by other tools.
bool is_missing_word(std::string_view s) {
  // The whole trimmed text must match, in any case: "NaN", "N/A" and "NULL" are missing.
  // parse_number has no NaN branch, so this list is how a NaN text becomes missing.
  static constexpr std::string_view kWords[] = {"nan", "na", "n/a", "null", "none", "#n/a"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return iequals(s, w); });
}

// Checks the decimal grammar; sets `whole` when there is neither point nor exponent.
bool is_decimal(std::string_view s, bool& whole) {
  // Grammar: optional sign, digits, optional point with digits, at least one digit before or after
  // the point, then an optional exponent that needs digits. ".5" and "5." pass; ".", "+", "1e" and
  // "e5" fail; "12" is whole, "1e5" is not.
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool point = false;
  if (i < n && s[i] == '.') {
    point = true;
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  bool exponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // `whole` is written even when trailing characters make the result false; callers read it only
  // after a true result.
  whole = !point && !exponent;
  return i == n;
}

// Accepts an optional sign then "inf" or "infinity" in any case, so "-Inf" gives negative
// infinity; anything else, "nan" included, gives no value.
std::optional<double> parse_infinity(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cell

bool Cell::is_missing() const { return kind_ == Kind::real && std::isnan(real_); }

// A NaN real counts as missing, not as a number; truth values and texts are never numbers.
bool Cell::is_number() const {
  if (kind_ == Kind::real) return !std::isnan(real_);
  return kind_ == Kind::integer;
}

// A missing cell returns NaN instead of throwing; integers are widened, so those above 2^53 in
// magnitude are rounded.
double Cell::as_double() const {
  if (kind_ == Kind::real) return real_;
  if (kind_ == Kind::integer) return static_cast<double>(integer_);
  throw WrongType(fmt::format("expected a number, found {}", repr(*this)));
}

// Only integer cells convert; a real 2.0 throws.
std::int64_t Cell::as_int() const {
  if (kind_ == Kind::integer) return integer_;
  throw WrongType(fmt::format("expected a whole number, found {}", repr(*this)));
}

const std::string& Cell::as_text() const {
  if (kind_ == Kind::text) return *text_;
  throw WrongType(fmt::format("expected a text, found {}", repr(*this)));
}

bool Cell::as_bool() const {
  if (kind_ == Kind::truth) return truth_;
  throw WrongType(fmt::format("expected a truth value, found {}", repr(*this)));
}

// A missing cell comes out as a NaN double; the return after the switch is reached only for a kind
// outside the four cases.
Cell::Value Cell::value() const {
  switch (kind_) {
    case Kind::real: return real_;
    case Kind::integer: return integer_;
    case Kind::truth: return truth_;
    case Kind::text: return *text_;
  }
  return real_;
}

// A missing cell gives the empty text, which the CSV writer emits as an empty field; truth values
// give "True" or "False".
std::string Cell::to_text() const {
  switch (kind_) {
    case Kind::real: return std::isnan(real_) ? std::string() : repr(real_);
    case Kind::integer: return std::to_string(integer_);
    case Kind::truth: return truth_ ? "True" : "False";
    case Kind::text: return *text_;
  }
  return {};
}

// Two missing cells are equal, although NaN never equals NaN; otherwise kinds must match, so
// integer 1 and real 1.0 differ.
bool operator==(const Cell& a, const Cell& b) {
  if (a.is_missing() && b.is_missing()) return true;
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Cell::Kind::real: return a.real_ == b.real_;
    case Cell::Kind::integer: return a.integer_ == b.integer_;
    case Cell::Kind::truth: return a.truth_ == b.truth_;
    case Cell::Kind::text: return *a.text_ == *b.text_;
  }
  return false;
}

// Dispatches to the repr overload of whichever type the cell's value holds.
std::string repr(const Cell& cell) {
  return std::visit([](const auto& v) { return repr(v); }, cell.value());
}

// ---------------------------------------------------------------------------
// Number reading

std::optional<double> parse_number(std::string_view text) {
  // Text outside the decimal grammar only gets the infinity test. A leading '+' is dropped because
  // from_chars does not accept it; the grammar check leaves range errors as the one failure
  // from_chars can report.
  const std::string_view s = trim_blanks(text);
  bool whole = false;
  if (!is_decimal(s, whole)) return parse_infinity(s);
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0.0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For example "1e400" is out of range for from_chars, and strtod returns HUGE_VAL, i.e.
  // infinity.
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses overflow and underflow; strtod saturates as users expect.
    value = std::strtod(std::string(digits).c_str(), nullptr);
  }
  return value;
}

// Returns a missing cell for blank or missing-word text, and no value only when the text is not a
// number at all. "42" gives integer 42; "4.0" gives a real; "9223372036854775808" overflows int64
// and becomes a real; "abc" gives no value.
std::optional<Cell> parse_number_cell(std::string_view text) {
  const std::string_view s = trim_blanks(text);
  if (s.empty() || is_missing_word(s)) return Cell::missing();
  bool whole = false;
  if (is_decimal(s, whole) && whole) {
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    std::int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec == std::errc{} && res.ptr == digits.data() + digits.size()) return Cell(v);
  }
  if (auto d = parse_number(s)) return Cell(*d);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// DataTable: construction

void DataTable::check_unique(const std::vector<std::string>& names) {
  // Throws InvalidArgument at the first repeat; the set holds views into `names`, which stays
  // alive for the call.
  std::unordered_set<std::string_view> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) throw InvalidArgument(fmt::format("Duplicate column name: {}", repr(n)));
  }
}

// One empty column per name, after the uniqueness check.
DataTable::DataTable(std::vector<std::string> column_names) : names_(std::move(column_names)) {
  check_unique(names_);
  cells_.resize(names_.size());
}

// Every column must have the first column's length; an empty list gives a table with no columns.
// Rows are labelled 0..n-1.
DataTable DataTable::from_columns(std::vector<std::pair<std::string, std::vector<Cell>>> columns) {
  DataTable t;
  if (columns.empty()) return t;
  const std::size_t n = columns.front().second.size();
  for (auto& [name, cells] : columns) {
    if (cells.size() != n) {
      throw InvalidArgument(fmt::format("Column {} has {} values, expected {}", repr(name), cells.size(), n));
    }
    t.names_.push_back(std::move(name));
    t.cells_.push_back(std::move(cells));
  }
  check_unique(t.names_);
  t.labels_ = iota_labels(n);
  return t;
}

// Labels are checked on a sorted copy, so the given order is kept; the result is a copy, this
// table is unchanged.
DataTable DataTable::with_labels(std::vector<Label> labels) const {
  if (labels.size() != n_rows()) {
    throw InvalidArgument(fmt::format("{} row labels given for {} rows", labels.size(), n_rows()));
  }
  std::vector<Label> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw InvalidArgument("Row labels must be distinct");
  }
  DataTable t = *this;
  t.labels_ = std::move(labels);
  return t;
}

// Each double becomes a real cell, so a NaN value becomes a missing cell.
DataTable DataTable::from_numeric_columns(const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
  std::vector<std::pair<std::string, std::vector<Cell>>> cols;
  cols.reserve(columns.size());
  for (const auto& [name, values] : columns) cols.emplace_back(name, std::vector<Cell>(values.begin(), values.end()));
  return from_columns(std::move(cols));
}

// Columns are the union of record keys in first-seen order; a key absent from a record leaves a
// default cell, the same cell parse_csv uses for an empty field. Records {a:1} and {b:2} give
// columns a, b, with b empty in row 0 and a empty in row 1.
DataTable DataTable::from_records(const std::vector<Record>& records) {
  DataTable t;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& rec : records) {
    for (const auto& [name, cell] : rec) {
      if (index.emplace(name, t.names_.size()).second) t.names_.push_back(name);
    }
  }
  std::vector<std::vector<Cell>> cols(t.names_.size(), std::vector<Cell>(records.size()));
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (const auto& [name, cell] : records[r]) cols[index.at(name)][r] = cell;
  }
  t.cells_.assign(std::make_move_iterator(cols.begin()), std::make_move_iterator(cols.end()));
  t.labels_ = iota_labels(records.size());
  return t;
}

// The name count must equal the matrix's columns; every cell is a real, copied column by column.
DataTable DataTable::from_matrix(const Eigen::MatrixXd& matrix, std::vector<std::string> names) {
  if (static_cast<Eigen::Index>(names.size()) != matrix.cols()) {
    throw InvalidArgument(fmt::format("Matrix has {} columns but {} names were given", matrix.cols(), names.size()));
  }
  DataTable t;
  t.names_ = std::move(names);
  check_unique(t.names_);
  const auto rows = static_cast<std::size_t>(matrix.rows());
  t.cells_.resize(t.names_.size());
  for (std::size_t c = 0; c < t.names_.size(); ++c) {
    auto& col = t.cells_[c].edit();
    col.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) col.emplace_back(matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)));
  }
  t.labels_ = iota_labels(rows);
  return t;
}

// Keys become text cells and values are copied as given; repeated keys become repeated rows.
DataTable DataTable::from_pairs(const std::vector<std::pair<std::string, Cell>>& pairs, const std::string& key_column,
                                const std::string& value_column) {
  std::vector<Cell> keys;
  std::vector<Cell> values;
  for (const auto& [k, v] : pairs) {
    keys.emplace_back(k);
    values.push_back(v);
  }
  return from_columns({{key_column, std::move(keys)}, {value_column, std::move(values)}});
}

// ---------------------------------------------------------------------------
// DataTable: access

std::size_t DataTable::index_of(std::string_view name) const {
  // Linear search by exact name; an unknown name throws InvalidArgument, which column, at and
  // select pass on.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  throw InvalidArgument(fmt::format("Column not found: {}", repr(name)));
}

bool DataTable::has_column(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

const std::vector<Cell>& DataTable::column(std::string_view name) const { return cells_[index_of(name)].get(); }

// Missing cells come out as NaN; any text or truth value throws WrongType naming the column.
std::vector<double> DataTable::numbers(std::string_view name) const {
  const auto& col = column(name);
  std::vector<double> out;
  out.reserve(col.size());
  for (const auto& c : col) {
    if (c.is_text() || c.is_bool()) {
      throw WrongType(fmt::format("Column {} holds a non-numeric value: {}", repr(name), repr(c)));
    }
    out.push_back(c.as_double());
  }
  return out;
}

// A bad row throws std::out_of_range from vector::at.
const Cell& DataTable::at(std::size_t row, std::string_view name) const { return cells_[index_of(name)].get().at(row); }

Cell& DataTable::at(std::size_t row, std::string_view name) {
  auto& col = cells_[index_of(name)];
  // The row is checked before edit() is called, so a bad position changes nothing.
  if (row >= col.get().size()) throw std::out_of_range(fmt::format("Row position {} out of range", row));
  return col.edit()[row];
}

// One cell that is neither missing nor a number makes the column text, truth values included; an
// empty or all-missing column is numeric.
ColumnKind DataTable::kind(std::string_view name) const {
  for (const auto& c : column(name)) {
    if (!c.is_missing() && !c.is_number()) return ColumnKind::text;
  }
  return ColumnKind::numeric;
}

// ---------------------------------------------------------------------------
// DataTable: column operations

DataTable DataTable::select(const std::vector<std::string>& names) const {
  DataTable t;
  for (const auto& n : names) {
    t.names_.push_back(n);
    t.cells_.push_back(cells_[index_of(n)]);
  }
  check_unique(t.names_);
  t.labels_ = labels_;
  return t;
}

// In a table with no columns the new column sets the row count and fresh labels; otherwise its
// length must match. An existing name is replaced in its position, a new one goes last.
void DataTable::set_column(const std::string& name, std::vector<Cell> cells) {
  if (names_.empty()) {
    labels_ = iota_labels(cells.size());
  } else if (cells.size() != n_rows()) {
    throw InvalidArgument(
        fmt::format("Length of values ({}) does not match length of table ({})", cells.size(), n_rows()));
  }
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it != names_.end()) {
    cells_[static_cast<std::size_t>(it - names_.begin())] = std::move(cells);
  } else {
    names_.push_back(name);
    cells_.push_back(std::move(cells));
  }
}

void DataTable::set_column(const std::string& name, const std::vector<double>& values) {
  set_column(name, std::vector<Cell>(values.begin(), values.end()));
}

// Repeats one cell down every current row.
void DataTable::set_column(const std::string& name, const Cell& value) {
  set_column(name, std::vector<Cell>(n_rows(), value));
}

// Renames by position: the count must match and the new names must be unique.
void DataTable::rename(std::vector<std::string> names) {
  if (names.size() != names_.size()) {
    throw InvalidArgument(fmt::format("Expected {} column names, got {}", names_.size(), names.size()));
  }
  check_unique(names);
  names_ = std::move(names);
}

// ---------------------------------------------------------------------------
// DataTable: row operations

DataTable DataTable::take_rows(const std::vector<std::size_t>& positions) const {
  // Every row in its place: the same cells, shared.
  bool identity = positions.size() == n_rows();
  // Positions 0..n-1 in order mean no reordering, so the table is returned as is. Other callers
  // must pass positions below n_rows (rows_by_positions checks them); repeated positions repeat
  // rows.
  for (std::size_t i = 0; identity && i < positions.size(); ++i) identity = positions[i] == i;
  if (identity) return *this;
  DataTable t;
  t.names_ = names_;
  t.cells_.resize(names_.size());
  for (std::size_t c = 0; c < names_.size(); ++c) {
    auto& col = t.cells_[c].edit();
    const auto& src = cells_[c].get();
    col.reserve(positions.size());
    for (auto p : positions) col.push_back(src[p]);
  }
  auto& labels = t.labels_.edit();
  labels.reserve(positions.size());
  // Each taken row keeps its label.
  for (auto p : positions) labels.push_back(labels_.get()[p]);
  return t;
}

// The mask must have one entry per row; kept rows keep their labels and order.
DataTable DataTable::filter(const std::vector<bool>& keep) const {
  if (keep.size() != n_rows()) {
    throw InvalidArgument(fmt::format("Filter has {} entries, table has {} rows", keep.size(), n_rows()));
  }
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) positions.push_back(i);
  }
  return take_rows(positions);
}

DataTable DataTable::rows_by_labels(const std::vector<Label>& labels) const {
  std::unordered_map<Label, std::size_t> where;
  // A label-to-position map; if labels repeated, emplace would keep the first, but with_labels
  // refuses repeated labels.
  for (std::size_t i = 0; i < n_rows(); ++i) where.emplace(labels_.get()[i], i);
  std::vector<std::size_t> positions;
  positions.reserve(labels.size());
  // Rows come back in the requested order; an unknown label throws.
  for (auto l : labels) {
    auto it = where.find(l);
    if (it == where.end()) throw InvalidArgument(fmt::format("Row label not found: {}", l));
    positions.push_back(it->second);
  }
  return take_rows(positions);
}

DataTable DataTable::rows_by_positions(const std::vector<std::size_t>& positions) const {
  for (auto p : positions) {
    if (p >= n_rows()) throw InvalidArgument(fmt::format("Row position {} out of range (table has {} rows)", p, n_rows()));
  }
  return take_rows(positions);
}

DataTable DataTable::head(std::size_t n) const {
  // n above the row count is clamped, so head(n) with n >= rows takes the identity path and
  // returns the whole table.
  std::vector<std::size_t> positions(std::min(n, n_rows()));
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  return take_rows(positions);
}

DataTable DataTable::append(const DataTable& other) const {
  // Appending to a table with no columns gives the other table relabelled.
  if (names_.empty()) return other.reset_labels();
  DataTable t;
  t.names_ = names_;
  // Columns are this table's, in order, then the other's new ones. E.g. {a,b} with 2 rows plus
  // {b,c} with 1 row gives a, b, c over 3 rows: a is missing in row 2, c in rows 0 and 1.
  for (const auto& n : other.names_) {
    if (!has_column(n)) t.names_.push_back(n);
  }
  const std::size_t total = n_rows() + other.n_rows();
  t.cells_.resize(t.names_.size());
  for (std::size_t c = 0; c < t.names_.size(); ++c) {
    auto& col = t.cells_[c].edit();
    col.reserve(total);
    if (c < names_.size()) {
      col.insert(col.end(), cells_[c].get().begin(), cells_[c].get().end());
    } else {
      col.resize(n_rows());
    }
    if (other.has_column(t.names_[c])) {
      const auto& src = other.column(t.names_[c]);
      col.insert(col.end(), src.begin(), src.end());
    } else {
      col.resize(total);
    }
  }
  // Labels restart at 0 for all rows, so labels of either input are not kept.
  t.labels_ = iota_labels(total);
  return t;
}

DataTable DataTable::reset_labels() const {
  DataTable t = *this;
  t.labels_ = iota_labels(n_rows());
  return t;
}

// ---------------------------------------------------------------------------
// DataTable: cleaning

DataTable DataTable::to_numeric() const {
  // Texts are read with parse_number_cell; unreadable texts and truth values become missing.
  DataTable t = *this;
  for (auto& shared : t.cells_) {
    // A column with nothing to convert stays shared with this table.
    const auto& cells = shared.get();
    if (std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return c.is_number() || c.is_missing(); })) continue;
    for (auto& c : shared.edit()) {
      if (c.is_number() || c.is_missing()) continue;
      if (c.is_text()) {
        auto parsed = parse_number_cell(c.as_text());
        c = parsed ? *parsed : Cell::missing();
      } else {
        c = Cell::missing();
      }
    }
  }
  return t;
}

// Like to_numeric but throws WrongType naming the column for an unreadable text or any truth
// value; blank or missing-word texts still become missing.
DataTable DataTable::to_numeric_strict() const {
  DataTable t = *this;
  for (std::size_t k = 0; k < t.cells_.size(); ++k) {
    const auto& cells = t.cells_[k].get();
    if (std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return c.is_number() || c.is_missing(); })) continue;
    for (auto& c : t.cells_[k].edit()) {
      if (c.is_number() || c.is_missing()) continue;
      std::optional<Cell> parsed;
      if (c.is_text()) parsed = parse_number_cell(c.as_text());
      if (!parsed) {
        throw WrongType(fmt::format("Column {}: unable to read {} as a number", repr(names_[k]), repr(c)));
      }
      c = *parsed;
    }
  }
  return t;
}

DataTable DataTable::drop_missing() const {
  // A row is dropped when any column has a missing cell there; survivors keep their labels.
  std::vector<bool> keep(n_rows(), true);
  for (const auto& shared : cells_) {
    const auto& col = shared.get();
    for (std::size_t i = 0; i < col.size(); ++i) {
      if (col[i].is_missing()) keep[i] = false;
    }
  }
  return filter(keep);
}

DataTable DataTable::drop_missing(std::string_view column_name) const {
  // The result holds only the named column, not the rest of the table.
  return select({std::string(column_name)}).drop_missing();
}

// Only numeric-kind columns change; integers are rounded only for negative decimals, and then
// become reals. Missing cells stay missing.
DataTable DataTable::round(int decimals) const {
  DataTable t = *this;
  for (std::size_t k = 0; k < t.cells_.size(); ++k) {
    if (kind(names_[k]) != ColumnKind::numeric) continue;
    for (auto& c : t.cells_[k].edit()) {
      if (c.is_integer()) {
        if (decimals < 0) c = Cell(round_half_even(static_cast<double>(c.as_int()), decimals));
      } else if (!c.is_missing()) {
        c = Cell(round_half_even(c.as_double(), decimals));
      }
    }
  }
  return t;
}

// ---------------------------------------------------------------------------
// DataTable: statistics

ColumnStats DataTable::describe(std::string_view name) const {
  // count counts non-missing values; with none, the other fields keep ColumnStats defaults. A text
  // column throws from numbers().
  const auto values = stats::non_missing(numbers(name));
  ColumnStats s;
  s.count = values.size();
  if (values.empty()) return s;
  const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
  s.min = *mn;
  s.max = *mx;
  s.median = stats::median(values);
  s.mean = stats::mean(values);
  s.std = stats::sample_std(values);
  return s;
}

// True only when every cell is the truth value true; a missing or numeric cell gives false, an
// empty column gives true.
bool DataTable::all(std::string_view name) const {
  const auto& col = column(name);
  return std::all_of(col.begin(), col.end(), [](const Cell& c) { return c.is_bool() && c.as_bool(); });
}

// Describes every column, so one text column makes the whole call throw.
std::pair<std::vector<double>, std::vector<double>> DataTable::column_min_max() const {
  std::vector<double> mins;
  std::vector<double> maxs;
  for (const auto& n : names_) {
    const auto s = describe(n);
    mins.push_back(s.min);
    maxs.push_back(s.max);
  }
  return {mins, maxs};
}

// Rows times requested columns; missing cells become NaN and a text or truth cell throws.
Eigen::MatrixXd DataTable::to_matrix(const std::vector<std::string>& names) const {
  const auto& cols = names;
  Eigen::MatrixXd m(static_cast<Eigen::Index>(n_rows()), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const auto values = numbers(cols[c]);
    for (std::size_t r = 0; r < values.size(); ++r) m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = values[r];
  }
  return m;
}

// ---------------------------------------------------------------------------
// DataTable: records

Record DataTable::row(std::size_t position) const {
  // The record maps each column name to a copy of its cell at that row.
  if (position >= n_rows()) throw InvalidArgument(fmt::format("Row position {} out of range", position));
  Record r;
  for (std::size_t c = 0; c < names_.size(); ++c) r.insert_or_assign(names_[c], cells_[c].get()[position]);
  return r;
}

// Builds a fresh Record per row through row(), so each call copies that row's cells.
void DataTable::for_each_row(const std::function<void(const Record&)>& fn) const {
  for (std::size_t i = 0; i < n_rows(); ++i) fn(row(i));
}

}  // namespace tessaron
