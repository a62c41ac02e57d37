/*
 * Picks new simulation input points where the diagnostics report a failing check, and runs the
 * loop that asks an executor for outcomes until the diagnostics pass. Gap filling samples the
 * widest gap between sorted values of one input, with every other input kept in its observed
 * range. Uncertainty sampling fits a committee of bootstrap polynomial fits and keeps the
 * candidates whose predictions disagree most. Both strategies drop candidates that lie near known
 * failed points, within a normalised distance. The search alternates diagnostics and batches,
 * sends successful rows into the growing data and rows without an outcome into the graveyard, and
 * stops on convergence, an empty batch, the iteration cap, the time limit or cancellation.
 */
#include "tessaron/design/adaptive.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::adaptive {
namespace {

// Starting value of the nearest-failure search, and the sort key that puts NaN spreads first.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returning the input columns with no rows lets callers append or inspect columns even when
// nothing was sampled.
DataTable empty_with(const std::vector<std::string>& columns) { return DataTable(columns); }

// The usable failure coordinates: input columns coerced leniently, rows with
// a missing or non-numeric input cell skipped (they locate no failure).
Eigen::MatrixXd graveyard_points(const DataTable& graveyard, const std::vector<std::string>& input_cols) {
  // An empty graveyard gives a 0 x d matrix without checking its columns, so a graveyard with no
  // columns at all is accepted.
  if (graveyard.n_rows() == 0) return Eigen::MatrixXd(0, static_cast<Eigen::Index>(input_cols.size()));
  std::vector<std::string> absent;
  for (const auto& name : input_cols) {
    if (!graveyard.has_column(name)) absent.push_back(name);
  }
  if (!absent.empty()) {
    // Every absent column is named in one message, not just the first.
    throw InvalidArgument(fmt::format("The failed points are missing input columns: {}", repr(absent)));
  }
  // Lenient coercion turns a text input that is not a number into a missing cell, which becomes
  // NaN in the matrix; for example a row with "abc" as x is dropped by the scan below.
  const Eigen::MatrixXd m = graveyard.select(input_cols).to_numeric().to_matrix(input_cols);
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    // Only rows whose every coordinate is a number locate a failure.
    if (!m.row(i).array().isNaN().any()) rows.push_back(i);
  }
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), m.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = m.row(rows[i]);
  return out;
}

// Which candidate rows lie farther than `threshold` from every failure, in
// coordinates normalised by the joint range of candidates and failures.
std::vector<bool> far_from_failures(const Eigen::MatrixXd& cand, const Eigen::MatrixXd& fails, double threshold) {
  // Every candidate is kept by default, and this vector is returned unchanged when there are no
  // failures or no candidates.
  std::vector<bool> keep(static_cast<std::size_t>(cand.rows()), true);
  if (fails.rows() == 0 || cand.rows() == 0) return keep;
  const Eigen::Index d = cand.cols();
  // The joint range covers both sets: candidates on x in [0, 10] and failures on [-2, 4] give lo
  // -2 and range 12, so a threshold of 0.1 means 1.2 units of x.
  Eigen::RowVectorXd lo = cand.colwise().minCoeff().cwiseMin(fails.colwise().minCoeff());
  Eigen::RowVectorXd hi = cand.colwise().maxCoeff().cwiseMax(fails.colwise().maxCoeff());
  Eigen::RowVectorXd range = hi - lo;
  for (Eigen::Index j = 0; j < d; ++j) {
    // A constant column would divide by zero; with range 1 every point gets the same normalised
    // coordinate there, so that axis adds nothing to distances.
    if (range(j) == 0.0) range(j) = 1.0;
  }
  // Failures normalised once, stored column-major per failure for the scan.
  const Eigen::MatrixXd F = ((fails.rowwise() - lo).array().rowwise() / range.array()).matrix().transpose();
  const Eigen::MatrixXd C = ((cand.rowwise() - lo).array().rowwise() / range.array()).matrix();

  std::vector<char> flags(keep.size(), 1);
  // Each thread writes only the flags of its own rows. The flags are chars because
  // std::vector<bool> packs bits, and concurrent writes to neighbouring entries would race.
  tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, C.rows(), 64), [&](const tbb::blocked_range<Eigen::Index>& r) {
    Eigen::VectorXd c(d);
    for (Eigen::Index i = r.begin(); i != r.end(); ++i) {
      c = C.row(i).transpose();
      double best = kInf;
      bool near = false;
      for (Eigen::Index g = 0; g < F.cols(); ++g) {
        // Squared distance, so sqrt is taken only when a new nearest failure turns up.
        const double d2 = (F.col(g) - c).squaredNorm();
        // Checking only new minima misses no near failure: any failure within the threshold is
        // either a new minimum or comes after an earlier minimum that was already within it and
        // ended the scan.
        if (d2 < best) {
          best = d2;
          // The verdict compares the distance itself, not its square, so a
          // candidate exactly at the threshold is decided as documented.
          if (std::sqrt(d2) <= threshold) {
            near = true;
            break;
          }
        }
      }
      // NaN coordinates compare false everywhere: such a candidate is dropped.
      flags[static_cast<std::size_t>(i)] = (!near && std::sqrt(best) > threshold) ? 1 : 0;
    }
  });
  // The flags go back into the vector<bool> that filter takes, after the parallel loop has
  // finished.
  for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = flags[i] != 0;
  return keep;
}

