/*
 * Turns the program's tables, fitted models and analysis results into a flat byte string and back.
 * Writer appends fixed-width 8-byte integers and doubles, length-prefixed strings, vectors and
 * matrices. Reader consumes the same items, throwing DecodeError on short data, impossible
 * lengths, bad truth values or unknown tags. Each encode/decode pair handles the same fields in
 * the same order with no field names or separators, so the two sides must change together. An
 * optional field is a one-byte flag followed by the value only when present. Callers call finish()
 * after the last decode to reject trailing bytes.
 */
#include "tessaron/project/codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace tessaron::project::codec {

// Every number is stored by copying its native bytes, so the file layout equals the in-memory
// layout only on a little-endian machine with IEEE doubles; these asserts stop a build where that
// would silently write a different format.
static_assert(std::endian::native == std::endian::little,
              "project files store numbers little-endian; a big-endian build needs byte swaps here");
static_assert(std::numeric_limits<double>::is_iec559, "project files store IEEE-754 doubles");

// --- Writer ------------------------------------------------------------------

void Writer::i64(std::int64_t v) {
  // memcpy into a byte buffer reads the integer's object representation without aliasing problems;
  // with the asserts above these are the little-endian two's-complement bytes.
  char b[8];
  std::memcpy(b, &v, 8);
  out_.append(b, 8);
}

void Writer::f64(double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out_.append(b, 8);
}

// The string is its 8-byte byte count followed by its raw bytes with no terminator, so embedded
// zero bytes survive the round trip.
void Writer::str(std::string_view s) {
  i64(static_cast<std::int64_t>(s.size()));
  out_.append(s.data(), s.size());
}

// Writes raw bytes only, with no count; the caller stores the count (vec, mat, std_doubles) or the
// reader already knows it (a table column has one value per row label).
void Writer::doubles(const double* p, std::size_t n) {
  out_.append(reinterpret_cast<const char*>(p), n * sizeof(double));
}

void Writer::vec(const Eigen::VectorXd& v) {
  i64(v.size());
  doubles(v.data(), static_cast<std::size_t>(v.size()));
}

// Rows and cols precede m.size() doubles in Eigen's storage order, column-major for MatrixXd;
// Reader::mat fills a fresh matrix in the same order.
void Writer::mat(const Eigen::MatrixXd& m) {
  i64(m.rows());
  i64(m.cols());
  doubles(m.data(), static_cast<std::size_t>(m.size()));
}

void Writer::names(const std::vector<std::string>& v) {
  i64(static_cast<std::int64_t>(v.size()));
  for (const auto& s : v) str(s);
}

// --- Reader ------------------------------------------------------------------

void Reader::need(std::size_t n) const {
  // Comparing with the remaining bytes instead of adding n to pos_ cannot overflow; it relies on
  // pos_ never passing in_.size(), which every read keeps.
  if (n > in_.size() - pos_) throw DecodeError("the stored data end early");
}

std::uint8_t Reader::u8() {
  need(1);
  return static_cast<std::uint8_t>(in_[pos_++]);
}

// Only 0 and 1 are accepted, so any other byte is treated as damage rather than as true.
bool Reader::boolean() {
  const auto v = u8();
  if (v > 1) throw DecodeError("a stored truth value is neither 0 nor 1");
  return v == 1;
}

std::int64_t Reader::i64() {
  need(8);
  std::int64_t v;
  std::memcpy(&v, in_.data() + pos_, 8);
  pos_ += 8;
  return v;
}

double Reader::f64() {
  need(8);
  double v;
  std::memcpy(&v, in_.data() + pos_, 8);
  pos_ += 8;
  return v;
}

