// The study's PoD analysis: the console protocol of each path through the
// four cache layers, the result record, the errors, and the spectrum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "figure/figure.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Signal grows with Length, falls slightly with Angle, and its scatter grows
// with Length: a small inspection study with three inputs.
DataTable inspection_data(std::size_t n, unsigned seed = 3) {
  // A fixed seed gives the same table on every call with the same n and seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> length(1.0, 10.0), angle(0.0, 45.0), rough(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> L(n), A(n), R(n), S(n);
  for (std::size_t i = 0; i < n; ++i) {
    L[i] = length(rng);
    A[i] = angle(rng);
    R[i] = rough(rng);
    // Signal rises with Length and scatters by 0.1 + 0.03·Length. At Length 5, Angle 20 and
    // Roughness 0.5 the mean is 1 + 4 − 0.4 + 0.15 = 4.75 with standard deviation 0.25.
    S[i] = 1.0 + 0.8 * L[i] - 0.02 * A[i] + 0.3 * R[i] + (0.1 + 0.03 * L[i]) * noise(rng);
  }
  // The column order Length, Angle, Roughness, Signal is the input order seen later, as in the
  // Sobol keys.
  return DataTable::from_numeric_columns({{"Length", L}, {"Angle", A}, {"Roughness", R}, {"Signal", S}});
}

SimulationStudy loaded_study(std::size_t n = 60) {
  // add_data prints to the console; this capture keeps that output out of the tests' own captures.
  console::ConsoleCapture quiet;
  SimulationStudy s;
  s.add_data(inspection_data(n), {.outcome_col = "Signal"});
  return s;
}

std::string median_repr(const SimulationStudy& s, const std::string& col) {
  // The median as repr prints it. It is taken from clean_data once validation has filled it, and
  // from the raw data before that.
  return repr(stats::median(s.clean_data.empty() ? s.data.numbers(col) : s.clean_data.numbers(col)));
}

// The forced first-degree polynomial keeps the protocol independent of which
// candidate wins the cross-validation.
const PodOptions kForcedLinear{.nuisance_cols = {"Angle"}, .n_boot = 0, .model_override = "polynomial", .force_degree = 1};

class StudyPod : public ::testing::Test {
 protected:
  // Each test starts from a fresh 60-row study that has not been validated yet.
  SimulationStudy study = loaded_study();
};