// `keep` needs one entry per row of `m`; the kept rows stay in their order.
Eigen::MatrixXd keep_rows(const Eigen::MatrixXd& m, const std::vector<bool>& keep) {
  const auto count = static_cast<Eigen::Index>(std::count(keep.begin(), keep.end(), true));
  Eigen::MatrixXd out(count, m.cols());
  Eigen::Index k = 0;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    if (keep[static_cast<std::size_t>(i)]) out.row(k++) = m.row(i);
  }
  return out;
}

// Scales unit-cube points column by column to [lo_j, hi_j).
Eigen::MatrixXd scale_unit(const Eigen::MatrixXd& unit, const Eigen::RowVectorXd& lo, const Eigen::RowVectorXd& hi) {
  // A unit value 0.5 with lo 2 and hi 6 maps to 2 + 0.5 * 4 = 4.
  return ((unit.array().rowwise() * (hi - lo).array()).rowwise() + lo.array()).matrix();
}

// Samples up to n points inside the widest gap of `target_col`, all inputs in the `all_inputs`
// order, avoiding failures when `fails` has rows.
DataTable fill_gaps_impl(const DataTable& df, const std::string& target_col, const std::vector<std::string>& all_inputs,
                         std::int64_t n, const Eigen::MatrixXd& fails, double threshold) {
  // Returns before the target is checked, so n <= 0 never throws.
  if (n <= 0) return empty_with(all_inputs);
  const auto target = std::find(all_inputs.begin(), all_inputs.end(), target_col);
  if (target == all_inputs.end()) {
    throw InvalidArgument(fmt::format("Gap target {} is not among the inputs {}", repr(target_col), repr(all_inputs)));
  }
  const auto t = static_cast<Eigen::Index>(target - all_inputs.begin());
  // Throws WrongType when the target column holds a text or truth value.
  std::vector<double> values = df.numbers(target_col);
  // A gap needs two values; an empty or single-row table cannot have one.
  if (values.size() < 2) {
    throw InvalidArgument(fmt::format("Cannot fill gaps in {}: it needs at least two values", repr(target_col)));
  }
  std::sort(values.begin(), values.end());
  // Values 0, 1, 5, 6 give gaps 1, 4, 1, so `at` ends at 2 and the gap is [1, 5]; the strict >
  // keeps the first of equal gaps.
  std::size_t at = 1;
  for (std::size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] > values[at] - values[at - 1]) at = i;  // first of equal gaps wins
  }
  // The other inputs range over their observed minimum and maximum, while the target is confined
  // to the gap.
  const Eigen::MatrixXd X = df.to_matrix(all_inputs);
  Eigen::RowVectorXd lo = X.colwise().minCoeff();
  Eigen::RowVectorXd hi = X.colwise().maxCoeff();
  lo(t) = values[at - 1];
  hi(t) = values[at];

  const auto want = static_cast<std::size_t>(n);
  // The pool is at least 100 and ten times the request: n = 3 draws 100 candidates, n = 50 draws
  // 500.
  const std::size_t pool = std::max<std::size_t>(10 * want, 100);
  sampling::LatinHypercube sampler(all_inputs.size());
  Eigen::MatrixXd candidates = scale_unit(sampler.random(pool), lo, hi);
  // With failures to avoid, fresh pools are drawn until enough survivors gather or kMaxGapDraws
  // pools are spent; without failures the first pool is used as it stands.
  if (fails.rows() > 0) {
    std::vector<Eigen::MatrixXd> passes;
    std::size_t survivors = 0;
    for (int draw = 0; draw < kMaxGapDraws; ++draw) {
      if (draw > 0) candidates = scale_unit(sampler.random(pool), lo, hi);
      passes.push_back(keep_rows(candidates, far_from_failures(candidates, fails, threshold)));
      survivors += static_cast<std::size_t>(passes.back().rows());
      if (survivors >= want) break;
    }
    // The matrix is rebuilt from the stacked survivor passes; with no survivors it has zero rows
    // and the result is an empty table with the input columns.
    candidates.resize(static_cast<Eigen::Index>(survivors), X.cols());
    Eigen::Index row = 0;
    for (const auto& p : passes) {
      candidates.middleRows(row, p.rows()) = p;
      row += p.rows();
    }
  }
  // The result can hold fewer than n rows when too few candidates survived.
  const auto take = std::min<Eigen::Index>(candidates.rows(), static_cast<Eigen::Index>(want));
  return DataTable::from_matrix(candidates.topRows(take), all_inputs);
}

