// Mean-model candidates: shared fold split, scores, winner rule, tags,
// the Kriging row limit and bad input.
#include <gtest/gtest.h>

#include <cmath>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/model_selection.hpp"

namespace tp = tessaron::pod;
using tp::ModelKey;

namespace {

// Inputs X, one row per sample and one column per input, with outcomes y of the same length; the
// generators below fill both together.
struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

// y = 1 + 2 a - b + 0.5 a b + noise, inputs on [0, 3].
Data noisy_data(Eigen::Index n, Eigen::Index p, double noise, std::uint64_t seed = 5) {
  // A fixed seed makes every generated data set reproducible, which the exact-score and
  // repeated-run tests rely on.
  tessaron::Rng rng(seed);
  Data d{Eigen::MatrixXd(n, p), Eigen::VectorXd(n)};
  for (Eigen::Index i = 0; i < n; ++i) {
    // Each input is uniform on [0, 3). Each row draws its p inputs first, then one noise value,
    // and that order decides which values a seed yields.
    for (Eigen::Index j = 0; j < p; ++j) d.X(i, j) = 3.0 * tessaron::uniform01(rng);
    const double a = d.X(i, 0);
    // With a single input b is 0, so the outcome reduces to 1 + 2 a plus noise, a straight line in
    // a.
    const double b = p > 1 ? d.X(i, 1) : 0.0;
    // The noise term is uniform on [-noise/2, noise/2), so noise 0.2 moves the outcome by at most
    // 0.1 from the signal.
    d.y(i) = 1.0 + 2.0 * a - b + 0.5 * a * b + noise * (tessaron::uniform01(rng) - 0.5);
  }
  return d;
}

// Runs f and requires an InvalidArgument with exactly the given text. A normal return counts as a
// failure, and any other exception type leaves the test uncaught.
template <class F>
void expect_invalid_argument(F&& f, const std::string& message) {
  try {
    f();
    // FAIL() sits inside the try, so it is reached only when f returned without throwing.
    FAIL() << "expected InvalidArgument: " << message;
  } catch (const tessaron::InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// With max_degree 3 the candidates are degrees 1 to 3 followed by Kriging, in that order in both
// the fitted-model and score maps. Each fitted model carries a type tag and its parameter: the
// degree, or the kernel for Kriging. The per-model score, winner and forced fields stay empty.
TEST(MeanModelCandidates, KeysInInsertionOrderWithTags) {
  const Data d = noisy_data(40, 2, 0.2);
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 3});
  const std::vector<ModelKey> want{ModelKey::polynomial(1), ModelKey::polynomial(2), ModelKey::polynomial(3),
                                   ModelKey::kriging()};
  EXPECT_EQ(r.fitted_models.keys(), want);
  EXPECT_EQ(r.cv_scores.keys(), want);
  for (int d_ = 1; d_ <= 3; ++d_) {
    const auto& m = r.fitted_models.at(ModelKey::polynomial(d_));
    EXPECT_EQ(m.model_type_, std::optional<std::string>("Polynomial"));
    ASSERT_TRUE(m.model_params_.has_value());
    EXPECT_EQ(std::get<int>(*m.model_params_), d_);
    EXPECT_FALSE(m.cv_scores_.has_value());
    EXPECT_FALSE(m.cv_winner_.has_value());
    EXPECT_FALSE(m.forced_model_.has_value());
  }
  const auto& k = r.fitted_models.at(ModelKey::kriging());
  EXPECT_EQ(k.model_type_, std::optional<std::string>("Kriging"));
  ASSERT_TRUE(k.model_params_.has_value());
  // std::get throws if the variant holds an int, so this line also checks that the Kriging entry
  // carries a kernel and that it equals the fitted model's own kernel.
  const auto kernel = std::get<tp::KrigingKernel>(*k.model_params_);
  EXPECT_EQ(kernel, k.kriging()->kernel);
  // The constant and length scale must fall inside these fixed ranges.
  EXPECT_GE(kernel.constant, 1e-05);
  EXPECT_LE(kernel.constant, 1e6);
  EXPECT_GE(kernel.length_scale, 1e-3);
  EXPECT_LE(kernel.length_scale, 1e5);
  // alpha is 1 % of the population variance of the whole outcome.
  const double pop_var = (d.y.array() - d.y.mean()).square().mean();
  EXPECT_DOUBLE_EQ(k.kriging()->alpha, 0.01 * pop_var);
  // The prior mean is the mean of all outcomes, not of any one fold.
  EXPECT_DOUBLE_EQ(k.kriging()->prior_mean, d.y.mean());
}

TEST(MeanModelCandidates, LinearScoreMatchesHandComputedCrossValidation) {
  // One input: each fold's degree-1 fit is the simple regression line
  // slope = cov(x, y) / var(x), computed here without the library's solver.
  const Data d = noisy_data(37, 1, 1.0, 9);
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 2, .n_folds = 5});
  // The folds are rebuilt with the same row count, fold count and seed 42, so the hand-computed
  // score uses the same held-out rows as the library.
  const auto folds = tessaron::kfold_split(37, 5, 42);
  double total = 0.0;
  for (std::size_t f = 0; f < folds.size(); ++f) {
    // The rows in train are fitted, and the rows of folds[f] are held out for scoring.
    const auto train = tessaron::training_positions(folds, f);
    double mx = 0, my = 0;
    for (auto i : train) mx += d.X(static_cast<Eigen::Index>(i), 0), my += d.y(static_cast<Eigen::Index>(i));
    mx /= static_cast<double>(train.size());
    my /= static_cast<double>(train.size());
    double sxy = 0, sxx = 0;
    for (auto i : train) {
      const double dx = d.X(static_cast<Eigen::Index>(i), 0) - mx;
      sxy += dx * (d.y(static_cast<Eigen::Index>(i)) - my);
      sxx += dx * dx;
    }
    // This is the ordinary least-squares slope. The matching intercept is my - slope * mx, which
    // the prediction below uses in centred form.
    const double slope = sxy / sxx;
    double sse = 0;
    for (auto i : folds[f]) {
      const double e = d.y(static_cast<Eigen::Index>(i)) - (my + slope * (d.X(static_cast<Eigen::Index>(i), 0) - mx));
      sse += e * e;
    }
    total += sse / static_cast<double>(folds[f].size());  // folds of 8 and 7 rows count equally
  }
  // The score is the plain mean of the five per-fold mean squared errors. Here 37 rows split into
  // folds of 8, 8, 7, 7 and 7 rows.
  EXPECT_NEAR(r.cv_scores.at(ModelKey::polynomial(1)), total / 5.0, 1e-12);
  // The full fit on all rows is the same regression.
  const auto& fit = *r.fitted_models.at(ModelKey::polynomial(1)).polynomial();
  const double mx = d.X.col(0).mean();
  const double my = d.y.mean();
  const double slope = ((d.X.col(0).array() - mx) * (d.y.array() - my)).sum() / (d.X.col(0).array() - mx).square().sum();
  double intercept = 0.0;
  // raw_coefficients returns one value per term and writes the intercept through its reference
  // argument. Term 0 must be exactly 0 in both coefficient vectors, because the constant is
  // carried by the intercept.
  const Eigen::VectorXd raw = fit.raw_coefficients(intercept);
  EXPECT_NEAR(raw(1), slope, 1e-12);
  EXPECT_NEAR(intercept, my - slope * mx, 1e-12);
  EXPECT_EQ(raw(0), 0.0);
  EXPECT_EQ(fit.coefficients(0), 0.0);
}

