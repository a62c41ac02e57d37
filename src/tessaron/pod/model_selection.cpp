/*
 * Scores each polynomial degree from 1 to max_degree and, for at most kKrigingMaxRows rows, one
 * Kriging model by k-fold cross-validation, fits every candidate on all rows, and picks the lowest
 * average mean-squared error. The inputs are checked first, then split once with a fixed seed, so
 * every candidate sees the same folds. Polynomial fold fits and full fits run as one parallel
 * batch over (degree, fold) tasks that share a single term expansion; Kriging searches its kernel
 * on all rows first, and that search's modes seed the fold searches. An optional progress
 * callback, serialised by a mutex, fires once per finished candidate.
 */
#include "tessaron/pod/model_selection.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>

#include <cmath>
#include <limits>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::pod {
namespace {

using Positions = std::vector<std::size_t>;

Eigen::MatrixXd take_rows(const Eigen::MatrixXd& M, const Positions& rows) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), M.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = M.row(static_cast<Eigen::Index>(rows[i]));
  return out;
}

Eigen::VectorXd take(const Eigen::VectorXd& v, const Positions& rows) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) out(static_cast<Eigen::Index>(i)) = v(static_cast<Eigen::Index>(rows[i]));
  return out;
}

double mean_squared_error(const Eigen::VectorXd& predicted, const Eigen::VectorXd& observed) {
  // Mean over the fold's rows of the squared residuals.
  return (predicted - observed).squaredNorm() / static_cast<double>(observed.size());
}

// Plain average of the fold errors: every fold counts equally.
double average(const std::vector<double>& fold_errors) {
  double s = 0.0;
  for (double e : fold_errors) s += e;
  return s / static_cast<double>(fold_errors.size());
}

void check_inputs(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const MeanModelOptions& options) {
  if (X.rows() != y.size()) {
    throw InvalidArgument(fmt::format("X has {} rows but y has {} values", X.rows(), y.size()));
  }
  if (X.cols() == 0) throw InvalidArgument("X has no input columns");
  if (options.max_degree < 1) {
    throw InvalidArgument(fmt::format("max_degree must be at least 1, got {}", options.max_degree));
  }
  if (options.n_folds < 2 || options.n_folds > y.size()) {
    throw InvalidArgument(
        fmt::format("Cannot split {} rows into {} folds: need 2 <= folds <= rows", y.size(), options.n_folds));
  }
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (!X.row(i).allFinite() || !std::isfinite(y(i))) {
      throw InvalidArgument(fmt::format("Row {} holds a missing or infinite value; mean models need finite data", i));
    }
  }
  // The overflow check runs last, so it only ever sees finite values.
  check_polynomial_range(X, options.max_degree);
}

}  // namespace

void check_polynomial_range(const Eigen::MatrixXd& X, int max_degree, const std::vector<std::string>& names) {
  // Returning on no rows keeps maxCoeff off an empty column.
  if (max_degree < 1 || X.rows() == 0) return;
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    Eigen::Index at = 0;
    const double largest = X.col(j).cwiseAbs().maxCoeff(&at);
    // Throws only for a finite largest magnitude whose max_degree-th power overflows: 1e100 with
    // degree 4 gives 1e400, which is infinite, so it throws.
    if (!std::isfinite(largest) || std::isfinite(std::pow(largest, max_degree))) continue;
    // Columns beyond the given names are reported by their index.
    const std::string name =
        static_cast<std::size_t>(j) < names.size() ? names[static_cast<std::size_t>(j)] : fmt::format("{}", j);
    throw InvalidArgument(fmt::format(
        "Column '{}' holds the value {}, whose polynomial terms up to degree {} overflow; rescale the column.", name,
        repr(X(at, j)), max_degree));
  }
}