// Mean over 5 consecutive, unshuffled blocks of the held-out mean squared
// error; NaN when the rows cannot be cut into 5 blocks.
double blocked_cv_mse(const Eigen::MatrixXd& T, const Eigen::VectorXd& y) {
  // Five folds of consecutive rows; for n = 12 the fold sizes are 3, 3, 2, 2, 2.
  constexpr Eigen::Index kFolds = 5;
  const Eigen::Index n = T.rows();
  // Fewer rows than folds would leave a fold empty, so the score is NaN and the caller skips that
  // degree.
  if (n < kFolds) return std::numeric_limits<double>::quiet_NaN();
  double total = 0.0;
  Eigen::Index start = 0;
  for (Eigen::Index f = 0; f < kFolds; ++f) {
    // The first n % 5 folds get one extra row, so the sizes add up to n.
    const Eigen::Index size = n / kFolds + (f < n % kFolds ? 1 : 0);
    Eigen::MatrixXd Tt(n - size, T.cols());
    Eigen::VectorXd yt(n - size);
    // The training set is the rows before the held-out block followed by the rows after it.
    Tt.topRows(start) = T.topRows(start);
    Tt.bottomRows(n - start - size) = T.bottomRows(n - start - size);
    yt.head(start) = y.head(start);
    yt.tail(n - start - size) = y.tail(n - start - size);
    double intercept = 0.0;
    // The fit returns the slopes and writes the intercept through its last argument.
    const Eigen::VectorXd beta = pod::least_squares_with_intercept(Tt, yt, intercept);
    const Eigen::VectorXd pred = (T.middleRows(start, size) * beta).array() + intercept;
    // Each fold's error is averaged over its own size before the five fold errors are averaged.
    total += (pred - y.segment(start, size)).squaredNorm() / static_cast<double>(size);
    start += size;
  }
  return total / static_cast<double>(kFolds);
}