// item_size is the fewest bytes one item can occupy, so n items need at least n * item_size bytes.
// Example: 100 bytes left, item_size 8, n 13 gives 13 > 12 and throws. An item_size of 0 checks
// only that n is not negative.
std::size_t Reader::count(std::size_t item_size) {
  const std::int64_t n = i64();
  // A length larger than the bytes left can only come from damage; checking
  // it here keeps a damaged file from asking for a huge allocation.
  if (n < 0 || (item_size > 0 && static_cast<std::uint64_t>(n) > (in_.size() - pos_) / item_size)) {
    throw DecodeError("a stored length is impossible");
  }
  return static_cast<std::size_t>(n);
}

std::string Reader::str() {
  // count(1) has already ensured n bytes remain, so substr takes exactly n bytes and pos_ stays
  // within the input.
  const std::size_t n = count(1);
  std::string s(in_.substr(pos_, n));
  pos_ += n;
  return s;
}

void Reader::doubles(double* p, std::size_t n) {
  // Dividing the remaining bytes rather than multiplying n by 8 keeps a huge n from overflowing
  // the check.
  if (n > (in_.size() - pos_) / sizeof(double)) throw DecodeError("the stored data end early");
  std::memcpy(p, in_.data() + pos_, n * sizeof(double));
  pos_ += n * sizeof(double);
}

Eigen::VectorXd Reader::vec() {
  const std::size_t n = count(sizeof(double));
  Eigen::VectorXd v(static_cast<Eigen::Index>(n));
  doubles(v.data(), n);
  return v;
}

// The bound is tested as cols > left / rows so rows * cols cannot overflow. Example: 10 doubles
// left and rows 3 allow cols up to 3; cols 4 throws. With rows 0 any cols passes and no doubles
// are read.
Eigen::MatrixXd Reader::mat() {
  const std::int64_t rows = i64();
  const std::int64_t cols = i64();
  if (rows < 0 || cols < 0) throw DecodeError("a stored matrix size is impossible");
  const std::size_t left = (in_.size() - pos_) / sizeof(double);
  if (rows != 0 && static_cast<std::uint64_t>(cols) > left / static_cast<std::uint64_t>(rows)) {
    throw DecodeError("a stored matrix size is impossible");
  }
  Eigen::MatrixXd m(rows, cols);
  doubles(m.data(), static_cast<std::size_t>(m.size()));
  return m;
}

std::vector<std::string> Reader::names() {
  // Each string takes at least its 8-byte length, hence the item size 8.
  const std::size_t n = count(8);
  std::vector<std::string> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(str());
  return v;
}

// Ensures the whole input was consumed; a decode that stopped early would otherwise pass
// unnoticed.
void Reader::finish() const {
  if (pos_ != in_.size()) throw DecodeError("the stored data hold more than expected");
}

// --- small helpers -----------------------------------------------------------

namespace {

// Writes the presence flag, then the value through `write` only when present; read_opt reads the
// flag and calls `read` only when it is 1, deducing the optional's type from read().
template <class T, class F>
void opt(Writer& w, const std::optional<T>& v, F&& write) {
  w.boolean(v.has_value());
  if (v) write(*v);
}

template <class F>
auto read_opt(Reader& r, F&& read) -> std::optional<decltype(read())> {
  if (!r.boolean()) return std::nullopt;
  return read();
}

void vectors(Writer& w, const std::vector<Eigen::VectorXd>& v) {
  w.i64(static_cast<std::int64_t>(v.size()));
  for (const auto& x : v) w.vec(x);
}

std::vector<Eigen::VectorXd> read_vectors(Reader& r) {
  const std::size_t n = r.count(8);
  std::vector<Eigen::VectorXd> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(r.vec());
  return v;
}

void std_doubles(Writer& w, const std::vector<double>& v) {
  w.i64(static_cast<std::int64_t>(v.size()));
  w.doubles(v.data(), v.size());
}

std::vector<double> read_std_doubles(Reader& r) {
  const std::size_t n = r.count(sizeof(double));
  std::vector<double> v(n);
  r.doubles(v.data(), n);
  return v;
}

// Stored through the signed type; the conversion keeps the bit pattern, so read_u64 recovers every
// 64-bit value, including those above the signed maximum.
void u64(Writer& w, std::uint64_t v) { w.i64(static_cast<std::int64_t>(v)); }
std::uint64_t read_u64(Reader& r) { return static_cast<std::uint64_t>(r.i64()); }

// Values outside int's range are rejected before narrowing, so a damaged count or degree never
// wraps silently.
int read_int(Reader& r) {
  const std::int64_t v = r.i64();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw DecodeError("a stored whole number is out of range");
  }
  return static_cast<int>(v);
}