TEST_F(StudyPod, ColdCallPrintsTheWholeProtocolAndFillsLayersOneToThree) {
  console::ConsoleCapture cap;
  const PodResults r = study.pod("Length", 6.0, kForcedLinear);
  // Roughness is neither PoI nor nuisance, so the surface is sliced at its clean median, printed
  // in the protocol's dict form.
  const std::string slice = "{'Roughness': " + median_repr(study, "Roughness") + "}";
  // The first call validates, then misses layers one to three. The bandwidth line shows four
  // decimals of the value the record holds.
  EXPECT_THAT(cap.lines(),
              ElementsAre("Running validation...", "Validation passed. 60 valid rows ready.",
                          "--- Starting Reliability Analysis (PoIs: ['Length'] - Nuisance: ['Angle']) ---",
                          "-> Slicing surface at: " + slice, "1. Training all surrogate models (Cache Miss)...",
                          "-> Selected Model: Polynomial (Degree 1)",
                          "2. Fitting Variance Model & Inferring Distribution (Cache Miss)...",
                          "   -> Optimizing bandwidth via LOO-CV...", "-> Calculating Total-Order Sobol Indices...",
                          fmt::format("   -> Smoothing Bandwidth: {:.4f}", r.bandwidth),
                          "   -> Selected Distribution: " + r.dist_info.name,
                          "3. Integrating PoD Curve from Scratch (Cache Miss)...", "4. Skipping Bootstrap (n_boot=0)...",
                          "--- Analysis Complete ---"));
  EXPECT_EQ(study.models_cache.size(), 11u);  // ten polynomials and Kriging
  EXPECT_EQ(study.variance_cache.size(), 1u);
  EXPECT_EQ(study.pod_curves_cache.size(), 1u);
  // A plain pod call never fills the spectrum layer.
  EXPECT_TRUE(study.threshold_spectrum_cache.empty());

  // The record.
  EXPECT_EQ(r.poi_cols, std::vector<std::string>{"Length"});
  EXPECT_EQ(r.X.rows(), 60);
  // X holds all three inputs of the 60 valid rows.
  EXPECT_EQ(r.X.cols(), 3);
  // The grid runs over Length from its clean minimum to its maximum in 99 equal steps; a range
  // from 1 to 10 would give steps of 9/99.
  ASSERT_EQ(r.X_eval.rows(), 100);
  const auto ls = study.clean_data.describe("Length");
  EXPECT_EQ(r.X_eval(0, 0), ls.min);
  EXPECT_EQ(r.X_eval(99, 0), ls.max);
  EXPECT_NEAR(r.X_eval(1, 0) - r.X_eval(0, 0), (ls.max - ls.min) / 99, 1e-12);
  // Only Roughness is sliced, since Length is the PoI and Angle the nuisance.
  EXPECT_EQ(r.slice_values.keys(), std::vector<std::string>{"Roughness"});
  EXPECT_EQ(r.curves.pod.size(), 100);
  EXPECT_FALSE(r.curves.ci_lower.has_value());
  // forced_model_ is set only when the forced degree-1 polynomial differs from the
  // cross-validation winner.
  EXPECT_EQ(r.mean_model.forced_model_, study.cv_winner_key != pod::ModelKey::polynomial(1));
  // There is one cross-validation score per cached model.
  EXPECT_EQ(r.mean_model.cv_scores_->size(), 11u);
  ASSERT_TRUE(r.sobol_indices.has_value());
  // Sobol indices cover every input in column order, including the nuisance and the sliced input.
  EXPECT_EQ(r.sobol_indices->keys(), (std::vector<std::string>{"Length", "Angle", "Roughness"}));
  // Signal rises with Length: the PoD at a mid-range threshold rises from
  // about 0 to about 1 along the grid.
  EXPECT_LT(r.curves.pod(0), 0.05);
  EXPECT_GT(r.curves.pod(99), 0.95);
  for (Eigen::Index i = 0; i < 100; ++i) EXPECT_TRUE(r.curves.pod(i) >= 0 && r.curves.pod(i) <= 1);
  // Without bootstrap the a90/95 is the point where the mean PoD reaches 0.9.
  ASSERT_FALSE(std::isnan(r.a90_95));
  // i is the first grid index where the PoD is at least 0.9. It is at least 1 because the PoD at
  // index 0 is below 0.05, so i − 1 is a valid index.
  const auto first = std::find_if(r.curves.pod.begin(), r.curves.pod.end(), [](double p) { return p >= 0.9; });
  const auto i = first - r.curves.pod.begin();
  EXPECT_LE(r.a90_95, r.X_eval(i, 0));
  EXPECT_GE(r.a90_95, r.X_eval(i - 1, 0));
  // The call leaves its record in pod_results.
  EXPECT_TRUE(study.pod_results.has_value());
}

TEST_F(StudyPod, RepeatHitsLayersOneTwoAndThreeAndTreatsSlicesAsASet) {
  console::ConsoleCapture quiet;
  const auto first = study.pod("Length", 6.0, kForcedLinear);
  // clear drops the first call's lines, so the list below holds only the repeat's.
  quiet.clear();

  // 6 and 6.0 are one key; a slice value given for a PoI is ignored.
  PodOptions again = kForcedLinear;
  // A slice value for the PoI itself does not enter the key.
  again.slice_values = OrderedMap<std::string, Cell>{{"Length", 2.0}};
  const auto second = study.pod("Length", 6, again);
  // No validation lines appear this time. The wildcards stand for the start and slice lines, and
  // for the bandwidth and distribution lines.
  EXPECT_THAT(quiet.lines(), ElementsAre(::testing::_, ::testing::_, "1. Loading surrogate models from cache (Cache Hit)...",
                                         "-> Selected Model: Polynomial (Degree 1)",
                                         "2. Loading Variance Model, Distribution & Sobol from cache (Cache Hit)...",
                                         ::testing::_, ::testing::_,
                                         "3. Loading PoD Curve from Individual Cache (Layer 3 Hit)...",
                                         "4. Skipping Bootstrap (n_boot=0)...", "--- Analysis Complete ---"));
  // A layer-3 hit returns the very same curve.
  EXPECT_EQ(second.curves.pod, first.curves.pod);
  EXPECT_EQ(study.pod_curves_cache.size(), 1u);

  // A rounded threshold is a new key.
  (void)study.pod("Length", 6.00001, kForcedLinear);
  EXPECT_EQ(study.pod_curves_cache.size(), 2u);
}