// Returns up to n candidates from the observed input box where a bootstrap committee of polynomial
// fits disagrees most.
DataTable sample_uncertainty_impl(const DataTable& df, const std::vector<std::string>& input_cols,
                                  const std::string& outcome_col, std::int64_t n, const Eigen::MatrixXd& fails,
                                  double threshold) {
  if (n <= 0) return empty_with(input_cols);
  const Eigen::MatrixXd X = df.to_matrix(input_cols);
  // The outcome as a vector; missing outcome cells become NaN.
  const Eigen::VectorXd y = df.to_matrix({outcome_col}).col(0);
  // No rows means no box to sample and no model to fit.
  if (X.rows() == 0) return empty_with(input_cols);

  sampling::LatinHypercube sampler(input_cols.size());
  // kUncertaintyCandidates points spread by Latin hypercube over each input's observed range.
  Eigen::MatrixXd candidates = scale_unit(sampler.random(kUncertaintyCandidates), X.colwise().minCoeff(),
                                          X.colwise().maxCoeff());
  if (fails.rows() > 0) {
    // Unlike gap filling, candidates are filtered once with no redraw, and an empty survivor set
    // ends the call.
    candidates = keep_rows(candidates, far_from_failures(candidates, fails, threshold));
    if (candidates.rows() == 0) return empty_with(input_cols);
  }

  // Degree by blocked 5-fold cross-validation; a strictly lower score is
  // needed to move up, and a degree whose score cannot be formed is skipped.
  // Terms of the unit-free scaled inputs: the degree and the committee's
  // spread must not depend on the units of an input.
  const pod::InputScaling scaling = pod::input_scaling(X);
  // The scaling is derived from the data rows and also applied to the candidates, so their terms
  // match the fitted model's.
  const Eigen::MatrixXd Z = scaling.apply(X);
  int best_degree = 1;
  double best_score = std::numeric_limits<double>::infinity();
  // Ties keep the lower degree; when no degree can be scored, degree 1 is used.
  for (int degree = 1; degree <= 3; ++degree) {
    double score = std::numeric_limits<double>::quiet_NaN();
    try {
      // Any library Error raised while expanding terms or fitting skips that degree rather than
      // ending the sampling.
      score = blocked_cv_mse(pod::expand_terms(Z, degree), y);
    } catch (const Error&) {
      continue;
    }
    if (std::isnan(score)) continue;
    if (score < best_score) {
      best_score = score;
      best_degree = degree;
    }
  }

  const Eigen::MatrixXd T = pod::expand_terms(Z, best_degree);
  const Eigen::MatrixXd cand_terms = pod::expand_terms(scaling.apply(candidates), best_degree);
  const Eigen::Index rows = X.rows();
  Eigen::MatrixXd predictions(candidates.rows(), kCommitteeSize);
  // Each member seeds its own generator with its index, so the committee is the same on every run
  // whatever the thread order, and each member writes only its own column.
  tbb::parallel_for(0, kCommitteeSize, [&](int member) {
    Rng rng(static_cast<std::uint64_t>(member));
    Eigen::MatrixXd Tb(rows, T.cols());
    Eigen::VectorXd yb(rows);
    for (Eigen::Index i = 0; i < rows; ++i) {
      // A row position drawn with replacement, so a bootstrap sample repeats some rows and omits
      // others.
      const auto src = static_cast<Eigen::Index>(uniform_index(rng, static_cast<std::uint64_t>(rows)));
      Tb.row(i) = T.row(src);
      yb(i) = y(src);
    }
    double intercept = 0.0;
    const Eigen::VectorXd beta = pod::least_squares_with_intercept(Tb, yb, intercept);
    predictions.col(member) = (cand_terms * beta).array() + intercept;
  });

  // Population standard deviation (divisor 10) of each candidate's predictions.
  const Eigen::VectorXd mean = predictions.rowwise().mean();
  // Spread across members for each candidate; a larger spread marks a candidate the fits disagree
  // on.
  const Eigen::VectorXd spread =
      ((predictions.colwise() - mean).array().square().rowwise().sum() / static_cast<double>(kCommitteeSize)).sqrt();

  std::vector<Eigen::Index> order(static_cast<std::size_t>(candidates.rows()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  // A spread that is not a number ranks as least informative.
  auto key = [&](Eigen::Index i) { return std::isnan(spread(i)) ? -kInf : spread(i); };
  // An ascending stable sort: the last `take` entries are the largest spreads, and NaN spreads
  // sort first so they are chosen last.
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return key(a) < key(b); });
  const std::size_t take = std::min(order.size(), static_cast<std::size_t>(n));
  std::vector<std::size_t> chosen;
  // Spreads 0.2, NaN, 0.5, 0.1 with n = 2 give order 1, 3, 0, 2 and choose rows 0 then 2, so the
  // output runs from lower to higher spread.
  for (std::size_t i = order.size() - take; i < order.size(); ++i) chosen.push_back(static_cast<std::size_t>(order[i]));
  return DataTable::from_matrix(candidates, input_cols).rows_by_positions(chosen);
}

}  // namespace