// Cell kinds of a table column.
enum : std::uint8_t { kCellDouble = 0, kCellInt = 1, kCellBool = 2, kCellText = 3 };
// Column layouts: every cell a double (stored as one array), or tagged cells.
enum : std::uint8_t { kColumnDoubles = 0, kColumnTagged = 1 };

}  // namespace

// --- tables ------------------------------------------------------------------

void encode(Writer& w, const DataTable& table) {
  // Stores column names, then the row-label count and labels, then each column as a layout byte
  // and its cells. The row count is not stored separately: the decoder reads one cell per label in
  // every column.
  w.names(table.columns());
  const auto& labels = table.labels();
  w.i64(static_cast<std::int64_t>(labels.size()));
  for (auto label : labels) w.i64(label);
  std::vector<double> numbers;
  for (const auto& name : table.columns()) {
    const auto& cells = table.column(name);
    // A column whose cells are all doubles, an empty one included, is written as one raw array
    // without per-cell tags; any other kind of cell switches the whole column to tagged cells.
    bool all_doubles = true;
    for (const auto& c : cells) {
      if (!std::holds_alternative<double>(c.value())) {
        all_doubles = false;
        break;
      }
    }
    if (all_doubles) {
      w.u8(kColumnDoubles);
      // One buffer is reused across columns so each double column is copied out and written in one
      // call.
      numbers.resize(cells.size());
      for (std::size_t i = 0; i < cells.size(); ++i) numbers[i] = std::get<double>(cells[i].value());
      w.doubles(numbers.data(), numbers.size());
      continue;
    }
    w.u8(kColumnTagged);
    for (const auto& c : cells) {
      const auto& v = c.value();
      if (const auto* d = std::get_if<double>(&v)) {
        w.u8(kCellDouble);
        w.f64(*d);
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        w.u8(kCellInt);
        w.i64(*i);
      } else if (const auto* b = std::get_if<bool>(&v)) {
        w.u8(kCellBool);
        w.boolean(*b);
      } else {
        w.u8(kCellText);
        w.str(std::get<std::string>(v));
      }
    }
  }
}

DataTable decode_table(Reader& r) {
  std::vector<std::string> names = r.names();
  // The label count is also the row count of every column; count(8) bounds it by the bytes left,
  // since each label takes 8.
  const std::size_t n = r.count(8);
  std::vector<DataTable::Label> labels(n);
  for (auto& label : labels) label = r.i64();
  std::vector<std::pair<std::string, std::vector<Cell>>> columns;
  columns.reserve(names.size());
  for (auto& name : names) {
    std::vector<Cell> cells;
    cells.reserve(n);
    const auto layout = r.u8();
    // A double column reads exactly n values in one block, matching the label count read above.
    if (layout == kColumnDoubles) {
      std::vector<double> numbers(n);
      r.doubles(numbers.data(), n);
      for (double x : numbers) cells.emplace_back(x);
    } else if (layout == kColumnTagged) {
      for (std::size_t i = 0; i < n; ++i) {
        switch (r.u8()) {
          case kCellDouble: cells.emplace_back(r.f64()); break;
          case kCellInt: cells.emplace_back(static_cast<long long>(r.i64())); break;
          case kCellBool: cells.emplace_back(r.boolean()); break;
          case kCellText: cells.emplace_back(r.str()); break;
          default: throw DecodeError("a stored cell has an unknown kind");
        }
      }
    } else {
      throw DecodeError("a stored column has an unknown layout");
    }
    columns.emplace_back(std::move(name), std::move(cells));
  }
  // Rebuilding the table can fail on data that pass the byte checks; DecodeError passes through
  // unchanged and any other exception is rethrown as DecodeError, so callers catch one type.
  try {
    if (columns.empty()) {
      // A table without columns can only be valid with no rows, since there are no cells to carry
      // them.
      if (n != 0) throw DecodeError("a stored table has rows but no columns");
      return DataTable();
    }
    if (n == 0) {
      // With no rows only the column names survive; the stored labels are empty in this case.
      std::vector<std::string> only_names;
      for (auto& [name, cells] : columns) only_names.push_back(name);
      return DataTable(std::move(only_names));
    }
    return DataTable::from_columns(std::move(columns)).with_labels(std::move(labels));
  } catch (const DecodeError&) {
    throw;
  } catch (const std::exception& e) {
    // Repeated column names or row labels: not a table this program wrote.
    throw DecodeError(std::string("a stored table is inconsistent: ") + e.what());
  }
}