TEST_F(StudyPod, SliceOrderDoesNotChangeTheKey) {
  console::ConsoleCapture quiet;
  PodOptions a{.slice_values = OrderedMap<std::string, Cell>{{"Angle", 10.0}, {"Roughness", "0.5"}}, .n_boot = 0,
               .model_override = "polynomial", .force_degree = 1};
  PodOptions b = a;
  // The same slice with the names reversed, and with the values given as a double and an int
  // instead of text and a double; both calls must reach one key.
  b.slice_values = OrderedMap<std::string, Cell>{{"Roughness", 0.5}, {"Angle", 10}};
  (void)study.pod("Length", 5.0, a);
  quiet.clear();
  (void)study.pod("Length", 5.0, b);
  EXPECT_THAT(quiet.lines(), ::testing::Contains("3. Loading PoD Curve from Individual Cache (Layer 3 Hit)..."));
  // The slice is printed with numeric values and in a fixed name order, not in the order given.
  EXPECT_THAT(quiet.lines(), ::testing::Contains("-> Slicing surface at: {'Angle': 10.0, 'Roughness': 0.5}"));
}

TEST_F(StudyPod, SpectrumThenThresholdMovesInterpolate) {
  console::ConsoleCapture cap;
  const auto spectrum = study.compute_pod_spectrum("Length", {.nuisance_cols = {"Angle"}, .model_override = "polynomial",
                                                              .force_degree = 1});
  const auto lines = cap.lines();
  EXPECT_EQ(lines.front(), "--- Initiating Threshold Spectrum Generation ---");
  // 100 thresholds is the default count.
  EXPECT_THAT(lines, ::testing::Contains("4. Computing PoD Spectrum for 100 thresholds (Layer 4 Cache Miss)..."));
  EXPECT_EQ(lines.back(), "--- Spectrum Generation Complete ---");
  ASSERT_EQ(spectrum.thresholds.size(), 100);
  const auto ys = study.clean_data.describe("Signal");
  // Thresholds run from the clean minimum of the outcome to its maximum.
  EXPECT_EQ(spectrum.thresholds(0), ys.min);
  EXPECT_EQ(spectrum.thresholds(99), ys.max);
  // Rows are grid points and columns are thresholds.
  EXPECT_EQ(spectrum.pod_matrix.rows(), 100);
  EXPECT_EQ(spectrum.pod_matrix.cols(), 100);
  // The median-threshold pre-run is what pod_results holds.
  EXPECT_EQ(study.pod_results->threshold, stats::median(study.clean_data.numbers("Signal")));

  // A threshold move takes the layer-4 path: one interpolation per grid row.
  cap.clear();
  // t lies midway between thresholds 10 and 11, so linear interpolation gives the mean of the two
  // columns in every row.
  const double t = 0.5 * (spectrum.thresholds(10) + spectrum.thresholds(11));
  const auto r = study.pod("Length", t, kForcedLinear);
  EXPECT_THAT(cap.lines(), ::testing::Contains("3. Interpolating PoD Curve from Threshold Spectrum (Layer 4 Hit)..."));
  // Checks rows 0, 33, 66 and 99.
  for (Eigen::Index i = 0; i < 100; i += 33) {
    EXPECT_NEAR(r.curves.pod(i), 0.5 * (spectrum.pod_matrix(i, 10) + spectrum.pod_matrix(i, 11)), 1e-12);
  }
  EXPECT_EQ(study.pod_curves_cache.size(), 1u);  // nothing written to layer 3

  // Below the outcome range: the first spectrum column.
  const auto low = study.pod("Length", ys.min - 100, kForcedLinear);
  EXPECT_EQ(low.curves.pod, Eigen::VectorXd(spectrum.pod_matrix.col(0)));

  // Second spectrum call: cached, even with another point count.
  cap.clear();
  // n_threshold_points 7 is ignored once a spectrum is cached; the spectrum keeps its 100
  // thresholds.
  const auto again = study.compute_pod_spectrum("Length", {.nuisance_cols = {"Angle"}, .n_threshold_points = 7,
                                                           .model_override = "polynomial", .force_degree = 1});
  EXPECT_EQ(again.thresholds.size(), 100);
  EXPECT_EQ(cap.lines().back(), "4. Threshold Spectrum already cached (Layer 4 Hit).");
  // Even the cached spectrum call runs a PoD at one threshold, and it gets that PoD by
  // interpolation.
  EXPECT_THAT(cap.lines(), ::testing::Contains("3. Interpolating PoD Curve from Threshold Spectrum (Layer 4 Hit)..."));
}