// Returns the candidate rows lying farther than the threshold from every usable failure, labels
// kept; the input table is returned as it is when there is nothing to compare with.
DataTable _filter_by_graveyard(const DataTable& candidates, const DataTable& graveyard,
                               const std::vector<std::string>& input_cols, const FilterOptions& options) {
  if (graveyard.n_rows() == 0 || candidates.n_rows() == 0) return candidates;
  const Eigen::MatrixXd fails = graveyard_points(graveyard, input_cols);
  if (fails.rows() == 0) return candidates;
  // Candidate inputs are coerced leniently too, so a candidate whose input does not read as a
  // number gets NaN and is dropped.
  const Eigen::MatrixXd cand = candidates.select(input_cols).to_numeric().to_matrix(input_cols);
  return candidates.filter(far_from_failures(cand, fails, options.threshold));
}

DataTable _fill_gaps(const DataTable& df, const std::string& target_col, const std::vector<std::string>& all_inputs,
                     std::int64_t n, const GraveyardOptions& options) {
  // Short-circuits before the graveyard's columns are checked.
  if (n <= 0) return empty_with(all_inputs);
  return fill_gaps_impl(df, target_col, all_inputs, n, graveyard_points(options.graveyard, all_inputs),
                        options.threshold);
}

DataTable _sample_uncertainty(const DataTable& df, const std::vector<std::string>& input_cols,
                              const std::string& outcome_col, std::int64_t n, const GraveyardOptions& options) {
  // As with gap filling, n <= 0 returns before the graveyard is read.
  if (n <= 0) return empty_with(input_cols);
  return sample_uncertainty_impl(df, input_cols, outcome_col, n, graveyard_points(options.graveyard, input_cols),
                                 options.threshold);
}