// --- models ------------------------------------------------------------------

void encode(Writer& w, const pod::ModelKey& key) {
  // A key is its family string plus an optional degree, which takes at least 17 bytes once a score
  // follows; decode_scores uses that as its item size.
  w.str(key.family);
  opt(w, key.degree, [&](int d) { w.i64(d); });
}

pod::ModelKey decode_model_key(Reader& r) {
  pod::ModelKey key;
  key.family = r.str();
  key.degree = read_opt(r, [&] { return read_int(r); });
  return key;
}

namespace {

void encode_kernel(Writer& w, const pod::KrigingKernel& k) {
  w.f64(k.constant);
  w.f64(k.length_scale);
  w.f64(k.noise_ratio);
}

pod::KrigingKernel decode_kernel(Reader& r) {
  pod::KrigingKernel k;
  k.constant = r.f64();
  k.length_scale = r.f64();
  k.noise_ratio = r.f64();
  return k;
}

enum : std::uint8_t { kFitNone = 0, kFitPolynomial = 1, kFitKriging = 2 };

}  // namespace

void encode(Writer& w, const OrderedMap<pod::ModelKey, double>& scores) {
  w.i64(static_cast<std::int64_t>(scores.size()));
  for (const auto& [key, score] : scores) {
    encode(w, key);
    w.f64(score);
  }
}

OrderedMap<pod::ModelKey, double> decode_scores(Reader& r) {
  const std::size_t n = r.count(17);
  OrderedMap<pod::ModelKey, double> scores;
  for (std::size_t i = 0; i < n; ++i) {
    // The key is decoded in its own statement before the score because the order in which function
    // arguments are evaluated is unspecified, and both reads advance the same reader.
    pod::ModelKey key = decode_model_key(r);
    scores.insert_or_assign(key, r.f64());
  }
  return scores;
}

void encode(Writer& w, const pod::MeanModel& model) {
  // One kind byte selects the polynomial, Kriging or empty layout; decode_mean_model switches on
  // the same values, then reads the five optional fields in this order.
  if (const auto* p = model.polynomial()) {
    w.u8(kFitPolynomial);
    w.i64(p->degree);
    w.i64(p->n_inputs);
    w.f64(p->intercept);
    w.vec(p->coefficients);
    w.vec(p->scaling.centre);
    w.vec(p->scaling.scale);
  } else if (const auto* k = model.kriging()) {
    w.u8(kFitKriging);
    encode_kernel(w, k->kernel);
    w.f64(k->alpha);
    w.f64(k->prior_mean);
    w.mat(k->X_train);
    w.vec(k->weights);
    w.f64(k->log_marginal_likelihood);
  } else {
    w.u8(kFitNone);
  }
  opt(w, model.model_type_, [&](const std::string& s) { w.str(s); });
  opt(w, model.model_params_, [&](const pod::ModelParams& params) {
    // Parameter tag 0 is an integer degree and 1 a kernel; any other tag is rejected on reading.
    if (const auto* degree = std::get_if<int>(&params)) {
      w.u8(0);
      w.i64(*degree);
    } else {
      w.u8(1);
      encode_kernel(w, std::get<pod::KrigingKernel>(params));
    }
  });
  opt(w, model.cv_scores_, [&](const OrderedMap<pod::ModelKey, double>& s) { encode(w, s); });
  opt(w, model.cv_winner_, [&](const pod::ModelKey& k) { encode(w, k); });
  opt(w, model.forced_model_, [&](bool b) { w.boolean(b); });
}