ModelKey select_cv_winner(const OrderedMap<ModelKey, double>& cv_scores) {
  if (cv_scores.empty()) throw InvalidArgument("No cross-validation scores to choose a winner from");
  // Starting from the first entry, a NaN there is replaced by the first finite score; if every
  // score is NaN the first key wins.
  auto best = cv_scores.begin();
  for (auto it = cv_scores.begin(); it != cv_scores.end(); ++it) {
    // Strictly smaller replaces: ties keep the earlier key; NaN never wins.
    if (std::isnan(best->second) ? !std::isnan(it->second) : it->second < best->second) best = it;
  }
  return best->first;
}

MeanModelCandidates fit_all_robust_mean_models(const Eigen::VectorXd& x, const Eigen::VectorXd& y,
                                               const MeanModelOptions& options) {
  return fit_all_robust_mean_models(Eigen::MatrixXd(x), y, options);
}

MeanModelCandidates fit_all_robust_mean_models(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                               const MeanModelOptions& options) {
  check_inputs(X, y, options);
  const Eigen::Index n = y.size();
  const auto n_folds = static_cast<std::size_t>(options.n_folds);
  // The fixed seed makes the folds, and so the scores, repeatable from run to run.
  const auto folds = kfold_split(static_cast<std::size_t>(n), n_folds, kDefaultSeed);
  std::vector<Positions> train(n_folds);
  for (std::size_t f = 0; f < n_folds; ++f) train[f] = training_positions(folds, f);

  MeanModelCandidates out;

  // Polynomials. Terms are ordered by total degree, so the degree-d design
  // is the first C(p+d, d) columns of the max-degree design: expand once.
  const int max_degree = options.max_degree;
  const int p = static_cast<int>(X.cols());
  // One scaling for every fold and the full fits, so that every candidate
  // sees the same unit-free inputs.
  const InputScaling scaling = input_scaling(X);
  // One expansion at max_degree serves every degree, because a lower degree takes only the leading
  // n_terms(p, d) columns.
  const Eigen::MatrixXd terms = expand_terms(scaling.apply(X), max_degree);
  std::vector<Eigen::MatrixXd> train_terms(n_folds), test_terms(n_folds);
  std::vector<Eigen::VectorXd> train_y(n_folds), test_y(n_folds);
  for (std::size_t f = 0; f < n_folds; ++f) {
    train_terms[f] = take_rows(terms, train[f]);
    test_terms[f] = take_rows(terms, folds[f]);
    train_y[f] = take(y, train[f]);
    test_y[f] = take(y, folds[f]);
  }
  const auto n_degrees = static_cast<std::size_t>(max_degree);
  // Kriging counts as a candidate only when it will run, so the progress total matches the number
  // of candidate_done calls.
  const std::size_t n_candidates = n_degrees + (n <= kKrigingMaxRows ? 1 : 0);
  // A degree is scored when its folds and its full fit are done.
  std::vector<std::atomic<std::size_t>> tasks_done(n_degrees);
  std::mutex progress_mutex;
  std::size_t scored = 0;
  auto candidate_done = [&] {
    if (!options.progress) return;
    std::lock_guard lock(progress_mutex);
    options.progress(++scored, n_candidates);
  };
  // Task (d, f) for f < n_folds scores a fold; f == n_folds is the full fit.
  std::vector<std::vector<double>> fold_errors(n_degrees, std::vector<double>(n_folds));
  std::vector<PolynomialFit> full_fits(n_degrees);
  // With 5 folds, task 13 is degree 3 (13 / 6 = 2, plus one), fold 1; task 17 is degree 3's full
  // fit (17 % 6 = 5).
  tbb::parallel_for(std::size_t{0}, n_degrees * (n_folds + 1), [&](std::size_t task) {
    const std::size_t di = task / (n_folds + 1);
    const std::size_t f = task % (n_folds + 1);
    const int degree = static_cast<int>(di) + 1;
    const auto m = static_cast<Eigen::Index>(n_terms(p, degree));
    if (f == n_folds) {
      // The full fit passes raw X with the shared scaling, whereas fold tasks reuse the
      // pre-expanded terms.
      full_fits[di] = fit_polynomial(X, y, degree, &scaling);
    } else {
      double intercept = 0.0;
      Eigen::VectorXd beta = least_squares_with_intercept(train_terms[f].leftCols(m), train_y[f], intercept);
      // Zeroing beta(0) drops the first term column from the prediction, leaving the constant to
      // the separately returned intercept.
      beta(0) = 0.0;
      const Eigen::VectorXd predicted = (test_terms[f].leftCols(m) * beta).array() + intercept;
      fold_errors[di][f] = mean_squared_error(predicted, test_y[f]);
    }
    if (++tasks_done[di] == n_folds + 1) candidate_done();
  });
  // Filled serially after the batch, so the models and scores are inserted in ascending degree.
  for (std::size_t di = 0; di < n_degrees; ++di) {
    const int degree = static_cast<int>(di) + 1;
    MeanModel model(std::move(full_fits[di]));
    model.model_type_ = kPolynomial;
    model.model_params_ = ModelParams{degree};
    out.fitted_models.insert_or_assign(ModelKey::polynomial(degree), std::move(model));
    out.cv_scores.insert_or_assign(ModelKey::polynomial(degree), average(fold_errors[di]));
  }

  // Kriging: the search on all rows first, then every fold search in one
  // parallel batch.
  if (n <= kKrigingMaxRows) {
    // The fit on all rows scans the length scales; each fold searches locally
    // around the local maxima found there (a fold holds most of the same rows).
    const KrigingSearchResult full = search_kriging_kernels({{X, y}}).front();
    std::vector<KrigingSearch> searches;
    searches.reserve(n_folds);
    for (std::size_t f = 0; f < n_folds; ++f) {
      // Each fold searches its own training rows, starting around the full search's mode length
      // scales.
      searches.push_back({take_rows(X, train[f]), train_y[f], full.mode_lengths});
    }
    const auto kernels = search_kriging_kernels(searches);
    out.kriging_evaluations = full.n_evaluations;
    // The reported count adds the full search's evaluations to every fold search's.
    for (const auto& k : kernels) out.kriging_evaluations += k.n_evaluations;

    std::vector<double> errors(n_folds);
    tbb::parallel_for(std::size_t{0}, n_folds, [&](std::size_t f) {
      // A failed fold becomes infinite, which makes Kriging's average infinite, so it can never
      // beat a finite polynomial score.
      try {
        // The fold's own kernel; its noise term follows the fold's rows.
        const KrigingKernel& kernel = kernels[f].kernel;
        const KrigingFit fit =
            fit_kriging_fixed(searches[f].X, searches[f].y, kernel, kriging_alpha(searches[f].y, kernel.noise_ratio));
        errors[f] = mean_squared_error(fit.predict(take_rows(X, folds[f])), test_y[f]);
      } catch (const Error&) {
        // A fold whose model cannot be built counts as an unbounded error.
        errors[f] = std::numeric_limits<double>::infinity();
      }
    });
    const KrigingKernel& kernel = full.kernel;
    // The full Kriging fit is not guarded: if its covariance fails even with jitter, the exception
    // leaves this function.
    MeanModel model(fit_kriging_fixed(X, y, kernel, kriging_alpha(y, kernel.noise_ratio)));
    model.model_type_ = kKriging;
    model.model_params_ = ModelParams{kernel};
    out.fitted_models.insert_or_assign(ModelKey::kriging(), std::move(model));
    out.cv_scores.insert_or_assign(ModelKey::kriging(), average(errors));
    // Kriging is reported only after its full fit, which comes after every fold error.
    candidate_done();
  } else {
    console::print(fmt::format("Skipping Kriging evaluation to prevent timeout (Dataset N={} > 1000).", n));
  }

  // Chosen over every score, with Kriging included only when it ran.
  out.cv_winner_key = select_cv_winner(out.cv_scores);
  return out;
}

}  // namespace tessaron::pod