DataTable generate_targeted_samples(const DataTable& df, const std::vector<std::string>& input_cols,
                                    const std::string& outcome_col, const TargetedSamplesOptions& options) {
  // Bad thresholds throw before any data work or printing.
  options.thresholds.validate();
  // Validate once and hand the clean rows both to the diagnostics and to the
  // strategies, which need numbers; the printed note is the diagnostics' own.
  auto validated = diagnostics::validate_simulation(df, input_cols, outcome_col);
  // The note is printed only when validation removed rows.
  if (validated.removed.n_rows() > 0) {
    console::print(fmt::format("Note: {} invalid rows were dropped automatically.", validated.removed.n_rows()));
  }
  const DataTable& clean = validated.clean;
  // New samples are points of the input space; without an input there is
  // no space to place them in (and the outcome is never an input).
  if (input_cols.empty()) {
    throw InvalidArgument("Targeted samples need at least one input column; the data have none.");
  }
  // Validation is skipped because `clean` has just been validated.
  const DataTable report = diagnostics::sample_sufficiency(
      clean, input_cols, outcome_col, {.skip_validation = true, .thresholds = options.thresholds});

  const auto& pass = report.column("Pass");
  // A Pass cell counts as passed only when it is the truth value true.
  const bool all_pass = std::all_of(pass.begin(), pass.end(), [](const Cell& c) { return c.is_bool() && c.as_bool(); });
  // An empty report is treated as all checks passed; the empty table has no columns.
  if (report.n_rows() == 0 || all_pass) {
    console::print("All diagnostic checks passed. No new samples needed.");
    return DataTable();
  }
  console::print("Diagnostics flagged issues. Initiating Active Learning...");
  if (options.failed_data.n_rows() > 0) {
    console::print(fmt::format(" -> Active Graveyard Tracker: Protecting against {} known bad regions.",
                               options.failed_data.n_rows()));
  }
  // Failure coordinates are built once and shared by every strategy below.
  const Eigen::MatrixXd fails = graveyard_points(options.failed_data, input_cols);

  std::vector<DataTable> batches;
  std::vector<std::string> handled_inputs;
  bool uncertainty_done = false;
  // Each failed coverage test adds one gap batch per input, even when several rows name it;
  // model-fit and bootstrap failures share a single uncertainty batch, and other tests add
  // nothing.
  for (std::size_t r = 0; r < report.n_rows(); ++r) {
    if (report.at(r, "Pass").as_bool()) continue;
    const std::string& test = report.at(r, "Test").as_text();
    if (test == diagnostics::kTestCoverage) {
      const std::string& var = report.at(r, "Variable").as_text();
      if (std::find(handled_inputs.begin(), handled_inputs.end(), var) != handled_inputs.end()) continue;
      handled_inputs.push_back(var);
      console::print(fmt::format(" -> Strategy: Exploration (Filling gaps in {})", var));
      DataTable batch = fill_gaps_impl(clean, var, input_cols, options.n_new_per_fix, fails, options.distance_threshold);
      // Every row of the batch carries its reason text.
      batch.set_column(kReasonColumn, Cell(fmt::format("Gap in {}", var)));
      batches.push_back(std::move(batch));
    } else if (test == diagnostics::kTestModelFit || test == diagnostics::kTestBootstrap) {
      if (uncertainty_done) continue;
      uncertainty_done = true;
      console::print(" -> Strategy: Exploitation (Targeting high uncertainty regions)");
      DataTable batch = sample_uncertainty_impl(clean, input_cols, outcome_col, options.n_new_per_fix, fails,
                                                options.distance_threshold);
      batch.set_column(kReasonColumn, Cell(kReasonUncertainty));
      batches.push_back(std::move(batch));
    }
  }
  // Only failing tests of other kinds leave no batch, and nothing is sampled.
  if (batches.empty()) return DataTable();
  DataTable result;
  // Appending to a table without columns starts from the first batch's columns; later batches add
  // any column the result still lacks.
  for (const auto& b : batches) result = result.append(b);
  return result.reset_labels();
}

// --- the adaptive search ---------------------------------------------------------