pod::MeanModel decode_mean_model(Reader& r) {
  pod::MeanModel model;
  switch (r.u8()) {
    case kFitNone: break;
    case kFitPolynomial: {
      pod::PolynomialFit p;
      p.degree = read_int(r);
      p.n_inputs = read_int(r);
      p.intercept = r.f64();
      p.coefficients = r.vec();
      p.scaling.centre = r.vec();
      p.scaling.scale = r.vec();
      // Only checks the decoder can make are done: no negative degree or input count, and centre
      // and scale of equal length so InputScaling can index both; two empty vectors stand for the
      // identity scaling.
      if (p.degree < 0 || p.n_inputs < 0 || p.scaling.centre.size() != p.scaling.scale.size()) {
        throw DecodeError("a stored polynomial is inconsistent");
      }
      model = pod::MeanModel(std::move(p));
      break;
    }
    case kFitKriging: {
      pod::KrigingFit k;
      k.kernel = decode_kernel(r);
      k.alpha = r.f64();
      k.prior_mean = r.f64();
      k.X_train = r.mat();
      k.weights = r.vec();
      k.log_marginal_likelihood = r.f64();
      // Kriging needs one weight per training row; a mismatch is rejected before the model is
      // built.
      if (k.weights.size() != k.X_train.rows()) throw DecodeError("a stored Kriging model is inconsistent");
      model = pod::MeanModel(std::move(k));
      break;
    }
    default: throw DecodeError("a stored model has an unknown kind");
  }
  // These optional fields follow the fit in exactly the order encode writes them.
  model.model_type_ = read_opt(r, [&] { return r.str(); });
  model.model_params_ = read_opt(r, [&]() -> pod::ModelParams {
    const auto kind = r.u8();
    if (kind == 0) return read_int(r);
    if (kind == 1) return decode_kernel(r);
    throw DecodeError("a stored model parameter has an unknown kind");
  });
  model.cv_scores_ = read_opt(r, [&] { return decode_scores(r); });
  model.cv_winner_ = read_opt(r, [&] { return decode_model_key(r); });
  model.forced_model_ = read_opt(r, [&] { return r.boolean(); });
  return model;
}

void encode(Writer& w, const pod::DistributionInfo& dist) {
  w.str(dist.name);
  std_doubles(w, dist.params);
}

pod::DistributionInfo decode_distribution(Reader& r) {
  pod::DistributionInfo d;
  d.name = r.str();
  d.params = read_std_doubles(r);
  return d;
}

void encode(Writer& w, const OrderedMap<std::string, double>& map) {
  w.i64(static_cast<std::int64_t>(map.size()));
  for (const auto& [k, v] : map) {
    w.str(k);
    w.f64(v);
  }
}

OrderedMap<std::string, double> decode_number_map(Reader& r) {
  // Each entry is an 8-byte key length plus an 8-byte value, at least 16 bytes; a repeated key
  // keeps its later value in one entry.
  const std::size_t n = r.count(16);
  OrderedMap<std::string, double> map;
  for (std::size_t i = 0; i < n; ++i) {
    // The key is read in its own statement so it is taken from the input before the value.
    std::string k = r.str();
    map.insert_or_assign(k, r.f64());
  }
  return map;
}