TEST_F(StudyPod, BootstrapSkipsLayerFourAndGivesBoundsAndTheA9095) {
  console::ConsoleCapture quiet;
  (void)study.compute_pod_spectrum("Length", {.nuisance_cols = {"Angle"}, .model_override = "polynomial", .force_degree = 1});
  quiet.clear();
  std::size_t last_done = 0, last_total = 0;
  PodOptions boot = kForcedLinear;
  boot.n_boot = 40;
  // Keeps the largest done count seen and the last total reported.
  boot.progress = [&](std::size_t done, std::size_t total) {
    last_done = std::max(last_done, done);
    last_total = total;
  };
  const auto r = study.pod("Length", 6.0, boot);
  const auto lines = quiet.lines();
  EXPECT_THAT(lines, ::testing::Contains("3. Integrating PoD Curve from Scratch (Cache Miss)..."));
  EXPECT_THAT(lines, ::testing::Contains("4. Running Bootstrap (40 iterations on 1 cores)..."));
  // The line before "--- Analysis Complete ---" gives a90_95 to three decimals.
  EXPECT_EQ(lines[lines.size() - 2], "   -> a90/95 Reliability Index: " + format_number(r.a90_95, ".3f"));
  // Progress must reach 40 of 40.
  EXPECT_EQ(last_done, 40u);
  EXPECT_EQ(last_total, 40u);
  ASSERT_TRUE(r.curves.ci_lower && r.curves.ci_upper);
  EXPECT_EQ(r.curves.ci_lower->size(), 100);
  // The lower bound must be at or below the upper bound at every grid point.
  EXPECT_TRUE((r.curves.ci_lower->array() <= r.curves.ci_upper->array()).all());
  EXPECT_EQ(r.n_boot, 40);
}