void _validate_executor_output(const DataTable& results, const DataTable& expected_samples,
                               const std::vector<std::string>& input_cols, const std::string& outcome_col) {
  // An empty answer is accepted here; the search treats it as a failed batch.
  if (results.n_rows() == 0) return;  // a failed batch, not a malformed one
  if (!results.has_column(outcome_col)) {
    throw InvalidArgument(fmt::format(
        "Executor Output Error: The solver failed to return the outcome column '{}'. Returned columns were: {}",
        outcome_col, repr(results.columns())));
  }
  std::vector<std::string> missing;
  for (const auto& name : input_cols) {
    if (!results.has_column(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw InvalidArgument(fmt::format(
        "Executor Output Error: The solver dropped required input columns: {}. The Executor must return both inputs "
        "and outcomes.",
        repr(missing)));
  }
  // The row count is checked only after both column checks have passed.
  if (results.n_rows() != expected_samples.n_rows()) {
    throw InvalidArgument(
        fmt::format("Executor Output Error: Row mismatch! We sent {} samples, but the solver returned {} rows.",
                    expected_samples.n_rows(), results.n_rows()));
  }
}

namespace {

const std::string kRule(40, '=');
const std::string kSummaryRule(40, '-');

// The rows of an executor's answer whose outcome is present, renumbered, and
// the input coordinates of the others.
struct BatchOutcome {
  DataTable successes;
  DataTable failed_inputs;
};

// The successes are renumbered 0..n-1; the failures keep only the input columns.
BatchOutcome split_by_outcome(const DataTable& results, const std::vector<std::string>& input_cols,
                              const std::string& outcome_col) {
  const auto& outcome = results.column(outcome_col);
  std::vector<bool> present(outcome.size()), absent(outcome.size());
  for (std::size_t i = 0; i < outcome.size(); ++i) {
    present[i] = !outcome[i].is_missing();
    absent[i] = !present[i];
  }
  return {results.filter(present).reset_labels(), results.filter(absent).select(input_cols)};
}

DataTable design_for(std::int64_t n, const Ranges& ranges) {
  // Each kind of range held by the variant goes to its own generate_lhs overload.
  return std::visit([n](const auto& r) { return sampling::generate_lhs(n, r); }, ranges);
}

// Exactly one of `given` and `command` is set by the public wrappers; the command form owns its
// executor for the whole search.
DataTable search(executors::Executor* given, const std::string* command, const std::vector<std::string>& input_cols,
                 const std::string& outcome_col, const Ranges& ranges, const AdaptiveSearchOptions& o) {
  console::print("");
  console::print(kRule);
  console::print("      STARTING ADAPTIVE OPTIMIZATION");
  console::print(kRule);

  // The injected clock, if any, replaces the steady clock; both give seconds as a double and drive
  // the time limit and the reported total.
  const auto clock = o.clock ? o.clock : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double start = clock();
  // Hours become seconds: 0.5 gives 1800.
  const std::optional<double> limit_seconds =
      o.max_hours ? std::optional<double>(*o.max_hours * 3600.0) : std::nullopt;

  std::unique_ptr<executors::CLIExecutor> legacy;
  executors::Executor* executor = given;
  if (command != nullptr) {
    console::print("   -> Legacy command string detected. Wrapping in CLIExecutor.");
    legacy = std::make_unique<executors::CLIExecutor>(*command);
    // The cancel flag reaches the command executor, so a running command can be stopped from
    // outside.
    legacy->set_cancel_flag(o.cancel);
    executor = legacy.get();
  }

  // Existing data start the search instead of an initial design; copying shares its cells until
  // one side writes.
  DataTable current = o.existing_data.empty() ? DataTable() : o.existing_data.copy();
  // The graveyard starts with the input columns so every append keeps them in order.
  DataTable graveyard(input_cols);
  std::size_t attempted = 0;
  const auto interrupted = [&] { return o.cancel != nullptr && o.cancel->load(); };
  const auto announce_interrupt = [] {
    console::print("");
    console::print("[!] INTERRUPTED. Stopping gracefully.");
  };

  // Runs one batch and files its rows: successes into the current data,
  // failures into the graveyard. False when the batch was interrupted.
  const auto run_batch = [&](const DataTable& batch) {
    const DataTable results = executor->run(batch);
    _validate_executor_output(results, batch, input_cols, outcome_col);
    // An empty answer sends the whole batch's inputs to the graveyard unless the search was
    // cancelled meanwhile.
    if (results.n_rows() == 0) {
      // A batch stopped from outside did not fail: its points stay eligible.
      if (interrupted()) return false;
      graveyard = graveyard.append(batch.select(input_cols));
      return true;
    }
    auto [successes, failures] = split_by_outcome(results, input_cols, outcome_col);
    // The first successes replace an empty table directly; later ones are appended and renumbered.
    current = current.empty() ? std::move(successes) : current.append(successes);
    if (failures.n_rows() > 0) graveyard = graveyard.append(failures);
    // Rows are filed before the cancel check, so a batch cancelled after returning still keeps its
    // results.
    return !interrupted();
  };

  bool stopped = false;
  // The initial design runs only when no existing data were given.
  if (current.empty()) {
    console::print(fmt::format("--- Iteration 0: Generating Initial Design ({} points) ---", o.n_start));
    const DataTable design = design_for(o.n_start, ranges);
    attempted += design.n_rows();
    if (!run_batch(design)) {
      announce_interrupt();
      stopped = true;
    }
  } else {
    console::print(fmt::format("--- Iteration 0: Resuming with {} existing points ---", current.n_rows()));
  }

  // Up to max_iter refinement rounds follow the initial design; a cancelled initial batch skips
  // them all.
  for (std::int64_t i = 1; !stopped && i <= o.max_iter; ++i) {
    if (interrupted()) {
      announce_interrupt();
      break;
    }
    // The limit is checked only between rounds, so a running batch can overrun it.
    if (limit_seconds && clock() - start > *limit_seconds) {
      console::print("");
      console::print(fmt::format("[!] TIME LIMIT REACHED ({} hrs). Stopping gracefully.", repr(*o.max_hours)));
      break;
    }
    console::print("");
    console::print(fmt::format("--- Iteration {}: Diagnostics Check ---", i));
    // Rows added by the last batch are validated again; rows validation removes leave the current
    // data and do not enter the graveyard.
    current = diagnostics::validate_simulation(current, input_cols, outcome_col).clean;
    const DataTable report = diagnostics::sample_sufficiency(current, input_cols, outcome_col,
                                                             {.skip_validation = true, .thresholds = o.thresholds});
    const auto& pass = report.column("Pass");
    // An empty report counts as convergence, since all_of holds for no cells.
    if (std::all_of(pass.begin(), pass.end(), [](const Cell& c) { return c.is_bool() && c.as_bool(); })) {
      console::print("");
      console::print(">>> CONVERGENCE REACHED! <<<");
      break;
    }
    console::print(">> Model invalid. Refining design...");
    // The graveyard built so far keeps new samples away from failed points, at the default
    // distance.
    const DataTable batch = generate_targeted_samples(current, input_cols, outcome_col,
                                                      {.n_new_per_fix = o.n_step,
                                                       .failed_data = graveyard,
                                                       .distance_threshold = kDefaultDistanceThreshold,
                                                       .thresholds = o.thresholds});
    if (batch.n_rows() == 0) {
      console::print("");
      console::print(">> Refinement algorithm converged (no new valid samples needed).");
      break;
    }
    console::print(fmt::format("--- Running Batch {} ({} points) ---", i, batch.n_rows()));
    // Attempted counts every row sent, successful or not.
    attempted += batch.n_rows();
    if (!run_batch(batch)) {
      announce_interrupt();
      break;
    }
  }

  // Elapsed minutes are measured with the same clock as the time limit.
  const double minutes = (clock() - start) / 60.0;
  console::print("");
  console::print(kSummaryRule);
  console::print(">>> SEARCH COMPLETE <<<");
  console::print(fmt::format("{:<17}{:.2f} minutes", "Total Time:", minutes));
  console::print(fmt::format("{:<17}{}", "Successful Runs:", current.n_rows()));
  console::print(fmt::format("{:<17}{} (in graveyard)", "Failed Runs:", graveyard.n_rows()));
  console::print(fmt::format("{:<17}{}", "Total Attempted:", attempted));
  console::print(kSummaryRule);
  console::print("");
  return current;
}

}  // namespace

DataTable run_adaptive_search(executors::Executor& executor, const std::vector<std::string>& input_cols,
                              const std::string& outcome_col, const Ranges& ranges,
                              const AdaptiveSearchOptions& options) {
  // The executor is borrowed; the search neither owns nor replaces it.
  return search(&executor, nullptr, input_cols, outcome_col, ranges, options);
}

DataTable run_adaptive_search(const std::string& command, const std::vector<std::string>& input_cols,
                              const std::string& outcome_col, const Ranges& ranges,
                              const AdaptiveSearchOptions& options) {
  // The command is wrapped in an executor that the search creates and owns.
  return search(nullptr, &command, input_cols, outcome_col, ranges, options);
}

}  // namespace tessaron::adaptive