TEST(MeanModelCandidates, RecoversTheGeneratingDegree) {
  // 120 rows with noise of only 0.05 make the quadratic signal easy to separate from the scatter.
  const Data d = noisy_data(120, 2, 0.05);
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 4});
  // The signal is quadratic (an a*b term): degree 1 underfits clearly.
  EXPECT_GT(r.cv_scores.at(ModelKey::polynomial(1)), 10 * r.cv_scores.at(ModelKey::polynomial(2)));
  // Noise is uniform on [-0.025, 0.025]: variance 0.05^2 / 12.
  EXPECT_NEAR(r.cv_scores.at(ModelKey::polynomial(2)), 0.05 * 0.05 / 12.0, 0.5 * 0.05 * 0.05 / 12.0);
  // The stored winner must be exactly what select_cv_winner picks from the same score map.
  EXPECT_EQ(r.cv_winner_key, tessaron::pod::select_cv_winner(r.cv_scores));
  // Degree 1 cannot express the a*b term, so it must not win.
  EXPECT_NE(r.cv_winner_key, ModelKey::polynomial(1));
}

TEST(MeanModelCandidates, RepeatedRunsGiveIdenticalScores) {
  const Data d = noisy_data(50, 2, 0.3);
  // Two runs on identical data must give exactly equal scores, winner and Kriging kernel. The fold
  // split and the kernel search therefore may not depend on anything but the inputs.
  const auto a = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 3});
  const auto b = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 3});
  EXPECT_EQ(a.cv_scores, b.cv_scores);
  EXPECT_EQ(a.cv_winner_key, b.cv_winner_key);
  EXPECT_EQ(std::get<tp::KrigingKernel>(*a.fitted_models.at(ModelKey::kriging()).model_params_),
            std::get<tp::KrigingKernel>(*b.fitted_models.at(ModelKey::kriging()).model_params_));
}

