// Mean-model candidates and their selection by cross-validation.
//
// The candidates are the full polynomials of degree 1 to max_degree and,
// for data sets of at most 1000 rows, a Kriging model. Every candidate is
// scored by k-fold cross-validation on one shared, seeded split of the rows
// (so all candidates see identical folds and the same data always give the
// same split), then fitted once on all rows. All fitted candidates are
// returned, not only the winner, so that a study can switch between model
// structures later without fitting again.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <functional>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/model_key.hpp"

namespace tessaron::pod {

/// Throws InvalidArgument when a value of an input is so large that its
/// polynomial terms up to `max_degree` (raw powers, as the equation writes
/// them) overflow: "Column '{name}' holds the value {value}, whose
/// polynomial terms up to degree {d} overflow; rescale the column." The
/// column is named by `names` when given, else by its position.
void check_polynomial_range(const Eigen::MatrixXd& X, int max_degree, const std::vector<std::string>& names = {});

/// Largest data set for which the Kriging candidate is evaluated.
inline constexpr Eigen::Index kKrigingMaxRows = 1000;

/// Receives (candidates scored so far, candidates in all); may be called
/// from worker threads, one call at a time, with rising counts.
using SelectionProgress = std::function<void(std::size_t scored, std::size_t total)>;

struct MeanModelOptions {
  int max_degree = 10;  ///< highest polynomial degree tried, at least 1
  int n_folds = 10;     ///< cross-validation folds, from 2 to the row count
  SelectionProgress progress{};  ///< told as each candidate's scoring ends; results do not depend on it
};

/// Every fitted candidate, its cross-validated score and the winner.
struct MeanModelCandidates {
  /// ("Polynomial", 1) .. ("Polynomial", max_degree), then ("Kriging", none)
  /// when Kriging was evaluated; each model tagged with model_type_ and
  /// model_params_.
  OrderedMap<ModelKey, MeanModel> fitted_models;
  /// Cross-validated mean squared error per key, same keys and order.
  OrderedMap<ModelKey, double> cv_scores;
  /// The key with the smallest score (earliest on ties).
  ModelKey cv_winner_key;
  /// O(n^3) likelihood evaluations spent choosing the Kriging kernels, over
  /// the fit on all rows and every fold (0 when Kriging was not evaluated).
  int kriging_evaluations = 0;
};

/// Scores every candidate by k-fold cross-validation (one split of the rows,
/// seeded with 42; score = plain average of the fold mean squared errors),
/// fits every candidate on all rows and names the winner. X is n x p in the
/// inputs' own units, y has n entries. Throws InvalidArgument for
/// mismatched sizes, non-finite values, max_degree < 1, or a fold count
/// outside 2..n. Writes one line when Kriging is skipped for n > 1000.
[[nodiscard]] MeanModelCandidates fit_all_robust_mean_models(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                             const MeanModelOptions& options = {});

/// One input given as a plain sequence: the same as a one-column matrix.
[[nodiscard]] MeanModelCandidates fit_all_robust_mean_models(const Eigen::VectorXd& x, const Eigen::VectorXd& y,
                                                             const MeanModelOptions& options = {});

/// The winner rule: the key with the smallest score; among equal scores the
/// earliest in map order. A NaN score never wins over a number. Throws
/// InvalidArgument for an empty map.
[[nodiscard]] ModelKey select_cv_winner(const OrderedMap<ModelKey, double>& cv_scores);

}  // namespace tessaron::pod