// --- results -----------------------------------------------------------------

void encode(Writer& w, const pod::CoverageReport& c) {
  w.i64(c.n_studies);
  w.i64(c.n_boot);
  w.f64(c.true_a90);
  w.i64(c.n_covered);
  w.i64(c.n_not_reached);
  w.f64(c.coverage);
  w.f64(c.interval.lower);
  w.f64(c.interval.upper);
  w.f64(c.median_margin);
  w.f64(c.seconds);
  w.f64(c.median_bias);
  std_doubles(w, c.a90_95);
  std_doubles(w, c.a90);
  // Levels are a count followed by six 8-byte fields each, which is why the decoder uses item size
  // 48.
  w.i64(static_cast<std::int64_t>(c.levels.size()));
  for (const auto& l : c.levels) {
    w.f64(l.factor);
    w.f64(l.level);
    w.i64(l.n_covered);
    w.f64(l.coverage);
    w.f64(l.interval.lower);
    w.f64(l.interval.upper);
  }
}

pod::CoverageReport decode_coverage_report(Reader& r) {
  pod::CoverageReport c;
  c.n_studies = read_int(r);
  c.n_boot = read_int(r);
  c.true_a90 = r.f64();
  c.n_covered = read_int(r);
  c.n_not_reached = read_int(r);
  c.coverage = r.f64();
  c.interval.lower = r.f64();
  c.interval.upper = r.f64();
  c.median_margin = r.f64();
  c.seconds = r.f64();
  c.median_bias = r.f64();
  c.a90_95 = read_std_doubles(r);
  c.a90 = read_std_doubles(r);
  const std::size_t n = r.count(48);
  for (std::size_t i = 0; i < n; ++i) {
    pod::LevelCoverage l;
    l.factor = r.f64();
    l.level = r.f64();
    l.n_covered = read_int(r);
    l.coverage = r.f64();
    l.interval.lower = r.f64();
    l.interval.upper = r.f64();
    c.levels.push_back(l);
  }
  return c;
}

// Fields are written in one fixed order that decode_pod_results mirrors line for line; a field
// added here must be added there at the same position.
void encode(Writer& w, const PodResults& p) {
  w.names(p.poi_cols);
  w.names(p.nuisance_cols);
  encode(w, p.slice_values);
  w.f64(p.threshold);
  w.i64(p.n_boot);
  w.str(p.bound);
  w.f64(p.a90_95);
  w.f64(p.a50);
  w.f64(p.a90);
  w.f64(p.a90_95_calibrated);
  w.f64(p.calibrated_level);
  w.f64(p.calibrated_factor);
  // Only the calibration report, the Sobol' indices, the confidence bounds, the seed and the
  // forced degree are optional; every other field is always written.
  opt(w, p.calibration, [&](const pod::CoverageReport& c) { encode(w, c); });
  w.mat(p.X);
  w.vec(p.y);
  w.mat(p.X_eval);
  vectors(w, p.poi_grids);
  encode(w, p.mean_model);
  w.str(p.equation);
  w.f64(p.bandwidth);
  w.vec(p.residuals);
  encode(w, p.dist_info);
  opt(w, p.sobol_indices, [&](const OrderedMap<std::string, double>& s) { encode(w, s); });
  w.vec(p.curves.mean_response);
  w.vec(p.curves.pod);
  opt(w, p.curves.ci_lower, [&](const Eigen::VectorXd& v) { w.vec(v); });
  opt(w, p.curves.ci_upper, [&](const Eigen::VectorXd& v) { w.vec(v); });
  opt(w, p.seed, [&](std::uint64_t s) { u64(w, s); });
  w.str(p.model_override);
  opt(w, p.force_degree, [&](int d) { w.i64(d); });
  w.i64(p.calibration_studies);
  u64(w, p.calibration_seed);
}