// A VectorXd of inputs must behave exactly like the same values as an n-by-1 matrix, in both
// scores and predictions.
TEST(MeanModelCandidates, OneDimensionalInputIsASingleColumn) {
  const Data d = noisy_data(30, 1, 0.3);
  const Eigen::VectorXd x = d.X.col(0);
  const auto as_vector = tp::fit_all_robust_mean_models(x, d.y, {.max_degree = 2});
  const auto as_matrix = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 2});
  EXPECT_EQ(as_vector.cv_scores, as_matrix.cv_scores);
  // Seven evenly spaced probe points from 0 to 3 span the input range; the vector converts to a
  // 7-by-1 matrix.
  const Eigen::MatrixXd probe = Eigen::VectorXd::LinSpaced(7, 0.0, 3.0);
  for (const auto& [key, model] : as_matrix.fitted_models) {
    EXPECT_EQ(as_vector.fitted_models.at(key).predict(probe), model.predict(probe)) << tp::repr(key);
  }
}

TEST(MeanModelCandidates, MoreTermsThanRowsIsStillFittedAndScored) {
  // Three inputs at degree 10 have 286 terms; 40 rows.
  const Data d = noisy_data(40, 3, 0.2);
  // Default options give degrees 1 to 10 plus Kriging, which makes 11 scores.
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y);
  ASSERT_EQ(r.cv_scores.size(), 11u);
  for (const auto& [key, score] : r.cv_scores) EXPECT_TRUE(std::isfinite(score)) << tp::repr(key);
  const auto& deg10 = r.fitted_models.at(ModelKey::polynomial(10));
  // Three inputs at degree 10 give C(13, 3) = 286 terms, counting the constant term, so the fit
  // has far more unknowns than its 40 rows.
  EXPECT_EQ(deg10.polynomial()->coefficients.size(), 286);
  // An underdetermined least-squares fit interpolates its rows.
  EXPECT_LT((deg10.predict(d.X) - d.y).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(MeanModelCandidates, ExactFitsAndConstantOutcomes) {
  // Zero noise is used here, and y is then replaced by an exact linear function of both inputs.
  Data d = noisy_data(30, 2, 0.0);
  d.y = 2.0 + 3.0 * d.X.col(0).array() - d.X.col(1).array();
  const auto linear = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 2});
  EXPECT_LT(linear.cv_scores.at(ModelKey::polynomial(1)), 1e-20);
  // Every polynomial degree can reproduce a plane exactly, so the winner must be one of them
  // rather than Kriging.
  EXPECT_TRUE(linear.cv_winner_key.is_polynomial());

  // A constant outcome has zero variance, so the Kriging alpha (1 % of that variance) is 0. Every
  // candidate must still score near zero, and Kriging must return the constant itself at the
  // training rows.
  const Eigen::VectorXd constant = Eigen::VectorXd::Constant(30, 4.25);
  const auto flat = tp::fit_all_robust_mean_models(d.X, constant, {.max_degree = 2});
  for (const auto& [key, score] : flat.cv_scores) EXPECT_LT(score, 1e-20) << tp::repr(key);
  const Eigen::VectorXd pred = flat.fitted_models.at(ModelKey::kriging()).predict(d.X);
  for (double v : pred) EXPECT_DOUBLE_EQ(v, 4.25);
}