// Where an increasing curve first reaches `target`, by interpolation
// between the two grid points around the crossing.
double first_crossing(const Eigen::MatrixXd& grid, const Eigen::VectorXd& curve, double target) {
  // Finds the first step from below the target to at or above it, and interpolates linearly on
  // column 0 of the grid. A curve of 0.4 then 0.6 at sizes 2 and 3, with target 0.5, gives 2.5. A
  // curve that never crosses from below, including one that starts at or above the target, gives
  // NaN.
  for (Eigen::Index i = 1; i < curve.size(); ++i) {
    if (curve(i - 1) < target && curve(i) >= target) {
      return grid(i - 1, 0) + (target - curve(i - 1)) / (curve(i) - curve(i - 1)) * (grid(i, 0) - grid(i - 1, 0));
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

TEST_F(StudyPod, ResultsCarryTheA50AndA90OfThePodCurve) {
  console::ConsoleCapture quiet;
  const auto r = study.pod("Length", 6.0, kForcedLinear);
  ASSERT_TRUE(std::isfinite(r.a50) && std::isfinite(r.a90));
  // The record's a50 and a90 must match this interpolation to 1e-12.
  EXPECT_NEAR(r.a50, first_crossing(r.X_eval, r.curves.pod, 0.5), 1e-12);
  EXPECT_NEAR(r.a90, first_crossing(r.X_eval, r.curves.pod, 0.9), 1e-12);
  EXPECT_LT(r.a50, r.a90);
  EXPECT_EQ(r.a90_95, r.a90);  // no bootstrap: the documented a90 of the curve
  // With two PoIs the PoD is a surface, so there is no single a50 or a90 and both are NaN.
  const auto surface = study.pod(std::vector<std::string>{"Length", "Angle"}, 6.0,
                                 {.n_boot = 0, .model_override = "polynomial", .force_degree = 1});
  EXPECT_TRUE(std::isnan(surface.a50) && std::isnan(surface.a90));
}

TEST_F(StudyPod, ASeedGivesTheSameBoundsOnAnyWorkerCount) {
  console::ConsoleCapture quiet;
  PodOptions boot = kForcedLinear;
  boot.n_boot = 30;
  boot.seed = 7;
  const auto serial = study.pod("Length", 6.0, boot);
  // Two workers must give bit-identical bounds and a90_95. The bootstrap samples may therefore
  // depend only on the seed, not on how iterations are split among workers.
  boot.n_jobs = 2;
  const auto parallel = study.pod("Length", 6.0, boot);
  ASSERT_TRUE(serial.curves.ci_lower && parallel.curves.ci_lower);
  EXPECT_EQ(*serial.curves.ci_lower, *parallel.curves.ci_lower);
  EXPECT_EQ(*serial.curves.ci_upper, *parallel.curves.ci_upper);
  EXPECT_EQ(serial.a90_95, parallel.a90_95);
  // Another seed must give other lower bounds.
  boot.seed = 8;
  const auto other = study.pod("Length", 6.0, boot);
  EXPECT_NE(*serial.curves.ci_lower, *other.curves.ci_lower);
}

TEST_F(StudyPod, AQuietAnalysisPrintsNothingButStillReportsProgress) {
  console::ConsoleCapture capture;
  std::size_t calls = 0;
  PodOptions quiet = kForcedLinear;
  quiet.n_boot = 5;
  quiet.verbose = false;
  // Each of the 5 iterations reports once.
  quiet.progress = [&](std::size_t, std::size_t) { ++calls; };
  const auto r = study.pod("Length", 6.0, quiet);
  // Nothing is printed at all, not even the validation that this first call runs.
  EXPECT_THAT(capture.lines(), ::testing::IsEmpty());
  EXPECT_EQ(calls, 5u);
  EXPECT_TRUE(r.curves.ci_lower.has_value());
  // Without a callback the bootstrap would report on stderr; quiet, it does not.
  quiet.progress = {};
  ::testing::internal::CaptureStderr();
  (void)study.pod("Length", 6.0, quiet);
  // Without a callback and with verbose off, nothing goes to stderr either.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(capture.lines(), ::testing::IsEmpty());
  // The next call speaks again.
  (void)study.pod("Length", 6.0, kForcedLinear);
  EXPECT_THAT(capture.lines(), ::testing::Contains("--- Analysis Complete ---"));
}

TEST_F(StudyPod, NegativeBootstrapCountSkipsAndTwoPoisGiveASurfaceWithoutA90) {
  console::ConsoleCapture quiet;
  // A negative n_boot is treated as 0, as the printed skip line shows.
  PodOptions opts{.n_boot = -5, .model_override = "polynomial", .force_degree = 2};
  const auto r = study.pod(std::vector<std::string>{"Length", "Angle"}, 6.0, opts);
  EXPECT_THAT(quiet.lines(), ::testing::Contains("4. Skipping Bootstrap (n_boot=0)..."));
  // Two PoIs give a 30 by 30 grid, so X_eval has 900 rows.
  EXPECT_EQ(r.X_eval.rows(), 900);
  ASSERT_EQ(r.poi_grids.size(), 2u);
  EXPECT_EQ(r.poi_grids[1].size(), 30);
  // First PoI varies slowest.
  EXPECT_EQ(r.X_eval(31, 0), r.poi_grids[0](1));
  EXPECT_EQ(r.X_eval(31, 1), r.poi_grids[1](1));
  // A surface has no a90/95, and without bootstrap there are no bounds.
  EXPECT_TRUE(std::isnan(r.a90_95));
  EXPECT_FALSE(r.curves.ci_lower.has_value());
}

TEST_F(StudyPod, ModelOverrideIsCaseSensitiveAndForceDegreeNeedsPolynomial) {
  console::ConsoleCapture quiet;
  // The override is compared case-sensitively: "Polynomial" matches nothing, so the CV winner is
  // used and force_degree 3 is ignored.
  const auto r = study.pod("Length", 6.0, {.n_boot = 0, .model_override = "Polynomial", .force_degree = 3});
  EXPECT_EQ(r.mean_model.key(), *study.cv_winner_key);
  EXPECT_EQ(r.mean_model.forced_model_, false);
  const auto p = study.pod("Length", 6.0, {.n_boot = 0, .model_override = "polynomial"});
  // Without a degree: the best-scoring polynomial.
  double best = INFINITY;
  pod::ModelKey best_key;
  for (const auto& [k, s] : study.cv_scores_cache) {
    if (k.is_polynomial() && s < best) best = s, best_key = k;
  }
  EXPECT_EQ(p.mean_model.key(), best_key);
}

// gtest finds this PrintTo through argument-dependent lookup and prints a failing case by its name
// instead of dumping its bytes.
struct PodErrorCase;
void PrintTo(const PodErrorCase& c, std::ostream* os);

struct PodErrorCase {
  const char* name;
  std::vector<std::string> pois;
  PodOptions options;
  const char* message;
  std::size_t lines_before;  // console lines printed before the error (after validation)
};

void PrintTo(const PodErrorCase& c, std::ostream* os) { *os << c.name; }

class StudyPodErrors : public ::testing::TestWithParam<PodErrorCase> {};

TEST_P(StudyPodErrors, RaiseTheDocumentedErrorAfterTheDocumentedLines) {
  auto study = loaded_study();
  console::ConsoleCapture cap;
  try {
    (void)study.pod(GetParam().pois, 6.0, GetParam().options);
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  // Two validation lines come first: the study had not been validated.
  const auto lines = cap.lines();
  // Argument checks that fail before the analysis starts add no lines. DegreeNotFitted fails after
  // three lines of the protocol.
  ASSERT_EQ(lines.size(), 2 + GetParam().lines_before);
  EXPECT_EQ(lines[0], "Running validation...");
  // A failed call leaves no result record.
  EXPECT_FALSE(study.pod_results.has_value());
}

// A slice value is checked as a range from the value to itself, so an infinite value (as a number
// or as the text "-inf") is reported as (v, v).
INSTANTIATE_TEST_SUITE_P(
    Cases, StudyPodErrors,
    ::testing::Values(
        PodErrorCase{"ThreePois", {"Length", "Angle", "Roughness"}, {.n_boot = 0},
                     "tessaron currently only supports plotting 1 or 2 Parameters of Interest. Please move additional "
                     "variables to 'nuisance_col' or 'slice_values'.",
                     0},
        PodErrorCase{"UnknownPoi", {"Depth"}, {.n_boot = 0}, "Variable 'Depth' is not in the initialized input_cols.", 0},
        PodErrorCase{"UnknownNuisance", {"Length"}, {.nuisance_cols = {"Signal"}, .n_boot = 0},
                     "Variable 'Signal' is not in the initialized input_cols.", 0},
        PodErrorCase{"PoiAlsoNuisance", {"Length"}, {.nuisance_cols = {"Length"}, .n_boot = 0},
                     "Variable 'Length' is given more than once among the PoIs and nuisances.", 0},
        PodErrorCase{"BadSlice", {"Length"}, {.slice_values = OrderedMap<std::string, Cell>{{"Angle", "steep"}}, .n_boot = 0},
                     "Slice value for 'Angle' is not a number: 'steep'", 0},
        PodErrorCase{"InfiniteSlice", {"Length"}, {.slice_values = OrderedMap<std::string, Cell>{{"Angle", Cell(INFINITY)}}, .n_boot = 0},
                     "Nuisance range of 'Angle' must be finite, got (inf, inf)", 0},
        PodErrorCase{"InfiniteSliceText", {"Length"}, {.slice_values = OrderedMap<std::string, Cell>{{"Roughness", "-inf"}}, .n_boot = 0},
                     "Nuisance range of 'Roughness' must be finite, got (-inf, -inf)", 0},
        PodErrorCase{"DegreeNotFitted", {"Length"}, {.n_boot = 0, .model_override = "polynomial", .force_degree = 11},
                     "Polynomial degree 11 was requested, but it is not available in the cache.", 3}),
    [](const auto& info) { return info.param.name; });

TEST(StudyPodData, AValueWhosePolynomialTermsOverflowIsNamed) {
  // 1e308 is a finite number, so validation keeps the row.
  DataTable data = inspection_data(40);
  std::vector<double> angle = data.numbers("Angle");
  // Row 25's Angle becomes 1e308. Its square already exceeds the largest double, so the polynomial
  // terms overflow while the value itself passes validation.
  angle[25] = 1e308;
  data.set_column("Angle", angle);
  SimulationStudy s;
  console::ConsoleCapture cap;
  s.add_data(data, {.outcome_col = "Signal"});
  try {
    (void)s.pod("Length", 6.0, {.n_boot = 0});
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "Column 'Angle' holds the value 1e+308, whose polynomial terms up to degree 10 overflow; rescale the "
                 "column.");
  }
  // The row is kept in clean_data; the error names the column and value instead.
  EXPECT_EQ(s.clean_data.n_rows(), 40u);
}

TEST(StudyPodData, NoValidDataAndKrigingAbsentForLargeStudies) {
  {
    SimulationStudy s;
    console::ConsoleCapture cap;
    // Seven rows leave no valid data for the analysis.
    s.add_data(inspection_data(7), {.outcome_col = "Signal"});
    EXPECT_THROW(
        {
          try {
            (void)s.pod("Length", 1.0, {.n_boot = 0});
          } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Cannot run PoD analysis: No valid data available.");
            throw;
          }
        },
        InvalidArgument);
    // add_data prints first, so validation begins on the second captured line.
    EXPECT_THAT(cap.lines()[1], ::testing::StartsWith("Running validation..."));
  }
  {
    // One input keeps the ten polynomial fits on 1001 rows cheap.
    auto big = inspection_data(1001).select({"Length", "Signal"});
    SimulationStudy s;
    console::ConsoleCapture cap;
    s.add_data(big, {.outcome_col = "Signal"});
    // Drops add_data's lines so that the list below starts with validation.
    cap.clear();
    try {
      (void)s.pod("Length", 5.0, {.n_boot = 0, .model_override = "kriging"});
      FAIL();
    } catch (const InvalidArgument& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Kriging model was requested but is not available in the cache."));
    }
    // Above 1000 rows Kriging is not fitted, and the request by name fails right after the notice.
    EXPECT_THAT(cap.lines(),
                ElementsAre("Running validation...", "Validation passed. 1001 valid rows ready.",
                            "--- Starting Reliability Analysis (PoIs: ['Length'] - Nuisance: []) ---",
                            "1. Training all surrogate models (Cache Miss)...",
                            "Skipping Kriging evaluation to prevent timeout (Dataset N=1001 > 1000)."));
    // The ten polynomial fits stay in layer 1 after the error.
    EXPECT_EQ(s.models_cache.size(), 10u);  // layer 1 stays filled
  }
}

TEST(StudyUpdateSlice, BeforeAnyAnalysisReturnsNothingAndPrintsNothing) {
  auto study = loaded_study();
  console::ConsoleCapture cap;
  // Without an earlier analysis, update_slice returns an empty optional.
  EXPECT_FALSE(study.update_slice({{"Angle", 5.0}}).has_value());
  EXPECT_TRUE(cap.lines().empty());
}

TEST(StudyUpdateSlice, RerunsTheLatestAnalysisWithThePinnedModel) {
  auto study = loaded_study();
  console::ConsoleCapture cap;
  (void)study.pod("Length", 6.0, {.n_boot = 0, .model_override = "polynomial", .force_degree = 2});
  cap.clear();
  // The rerun keeps the degree-2 model pinned by the last call. The new slice is a new key, so the
  // curve is integrated afresh.
  const auto r = study.update_slice({{"Angle", 40.0}, {"Roughness", 0.1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mean_model.key(), pod::ModelKey::polynomial(2));
  EXPECT_EQ(r->slice_values.at("Angle"), 40.0);
  EXPECT_THAT(cap.lines(), ::testing::Contains("3. Integrating PoD Curve from Scratch (Cache Miss)..."));
}

TEST(StudyEstimate, WorkedValues) {
  struct Case {
    std::size_t n;
    const char* model;
    int n_boot, n_nuisances;
    std::optional<int> n_jobs;
    bool cached;
    double expected;
  };
  // Worked cases. The first gives 0.2 + 1.152 + 2.0 + 0.002 + 0.5 = 3.854. At 2000 rows the term
  // with 0.4 cubed is absent. A cached model cuts 50 rows to 0.0005 + 0.002 + 0.5. n_jobs −1 with
  // 8 cores divides the bootstrap by 7, and an empty n_jobs leaves it undivided.
  const Case cases[] = {
      {200, "auto", 0, 0, 1, false, 100 * (0.001 * 2) + 12 * (std::pow(0.4, 3) * 1.5) + 2.0 + 0.002 + 0.5},
      {2000, "auto", 0, 0, 1, false, 100 * (0.001 * 20) + 2.0 + 0.002 + 0.5},
      {50, "auto", 0, 0, 1, true, 0.001 * 0.5 + 0.002 + 0.5},
      {200, "polynomial", 1000, 1, -1, true, (0.001 * 2 + 0.08) * 1000 / 7 + 0.5},
      {500, "kriging", 1000, 0, 1, true, (1.5 + 0.02) * 1000 / 1 + 0.5},
      {500, "Kriging", 1000, 2, -1, true, (1.5 + 0.6) * 1000 / 7 + 0.5},
      {500, "kriging", 1000, 2, std::nullopt, true, (1.5 + 0.6) * 1000 + 0.5},
  };
  for (const auto& c : cases) {
    SimulationStudy s;
    console::ConsoleCapture quiet;
    s.add_data(inspection_data(c.n).select({"Length", "Signal"}), {.outcome_col = "Signal"});
    // A cached polynomial marks layer 1 as filled, which is what a case's cached flag stands for.
    if (c.cached) s.models_cache.insert_or_assign(pod::ModelKey::polynomial(1), pod::MeanModel());
    // The last argument, 8, is the core count the estimate divides by when n_jobs is −1.
    EXPECT_NEAR(s.estimate_compute_time(c.model, c.n_boot, c.n_nuisances, c.n_jobs, 8), c.expected, 1e-9)
        << c.n << " " << c.model;
  }
  // A study with no data is estimated at 0.
  EXPECT_EQ(SimulationStudy().estimate_compute_time("auto", 0, 0, 1), 0.0);
}

}  // namespace
}  // namespace tessaron

// ---------------------------------------------------------------------------
// The figure set.

namespace tessaron {
namespace {

TEST(StudyVisualise, WithoutResultsPrintsANoticeAndLeavesTheRegistry) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  // Without results a notice is printed and no figure is registered.
  s.visualise(false);
  EXPECT_THAT(cap.lines(), ElementsAre("No PoD results found. Please run .pod() first."));
  EXPECT_TRUE(s.plots.empty());
}

TEST(StudyVisualise, OnePoiRegistryBandAndSavedFiles) {
  auto study = loaded_study();
  console::ConsoleCapture cap;
  (void)study.pod("Length", 6.0, kForcedLinear);
  study.visualise(false);
  // One PoI registers these three figures, in this order.
  EXPECT_EQ(study.plots.keys(), (std::vector<std::string>{"model_selection", "signal_model", "pod_curve"}));
  const auto first_signal = study.plots.at("signal_model");

  // The signal figure carries the band evaluated with the nuisance at its
  // clean median and the slice at its value.
  const auto& r = *study.pod_results;
  // Rebuilds the band: Length on the grid, Angle at its clean median and Roughness at the slice
  // value. The local standard deviation then comes from the fit's residuals and bandwidth.
  Eigen::MatrixXd eval(100, 3);
  eval.col(0) = r.X_eval.col(0);
  eval.col(1).setConstant(stats::median(study.clean_data.numbers("Angle")));
  eval.col(2).setConstant(r.slice_values.at("Roughness"));
  const Eigen::VectorXd sd = pod::predict_local_std(r.X, r.residuals, eval, r.bandwidth);
  const auto& ax = *first_signal->axes().front();
  bool band_found = false;
  for (const auto* line : ax.lines()) {
    // A 100-point line whose value at index 50 equals mean + 2 sd within 1e-9 counts as the band's
    // upper edge.
    if (line->y.size() == 100 && std::abs(line->y[50] - (r.curves.mean_response(50) + 2 * sd(50))) < 1e-9) {
      band_found = true;
    }
  }
  EXPECT_TRUE(band_found);

  // A second call replaces the figures; a save path writes three PNGs.
  const auto dir = std::filesystem::temp_directory_path() / ("tessaron_vis_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  cap.clear();
  study.visualise(false, (dir / "run1").string());
  // A second call builds new figure objects in place of the old ones.
  EXPECT_NE(study.plots.at("signal_model"), first_signal);
  EXPECT_THAT(cap.lines(), ElementsAre("Plots saved to " + (dir / "run1").string() + "_*.png"));
  // The signal_model figure is saved with the suffix _signal.
  for (const char* suffix : {"_model_selection.png", "_signal.png", "_pod.png"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string("run1") + suffix))) << suffix;
  }
  cap.clear();
  // An empty save path writes nothing and prints nothing.
  study.visualise(false, std::string());
  EXPECT_TRUE(cap.lines().empty());
  std::filesystem::remove_all(dir);

  // New data empty the registry with the caches.
  study.add_data(inspection_data(5, 9), {.outcome_col = "Signal"});
  EXPECT_TRUE(study.plots.empty());
}

TEST(StudyVisualise, TwoPoisDrawSurfaces) {
  auto study = loaded_study();
  console::ConsoleCapture cap;
  (void)study.pod(std::vector<std::string>{"Length", "Angle"}, 6.0,
                  {.n_boot = 0, .model_override = "polynomial", .force_degree = 2});
  study.visualise(false);
  ASSERT_TRUE(study.plots.contains("pod_curve"));
  const auto& pod_axes = *study.plots.at("pod_curve")->axes().front();
  // The PoD figure of a surface names Length in its title and carries a colorbar.
  EXPECT_THAT(pod_axes.title(), ::testing::HasSubstr("Length"));
  EXPECT_FALSE(study.plots.at("pod_curve")->colorbars().empty());
}

}  // namespace
}  // namespace tessaron