PodResults decode_pod_results(Reader& r) {
  PodResults p;
  p.poi_cols = r.names();
  p.nuisance_cols = r.names();
  p.slice_values = decode_number_map(r);
  p.threshold = r.f64();
  p.n_boot = read_int(r);
  p.bound = r.str();
  p.a90_95 = r.f64();
  p.a50 = r.f64();
  p.a90 = r.f64();
  p.a90_95_calibrated = r.f64();
  p.calibrated_level = r.f64();
  p.calibrated_factor = r.f64();
  p.calibration = read_opt(r, [&] { return decode_coverage_report(r); });
  p.X = r.mat();
  p.y = r.vec();
  p.X_eval = r.mat();
  p.poi_grids = read_vectors(r);
  p.mean_model = decode_mean_model(r);
  p.equation = r.str();
  p.bandwidth = r.f64();
  p.residuals = r.vec();
  p.dist_info = decode_distribution(r);
  p.sobol_indices = read_opt(r, [&] { return decode_number_map(r); });
  p.curves.mean_response = r.vec();
  p.curves.pod = r.vec();
  p.curves.ci_lower = read_opt(r, [&] { return r.vec(); });
  p.curves.ci_upper = read_opt(r, [&] { return r.vec(); });
  p.seed = read_opt(r, [&] { return read_u64(r); });
  p.model_override = r.str();
  p.force_degree = read_opt(r, [&] { return read_int(r); });
  p.calibration_studies = read_int(r);
  p.calibration_seed = read_u64(r);
  return p;
}

void encode(Writer& w, const NoiseRecord& n) {
  w.vec(n.residuals);
  w.f64(n.bandwidth);
  encode(w, n.dist_info);
  opt(w, n.dist_info_without_own, [&](const pod::DistributionInfo& d) { encode(w, d); });
  opt(w, n.leverage, [&](const pod::Leverage& l) {
    w.vec(l.h);
    w.vec(l.q);
  });
  opt(w, n.residuals_without_own, [&](const Eigen::VectorXd& v) { w.vec(v); });
  opt(w, n.sobol_indices, [&](const OrderedMap<std::string, double>& s) { encode(w, s); });
}

NoiseRecord decode_noise_record(Reader& r) {
  NoiseRecord n;
  n.residuals = r.vec();
  n.bandwidth = r.f64();
  n.dist_info = decode_distribution(r);
  n.dist_info_without_own = read_opt(r, [&] { return decode_distribution(r); });
  n.leverage = read_opt(r, [&] {
    pod::Leverage l;
    l.h = r.vec();
    l.q = r.vec();
    return l;
  });
  n.residuals_without_own = read_opt(r, [&] { return r.vec(); });
  n.sobol_indices = read_opt(r, [&] { return decode_number_map(r); });
  // The leave-one-out noise model is used only whole; a part without the
  // others is computed afresh when next asked for.
  if (!n.dist_info_without_own || !n.leverage || !n.residuals_without_own) {
    n.dist_info_without_own.reset();
    n.leverage.reset();
    n.residuals_without_own.reset();
  }
  return n;
}

void encode(Writer& w, const CurveRecord& c) {
  w.mat(c.X_eval);
  vectors(w, c.poi_grids);
  // Each nuisance range is its name and its two bounds, at least 24 bytes, which gives the
  // decoder's item size.
  w.i64(static_cast<std::int64_t>(c.nuisance_ranges.size()));
  for (const auto& [name, range] : c.nuisance_ranges) {
    w.str(name);
    w.f64(range.first);
    w.f64(range.second);
  }
  w.vec(c.pod_curve);
  w.vec(c.mean_curve);
  w.f64(c.a90_95);
}