TEST(MeanModelCandidates, ConstantInputColumnAndDuplicateRows) {
  Data d = noisy_data(24, 2, 0.2);
  // Column 1 becomes constant, and rows 12 to 23 repeat the inputs of rows 0 to 11 with different
  // outcomes. Both make the design matrices singular, yet every score must stay finite.
  d.X.col(1).setConstant(7.0);
  d.X.bottomRows(12) = d.X.topRows(12);
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 3});
  for (const auto& [key, score] : r.cv_scores) EXPECT_TRUE(std::isfinite(score)) << tp::repr(key);
}

TEST(MeanModelCandidates, KrigingSkippedAbove1000Rows) {
  // 1001 rows is one above the 1000-row limit. Kriging is then neither fitted nor scored, exactly
  // one line is printed, and only degrees 1 and 2 remain.
  const Data d = noisy_data(1001, 1, 0.2);
  // Lines printed while capture exists are read back below.
  tessaron::console::ConsoleCapture capture;
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 2});
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"Skipping Kriging evaluation to prevent timeout (Dataset N=1001 > 1000)."});
  EXPECT_FALSE(r.fitted_models.contains(ModelKey::kriging()));
  EXPECT_FALSE(r.cv_scores.contains(ModelKey::kriging()));
  EXPECT_EQ(r.cv_scores.size(), 2u);
}

// Below the row limit the fit prints nothing.
TEST(MeanModelCandidates, NothingPrintedWhenKrigingRuns) {
  const Data d = noisy_data(20, 1, 0.2);
  tessaron::console::ConsoleCapture capture;
  (void)tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 1});
  EXPECT_TRUE(capture.lines().empty());
}

// The cases are: fold counts outside 2 <= folds <= rows, max_degree below 1, X and y of different
// lengths, and a NaN or infinity in X or in y. Each error message names the offending value or
// row.
TEST(MeanModelCandidates, BadInputIsRejected) {
  const Data d = noisy_data(12, 2, 0.2);
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(d.X, d.y, {.n_folds = 13}); },
                          "Cannot split 12 rows into 13 folds: need 2 <= folds <= rows");
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(d.X, d.y, {.n_folds = 1}); },
                          "Cannot split 12 rows into 1 folds: need 2 <= folds <= rows");
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 0}); },
                          "max_degree must be at least 1, got 0");
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(d.X, d.y.head(11)); },
                          "X has 12 rows but y has 11 values");
  Data nan = d;
  nan.X(4, 1) = std::nan("");
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(nan.X, nan.y, {.n_folds = 3}); },
                          "Row 4 holds a missing or infinite value; mean models need finite data");
  Data inf = d;
  inf.y(7) = INFINITY;
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(inf.X, inf.y, {.n_folds = 3}); },
                          "Row 7 holds a missing or infinite value; mean models need finite data");
}

TEST(MeanModelCandidates, TwoRowsTwoFolds) {
  Eigen::MatrixXd X(2, 1);
  X << 0.0, 1.0;
  Eigen::VectorXd y(2);
  y << 1.0, 3.0;
  // Two rows and two folds, so each fold trains on the other row alone.
  const auto r = tp::fit_all_robust_mean_models(X, y, {.max_degree = 1, .n_folds = 2});
  // Each fold trains on one row: the prediction is that row's value, so
  // both fold errors are (3 - 1)^2 = 4.
  EXPECT_DOUBLE_EQ(r.cv_scores.at(ModelKey::polynomial(1)), 4.0);
  EXPECT_DOUBLE_EQ(r.cv_scores.at(ModelKey::kriging()), 4.0);
  // Degree 1 and Kriging tie at 4.0, and a tie goes to the earlier candidate, degree 1.
  EXPECT_EQ(r.cv_winner_key, ModelKey::polynomial(1));
}

// One winner-rule case: a label for the generated test, the scores in insertion order, and the
// expected winner.
struct WinnerCase {
  const char* name;
  std::vector<std::pair<ModelKey, double>> scores;
  ModelKey winner;
};

class CvWinner : public ::testing::TestWithParam<WinnerCase> {};

TEST_P(CvWinner, SmallestScoreEarliestOnTies) {
  tessaron::OrderedMap<ModelKey, double> scores;
  // Scores are inserted in the listed order, and that order decides ties.
  for (const auto& [k, v] : GetParam().scores) scores.insert_or_assign(k, v);
  EXPECT_EQ(tp::select_cv_winner(scores), GetParam().winner);
}

// A quiet NaN score, for the case that checks a NaN never wins.
const double kNaN = std::nan("");

// The cases cover a plain smallest score, ties between degrees, a tie between polynomial and
// Kriging, Kriging strictly better, a NaN score and an infinite score. The lambda uses each case's
// name field as the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvWinner,
    ::testing::Values(
        WinnerCase{"smallest", {{ModelKey::polynomial(1), 0.5}, {ModelKey::polynomial(2), 0.2}, {ModelKey::kriging(), 0.3}},
                   ModelKey::polynomial(2)},
        WinnerCase{"tied_degrees_lower_wins",
                   {{ModelKey::polynomial(1), 0.4}, {ModelKey::polynomial(2), 0.1}, {ModelKey::polynomial(3), 0.1}},
                   ModelKey::polynomial(2)},
        WinnerCase{"polynomial_before_kriging", {{ModelKey::polynomial(1), 0.25}, {ModelKey::kriging(), 0.25}},
                   ModelKey::polynomial(1)},
        WinnerCase{"kriging_strictly_better", {{ModelKey::polynomial(1), 0.25}, {ModelKey::kriging(), 0.24}},
                   ModelKey::kriging()},
        WinnerCase{"nan_never_wins", {{ModelKey::polynomial(1), kNaN}, {ModelKey::polynomial(2), 9.0}},
                   ModelKey::polynomial(2)},
        WinnerCase{"infinite_fold_loses", {{ModelKey::polynomial(1), 3.0}, {ModelKey::kriging(), INFINITY}},
                   ModelKey::polynomial(1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CvWinnerErrors, EmptyScoresAreRejected) {
  // With no scores there is nothing to choose from, so the call must throw.
  expect_invalid_argument([] { (void)tp::select_cv_winner({}); }, "No cross-validation scores to choose a winner from");
}

TEST(MeanModelCandidatesSlow, KrigingKeptAtExactly1000Rows) {
  // Exactly 1000 rows is still within the limit. Kriging runs without printing anything and trains
  // on all 1000 rows.
  const Data d = noisy_data(1000, 1, 0.2);
  tessaron::console::ConsoleCapture capture;
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 1});
  EXPECT_TRUE(capture.lines().empty());
  ASSERT_TRUE(r.cv_scores.contains(ModelKey::kriging()));
  EXPECT_TRUE(std::isfinite(r.cv_scores.at(ModelKey::kriging())));
  EXPECT_EQ(r.fitted_models.at(ModelKey::kriging()).kriging()->X_train.rows(), 1000);
}

TEST(MeanModelCandidates, ValuesWhosePolynomialTermsOverflowAreNamed) {
  Data d = noisy_data(30, 2, 0.1);
  // A finite value whose powers up to the degree overflow is rejected. Without column names, the
  // column index is used in the message.
  d.X(17, 1) = 1e308;  // finite, but its square is not
  expect_invalid_argument([&] { (void)tp::fit_all_robust_mean_models(d.X, d.y); },
                          "Column '1' holds the value 1e+308, whose polynomial terms up to degree 10 overflow; "
                          "rescale the column.");
  // (3e31)^9 is about 2e279, within double range, while (3e31)^10 is about 6e310, beyond the
  // largest double (about 1.8e308).
  d.X(17, 1) = -3e31;  // (3e31)^10 overflows, (3e31)^9 does not
  expect_invalid_argument([&] { tp::check_polynomial_range(d.X, 10, {"Length", "Angle"}); },
                          "Column 'Angle' holds the value -3e+31, whose polynomial terms up to degree 10 overflow; "
                          "rescale the column.");
  // At degree 9 the same value passes.
  EXPECT_NO_THROW(tp::check_polynomial_range(d.X, 9, {"Length", "Angle"}));
}