CurveRecord decode_curve_record(Reader& r) {
  CurveRecord c;
  c.X_eval = r.mat();
  c.poi_grids = read_vectors(r);
  const std::size_t n = r.count(24);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = r.str();
    // The lower bound is read into a variable before the upper one because both reads in one
    // argument list would run in an unspecified order.
    const double lo = r.f64();
    c.nuisance_ranges.insert_or_assign(name, {lo, r.f64()});
  }
  c.pod_curve = r.vec();
  c.mean_curve = r.vec();
  c.a90_95 = r.f64();
  return c;
}

void encode(Writer& w, const SpectrumRecord& s) {
  w.vec(s.thresholds);
  w.mat(s.pod_matrix);
  w.vec(s.mean_curve);
}

SpectrumRecord decode_spectrum_record(Reader& r) {
  SpectrumRecord s;
  s.thresholds = r.vec();
  s.pod_matrix = r.mat();
  s.mean_curve = r.vec();
  return s;
}

void encode(Writer& w, const SpectrumKey& k) {
  encode(w, k.model);
  w.names(k.poi_cols);
  w.names(k.nuisance_cols);
  // Slices are written as name and value pairs after the model key and the column lists; the
  // decoder reads them in this order.
  w.i64(static_cast<std::int64_t>(k.slices.size()));
  for (const auto& [name, value] : k.slices) {
    w.str(name);
    w.f64(value);
  }
  w.boolean(k.without_own_scaling);
}

SpectrumKey decode_spectrum_key(Reader& r) {
  SpectrumKey k;
  k.model = decode_model_key(r);
  k.poi_cols = r.names();
  k.nuisance_cols = r.names();
  const std::size_t n = r.count(16);
  for (std::size_t i = 0; i < n; ++i) {
    // The name is read in its own statement so it leaves the input before the slice value.
    std::string name = r.str();
    k.slices.emplace(std::move(name), r.f64());
  }
  k.without_own_scaling = r.boolean();
  return k;
}

void encode(Writer& w, const CurveKey& k) {
  encode(w, k.spectrum);
  w.f64(k.threshold);
}

CurveKey decode_curve_key(Reader& r) {
  CurveKey k;
  k.spectrum = decode_spectrum_key(r);
  k.threshold = r.f64();
  return k;
}

// The linear model stores X, y and X_eval as vectors and its confidence bounds as plain vectors,
// always present, unlike the optional bounds of the full results.
void encode(Writer& w, const ahat::LinearPodResults& l) {
  w.str(l.poi_col);
  w.f64(l.threshold);
  w.boolean(l.xlog);
  w.boolean(l.ylog);
  w.vec(l.X);
  w.vec(l.y);
  w.vec(l.X_eval);
  w.f64(l.model.intercept);
  w.f64(l.model.slope);
  w.f64(l.tau);
  w.vec(l.curves.mean_response);
  w.vec(l.curves.pod);
  w.vec(l.curves.ci_lower);
  w.vec(l.curves.ci_upper);
  w.f64(l.a50);
  w.f64(l.a90);
  w.f64(l.a90_95);
  w.i64(l.n_boot);
  opt(w, l.seed, [&](std::uint64_t s) { u64(w, s); });
}

ahat::LinearPodResults decode_linear_results(Reader& r) {
  ahat::LinearPodResults l;
  l.poi_col = r.str();
  l.threshold = r.f64();
  l.xlog = r.boolean();
  l.ylog = r.boolean();
  l.X = r.vec();
  l.y = r.vec();
  l.X_eval = r.vec();
  l.model.intercept = r.f64();
  l.model.slope = r.f64();
  l.tau = r.f64();
  l.curves.mean_response = r.vec();
  l.curves.pod = r.vec();
  l.curves.ci_lower = r.vec();
  l.curves.ci_upper = r.vec();
  l.a50 = r.f64();
  l.a90 = r.f64();
  l.a90_95 = r.f64();
  l.n_boot = read_int(r);
  l.seed = read_opt(r, [&] { return read_u64(r); });
  return l;
}

}  // namespace tessaron::project::codec