// Kriging with its noise share fitted, on data from known functions.
Data smooth_plus(Eigen::Index n, double scatter, std::uint64_t seed) {
  tessaron::Rng rng(seed);
  Data d{Eigen::MatrixXd(n, 1), Eigen::VectorXd(n)};
  for (Eigen::Index i = 0; i < n; ++i) {
    // x is uniform on [0.5, 5).
    const double x = 0.5 + 4.5 * tessaron::uniform01(rng);
    // Clamping u away from 0 keeps log(u) finite, so the double log never produces an infinite
    // outcome.
    const double u = std::max(tessaron::uniform01(rng), 1e-12);
    d.X(i, 0) = x;
    d.y(i) = 2.0 + 1.5 * x + 0.3 * std::sin(2.0 * x) + scatter * -std::log(-std::log(u));  // Gumbel scatter
  }
  return d;
}

TEST(KrigingNoiseShare, ScatteredDataScoreCloseToTheBestPolynomial) {
  const Data d = smooth_plus(200, 0.4, 3);
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y);
  double best_poly = INFINITY;
  for (int degree = 1; degree <= 10; ++degree) best_poly = std::min(best_poly, r.cv_scores.at(ModelKey::polynomial(degree)));
  // Kriging with a fitted noise share must score within 15 % of the best polynomial among degrees
  // 1 to 10.
  EXPECT_LE(r.cv_scores.at(ModelKey::kriging()), 1.15 * best_poly);
  const auto kernel = std::get<tp::KrigingKernel>(*r.fitted_models.at(ModelKey::kriging()).model_params_);
  EXPECT_GT(kernel.noise_ratio, 0.02);  // the scatter is a fair share of the variance
  EXPECT_GT(kernel.length_scale, 0.3);  // no interpolation of the scatter
}

TEST(KrigingNoiseShare, NoiseFreeDataKeepTheLowerBoundAndTodaysScore) {
  const Data d = smooth_plus(80, 0.0, 4);
  const auto r = tp::fit_all_robust_mean_models(d.X, d.y, {.max_degree = 2});
  const auto kernel = std::get<tp::KrigingKernel>(*r.fitted_models.at(ModelKey::kriging()).model_params_);
  // With no scatter the fitted noise share stays exactly at its lower bound of 0.01.
  EXPECT_EQ(kernel.noise_ratio, 0.01);
  // The score with the share held at 0.01, on the same folds.
  const auto folds = tessaron::kfold_split(80, 10, tessaron::kDefaultSeed);
  // Equal lower and upper bounds pin noise_ratio at 0.01; all other search settings keep their
  // defaults.
  const tp::KrigingSearchOptions fixed{.bounds = {.noise_ratio_lower = 0.01, .noise_ratio_upper = 0.01}};
  double total = 0.0;
  for (std::size_t f = 0; f < folds.size(); ++f) {
    const auto train = tessaron::training_positions(folds, f);
    Eigen::MatrixXd Xt(static_cast<Eigen::Index>(train.size()), 1), Xv(static_cast<Eigen::Index>(folds[f].size()), 1);
    Eigen::VectorXd yt(Xt.rows()), yv(Xv.rows());
    for (std::size_t i = 0; i < train.size(); ++i) {
      Xt(static_cast<Eigen::Index>(i), 0) = d.X(static_cast<Eigen::Index>(train[i]), 0);
      yt(static_cast<Eigen::Index>(i)) = d.y(static_cast<Eigen::Index>(train[i]));
    }
    for (std::size_t i = 0; i < folds[f].size(); ++i) {
      Xv(static_cast<Eigen::Index>(i), 0) = d.X(static_cast<Eigen::Index>(folds[f][i]), 0);
      yv(static_cast<Eigen::Index>(i)) = d.y(static_cast<Eigen::Index>(folds[f][i]));
    }
    const tp::KrigingFit fit = tp::fit_kriging(Xt, yt, fixed);
    // This is the mean squared error over the held-out fold; the sum is averaged over the 10 folds
    // below.
    total += (fit.predict(Xv) - yv).squaredNorm() / static_cast<double>(yv.size());
  }
  // The library's score may exceed the pinned-share score by at most 2 %.
  EXPECT_LE(r.cv_scores.at(ModelKey::kriging()), 1.02 * total / 10.0);
}

}  // namespace
