// Targeted refinement: graveyard filter, gap filling, committee sampling and
// the strategy walk over the diagnostics report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/design/adaptive.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::adaptive {
namespace {

using ::testing::ElementsAre;

// x1 covers [0, 4] and [8, 10] (largest gap 4..8, ratio 0.4); x2 covers
// [0, 10] evenly; y = 10 + x1 + x2 exactly, so fit and bootstrap pass.
DataTable gap_in_x1() {
  std::vector<double> x1, x2, y;
  for (int i = 0; i <= 16; ++i) x1.push_back(0.25 * i);
  for (int i = 0; i <= 8; ++i) x1.push_back(8.0 + 0.25 * i);
  const int n = static_cast<int>(x1.size());  // 26
  // Since 7 and 26 share no factor, (i * 7) % 26 visits each of 0..25 once, so x2 takes every
  // value 0, 0.4, ..., 10 exactly once but in an order unrelated to x1, e.g. i = 1 gives 10 * 7 /
  // 25 = 2.8.
  for (int i = 0; i < n; ++i) x2.push_back(10.0 * ((i * 7) % n) / (n - 1));
  for (int i = 0; i < n; ++i) y.push_back(10.0 + x1[static_cast<std::size_t>(i)] + x2[static_cast<std::size_t>(i)]);
  return DataTable::from_numeric_columns({{"x1", x1}, {"x2", x2}, {"y", y}});
}

// Both inputs have a gap and the outcome alternates around zero: every test fails.
DataTable everything_fails() {
  auto df = gap_in_x1();
  std::vector<double> x2, y;
  const auto x1 = df.numbers("x1");
  for (std::size_t i = 0; i < x1.size(); ++i) {
    // Since 5 and 26 share no factor, (i * 5) % 26 is a shuffle of the row indices, so x2 holds
    // each x1 value halved exactly once: 0..2 and 4..5.
    x2.push_back(x1[(i * 5) % x1.size()] * 0.5);  // gap 2..4 of range 5
    // Alternating +1 and -1 leaves no smooth trend for any polynomial to follow.
    y.push_back(i % 2 == 0 ? 1.0 : -1.0);
  }
  df.set_column("x2", x2);
  df.set_column("y", y);
  return df;
}

// b is a shuffle of 0..n-1 only when n shares no factor with 7, as for the 8, 20, 40 and 60 used
// below; y is exactly linear in a and b.
DataTable dense_linear(int n) {
  std::vector<double> a, b, y;
  for (int i = 0; i < n; ++i) {
    a.push_back(static_cast<double>(i));
    b.push_back(static_cast<double>((i * 7) % n));
    y.push_back(100.0 + a.back() + 2.0 * b.back());
  }
  return DataTable::from_numeric_columns({{"a", a}, {"b", b}, {"y", y}});
}

// Reads every cell of the column back as text, so reason columns can be compared as strings.
std::vector<std::string> texts(const DataTable& t, const std::string& col) {
  std::vector<std::string> out;
  for (const auto& c : t.column(col)) out.push_back(c.as_text());
  return out;
}

// ---------------------------------------------------------------------------
// _filter_by_graveyard

TEST(FilterByGraveyard, CandidateExactlyAtTheThresholdIsDropped) {
  // Joint range of x is [0, 1], so normalised distances are raw distances.
  const auto cand = DataTable::from_numeric_columns({{"x", {0.0, 1.0, 0.5}}});
  const auto grave = DataTable::from_numeric_columns({{"x", {0.05}}});
  // The candidate at 0.0 lies exactly 0.05 from the failure and is dropped, so a distance equal to
  // the default threshold already counts as too close.
  const auto kept = _filter_by_graveyard(cand, grave, {"x"});
  EXPECT_THAT(kept.labels(), ElementsAre(1, 2));
  const auto nearer = DataTable::from_numeric_columns({{"x", {0.0500001}}});
  // At 0.0500001 the distance is just beyond the threshold, so all three candidates stay.
  EXPECT_THAT(_filter_by_graveyard(cand, nearer, {"x"}).labels(), ElementsAre(0, 1, 2));
  EXPECT_THAT(_filter_by_graveyard(cand, grave, {"x"}, {.threshold = 0.04}).labels(), ElementsAre(0, 1, 2));
}

TEST(FilterByGraveyard, ConstantColumnIsDividedByOne) {
  // b has a joint range of zero, so its differences (all zero) are divided by one; distances then
  // come from a alone, 0.5 for both candidates, and both rows stay.
  const auto cand = DataTable::from_numeric_columns({{"a", {0.0, 1.0}}, {"b", {7.0, 7.0}}});
  const auto grave = DataTable::from_numeric_columns({{"a", {0.5}}, {"b", {7.0}}});
  EXPECT_EQ(_filter_by_graveyard(cand, grave, {"a", "b"}).n_rows(), 2u);
}

TEST(FilterByGraveyard, DistanceUsesAllInputsAndJointRanges) {
  // Joint ranges: a in [0, 10], b in [0, 100]; the failure (1, 10) is at
  // normalised distance sqrt(0.1^2 + 0.1^2) from (0, 0) and 0.03 from (1.3, 10).
  const auto cand = DataTable::from_numeric_columns({{"a", {0.0, 1.3, 10.0}}, {"b", {0.0, 10.0, 100.0}}});
  const auto grave = DataTable::from_numeric_columns({{"a", {1.0}}, {"b", {10.0}}, {"y", {5.0}}});
  // sqrt(0.02) is about 0.141, above the threshold, so label 0 stays; 0.03 is below it, so label 1
  // goes; the y column of the graveyard is ignored because only the listed inputs count.
  EXPECT_THAT(_filter_by_graveyard(cand, grave, {"a", "b"}).labels(), ElementsAre(0, 2));
}

TEST(FilterByGraveyard, NoFailuresOrUnusableFailuresFilterNothing) {
  // The filter keeps labels 0 and 2, so the equality checks below also prove that the original
  // labels survive an unfiltered pass.
  const auto cand = DataTable::from_numeric_columns({{"x", {0.0, 0.5, 1.0}}}).filter({true, false, true});
  EXPECT_EQ(_filter_by_graveyard(cand, DataTable(), {"x"}), cand);
  EXPECT_EQ(_filter_by_graveyard(cand, DataTable({"x"}), {"x"}), cand);
  // A missing cell or a text marks no region: such failures are skipped.
  const auto junk = DataTable::from_columns({{"x", {Cell::missing(), Cell("abc")}}});
  EXPECT_EQ(_filter_by_graveyard(cand, junk, {"x"}), cand);
  // ... while usable rows in the same graveyard still count, texts read as numbers.
  const auto mixed = DataTable::from_columns({{"x", {Cell::missing(), Cell("0.0")}}});
  // "0.0" is read as 0.0, so candidate label 0 at x = 0 is at distance zero and dropped; label 2
  // at x = 1 remains.
  EXPECT_THAT(_filter_by_graveyard(cand, mixed, {"x"}).labels(), ElementsAre(2));
}

TEST(FilterByGraveyard, GraveyardWithoutAnInputColumnIsRefused) {
  const auto cand = DataTable::from_numeric_columns({{"x", {0.0}}, {"z", {1.0}}});
  // z is an input but absent from the graveyard, which is an error, not a silent skip.
  EXPECT_THROW((void)_filter_by_graveyard(cand, DataTable::from_numeric_columns({{"x", {1.0}}}), {"x", "z"}),
               InvalidArgument);
}

// ---------------------------------------------------------------------------
// _fill_gaps

TEST(FillGaps, PointsLieInTheLargestGapAndTheOtherInputsInTheirRanges) {
  // The largest gap in x1 is 4..8, so each of the 12 points has x1 in [4, 8); the result holds
  // only the input columns, not y.
  const auto batch = _fill_gaps(gap_in_x1(), "x1", {"x1", "x2"}, 12);
  ASSERT_EQ(batch.n_rows(), 12u);
  EXPECT_EQ(batch.columns(), (std::vector<std::string>{"x1", "x2"}));
  for (double v : batch.numbers("x1")) {
    EXPECT_GE(v, 4.0);
    EXPECT_LT(v, 8.0);
  }
  for (double v : batch.numbers("x2")) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 10.0);
  }
}

TEST(FillGaps, FirstOfEqualGapsWins) {
  const auto df = DataTable::from_numeric_columns({{"x", {0.0, 1.0, 3.0, 4.0, 6.0}}});  // gaps 1,2,1,2
  // Both gaps 1..3 and 4..6 have length 2; every point lands in 1..3, the earlier one.
  for (double v : _fill_gaps(df, "x", {"x"}, 20).numbers("x")) {
    EXPECT_GE(v, 1.0);
    EXPECT_LT(v, 3.0);
  }
}

TEST(FillGaps, NonPositiveCountGivesAnEmptyTableWithTheInputColumns) {
  // Zero and negative counts are treated alike.
  for (std::int64_t n : {0, -2}) {
    const auto batch = _fill_gaps(gap_in_x1(), "x1", {"x1", "x2"}, n);
    EXPECT_EQ(batch.n_rows(), 0u);
    EXPECT_EQ(batch.columns(), (std::vector<std::string>{"x1", "x2"}));
  }
}

TEST(FillGaps, KeepsAwayFromFailuresAndGivesUpWhenTheyCoverEverything) {
  // Failures at x1 = 4..6 (x2 anywhere): survivors must be far from all of them.
  std::vector<double> g1, g2;
  // 21 by 21 failures cover x1 from 4 to 6 and x2 from 0 to 10, leaving the upper part of the 4..8
  // gap free.
  for (int i = 0; i <= 20; ++i)
    for (int j = 0; j <= 20; ++j) {
      g1.push_back(4.0 + 0.1 * i);
      g2.push_back(0.5 * j);
    }
  const auto grave = DataTable::from_numeric_columns({{"x1", g1}, {"x2", g2}});
  const auto batch = _fill_gaps(gap_in_x1(), "x1", {"x1", "x2"}, 15, {.graveyard = grave});
  EXPECT_EQ(batch.n_rows(), 15u);
  // Filtering the batch again against the same graveyard removes nothing, so each survivor is
  // already beyond the threshold.
  EXPECT_EQ(_filter_by_graveyard(batch, grave, {"x1", "x2"}).n_rows(), 15u);

  // A failure grid denser than the threshold over the whole gap blocks every candidate.
  std::vector<double> d1, d2;
  // 41 by 41 failures, 0.1 apart in x1 and 0.25 apart in x2, span the whole gap, so no candidate
  // is left.
  for (int i = 0; i <= 40; ++i)
    for (int j = 0; j <= 40; ++j) {
      d1.push_back(4.0 + 0.1 * i);
      d2.push_back(0.25 * j);
    }
  const auto wall = DataTable::from_numeric_columns({{"x1", d1}, {"x2", d2}});
  const auto none = _fill_gaps(gap_in_x1(), "x1", {"x1", "x2"}, 5, {.graveyard = wall});
  EXPECT_EQ(none.n_rows(), 0u);
  EXPECT_EQ(none.columns(), (std::vector<std::string>{"x1", "x2"}));
}

// ---------------------------------------------------------------------------
// _sample_uncertainty

// Committee spread at the given points, computed independently: degree by
// blocked 5-fold CV, members resampled with seeds 0..9.
std::vector<double> committee_spread(const DataTable& df, const Eigen::MatrixXd& points) {
  const Eigen::MatrixXd X = df.to_matrix({"a", "b"});
  const Eigen::VectorXd y = df.to_matrix({"y"}).col(0);
  const Eigen::Index n = X.rows();
  int best = 1;
  double best_score = std::numeric_limits<double>::infinity();
  // Degrees 1 to 3 are scored by mean squared error over five contiguous held-out blocks, not
  // shuffled folds.
  for (int d = 1; d <= 3; ++d) {
    double total = 0.0;
    Eigen::Index start = 0;
    for (Eigen::Index f = 0; f < 5; ++f) {
      // The first n % 5 folds get one extra row; with n = 40 every fold has 8 rows.
      const Eigen::Index size = n / 5 + (f < n % 5 ? 1 : 0);
      std::vector<Eigen::Index> train;
      for (Eigen::Index i = 0; i < n; ++i)
        if (i < start || i >= start + size) train.push_back(i);
      Eigen::MatrixXd Xt(static_cast<Eigen::Index>(train.size()), 2);
      Eigen::VectorXd yt(static_cast<Eigen::Index>(train.size()));
      for (std::size_t i = 0; i < train.size(); ++i) {
        Xt.row(static_cast<Eigen::Index>(i)) = X.row(train[i]);
        yt(static_cast<Eigen::Index>(i)) = y(train[i]);
      }
      const auto fit = pod::fit_polynomial(Xt, yt, d);
      // middleRows(start, size) is the held-out block; the fold's error is its mean squared
      // residual.
      total += (fit.predict(X.middleRows(start, size)) - y.segment(start, size)).squaredNorm() / size;
      start += size;
    }
    // Strict less-than keeps the lower degree when two degrees score the same.
    if (total / 5 < best_score) {
      best_score = total / 5;
      best = d;
    }
  }
  Eigen::MatrixXd preds(points.rows(), 10);
  // Ten bootstrap members, member m seeded with m, each drawing n rows with replacement.
  for (int m = 0; m < 10; ++m) {
    Rng rng(static_cast<std::uint64_t>(m));
    Eigen::MatrixXd Xb(n, 2);
    Eigen::VectorXd yb(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const auto s = static_cast<Eigen::Index>(uniform_index(rng, static_cast<std::uint64_t>(n)));
      Xb.row(i) = X.row(s);
      yb(i) = y(s);
    }
    preds.col(m) = pod::fit_polynomial(Xb, yb, best).predict(points);
  }
  std::vector<double> out;
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const double mean = preds.row(i).mean();
    // Population standard deviation over the ten predictions (dividing by 10, not 9).
    out.push_back(std::sqrt((preds.row(i).array() - mean).square().sum() / 10.0));
  }
  return out;
}

TEST(SampleUncertainty, ReturnsTheRequestedCountByAscendingSpread) {
  auto df = dense_linear(40);
  std::vector<double> y = df.numbers("y");
  // The sine wobble keeps the fits inexact, so the members disagree and the spread is above zero.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += 5.0 * std::sin(3.1 * static_cast<double>(i));
  df.set_column("y", y);
  const auto batch = _sample_uncertainty(df, {"a", "b"}, "y", 8);
  ASSERT_EQ(batch.n_rows(), 8u);
  EXPECT_EQ(batch.columns(), (std::vector<std::string>{"a", "b"}));
  for (double v : batch.numbers("a")) {
    EXPECT_GE(v, 0.0);
    // a in the data runs from 0 to 39, and the points stay inside [0, 39).
    EXPECT_LT(v, 39.0);
  }
  const auto spread = committee_spread(df, batch.to_matrix({"a", "b"}));
  // Spreads must not fall from one row to the next, allowing a relative slack of 1e-9 and an
  // absolute one of 1e-12 for rounding between the two computations.
  for (std::size_t i = 1; i < spread.size(); ++i) EXPECT_LE(spread[i - 1], spread[i] * (1 + 1e-9) + 1e-12);
  EXPECT_GT(spread.back(), 0.0);
}

TEST(SampleUncertainty, EmptyWhenNothingIsAskedOrEverythingIsTooCloseToAFailure) {
  const auto df = dense_linear(20);
  // Asking for zero rows still yields the input columns.
  EXPECT_EQ(_sample_uncertainty(df, {"a", "b"}, "y", 0).columns(), (std::vector<std::string>{"a", "b"}));
  std::vector<double> ga, gb;
  for (int i = 0; i <= 50; ++i)
    for (int j = 0; j <= 50; ++j) {
      // A 51 by 51 grid 0.38 apart covers the whole data box [0, 19] by [0, 19], so every
      // candidate is near a failure.
      ga.push_back(19.0 * i / 50);
      gb.push_back(19.0 * j / 50);
    }
  const auto wall = DataTable::from_numeric_columns({{"a", ga}, {"b", gb}});
  const auto none = _sample_uncertainty(df, {"a", "b"}, "y", 5, {.graveyard = wall});
  EXPECT_EQ(none.n_rows(), 0u);
  EXPECT_EQ(none.columns(), (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------------------
// generate_targeted_samples

TEST(GenerateTargetedSamples, AllTestsPassingGivesTheMessageAndAnEmptyTable) {
  console::ConsoleCapture capture;
  const auto out = generate_targeted_samples(dense_linear(60), {"a", "b"}, "y");
  // When everything passes, the result is a table without columns, unlike the empty results with
  // columns further down.
  EXPECT_EQ(out, DataTable());
  EXPECT_THAT(capture.lines(), ElementsAre("All diagnostic checks passed. No new samples needed."));
}

TEST(GenerateTargetedSamples, OneCoverageFailureGivesOneGapBatch) {
  console::ConsoleCapture capture;
  // Only x1 has a gap, so exactly one strategy line is printed and 7 rows come back, with
  // Refinement_Reason added after the inputs.
  const auto out = generate_targeted_samples(gap_in_x1(), {"x1", "x2"}, "y", {.n_new_per_fix = 7});
  EXPECT_THAT(capture.lines(), ElementsAre("Diagnostics flagged issues. Initiating Active Learning...",
                                           " -> Strategy: Exploration (Filling gaps in x1)"));
  ASSERT_EQ(out.n_rows(), 7u);
  EXPECT_EQ(out.columns(), (std::vector<std::string>{"x1", "x2", "Refinement_Reason"}));
  EXPECT_THAT(texts(out, "Refinement_Reason"), ::testing::Each(std::string("Gap in x1")));
  for (double v : out.numbers("x1")) {
    EXPECT_GE(v, 4.0);
    EXPECT_LT(v, 8.0);
  }
}

TEST(GenerateTargetedSamples, EveryFailureGivesGapBatchesThenOneUncertaintyBatch) {
  console::ConsoleCapture capture;
  const int n = 4;
  const auto out = generate_targeted_samples(everything_fails(), {"x1", "x2"}, "y", {.n_new_per_fix = n});
  EXPECT_THAT(capture.lines(), ElementsAre("Diagnostics flagged issues. Initiating Active Learning...",
                                           " -> Strategy: Exploration (Filling gaps in x1)",
                                           " -> Strategy: Exploration (Filling gaps in x2)",
                                           " -> Strategy: Exploitation (Targeting high uncertainty regions)"));
  // Two gap batches plus one uncertainty batch of 4 rows each make 12 rows.
  ASSERT_EQ(out.n_rows(), 3u * n);
  std::vector<DataTable::Label> expected(3 * n);
  std::iota(expected.begin(), expected.end(), 0);
  // Labels are renumbered 0..11 across the joined batches rather than kept per batch.
  EXPECT_EQ(out.labels(), expected);
  EXPECT_THAT(texts(out, "Refinement_Reason"),
              ElementsAre("Gap in x1", "Gap in x1", "Gap in x1", "Gap in x1", "Gap in x2", "Gap in x2", "Gap in x2",
                          "Gap in x2", "High Model Uncertainty", "High Model Uncertainty", "High Model Uncertainty",
                          "High Model Uncertainty"));
}

TEST(GenerateTargetedSamples, GraveyardLineOnlyForAGraveyardWithRows) {
  {
    console::ConsoleCapture capture;
    (void)generate_targeted_samples(gap_in_x1(), {"x1", "x2"}, "y", {.failed_data = DataTable({"x1", "x2", "y"})});
    EXPECT_EQ(capture.lines().size(), 2u);
  }
  console::ConsoleCapture capture;
  // Rows removed by validation can hold texts; they are counted but mark no region.
  const auto grave = DataTable::from_columns({{"x1", {Cell(6.0), Cell("abc")}}, {"x2", {Cell(5.0), Cell(1.0)}}});
  const auto out = generate_targeted_samples(gap_in_x1(), {"x1", "x2"}, "y", {.n_new_per_fix = 5, .failed_data = grave});
  EXPECT_THAT(capture.lines(), ElementsAre("Diagnostics flagged issues. Initiating Active Learning...",
                                           " -> Active Graveyard Tracker: Protecting against 2 known bad regions.",
                                           " -> Strategy: Exploration (Filling gaps in x1)"));
  EXPECT_EQ(out.n_rows(), 5u);
  // None of the new points lies within the threshold of the usable failure.
  EXPECT_EQ(_filter_by_graveyard(out, grave, {"x1", "x2"}).n_rows(), 5u);
}

TEST(GenerateTargetedSamples, ZeroPerFixGivesColumnsWithoutRows) {
  console::ConsoleCapture capture;
  // With zero per fix, the result has all columns including Refinement_Reason but no rows, not the
  // column-less table of the passing case.
  const auto out = generate_targeted_samples(everything_fails(), {"x1", "x2"}, "y", {.n_new_per_fix = 0});
  EXPECT_EQ(out.n_rows(), 0u);
  EXPECT_EQ(out.columns(), (std::vector<std::string>{"x1", "x2", "Refinement_Reason"}));
}

TEST(GenerateTargetedSamples, ValidationErrorsPropagate) {
  // With only 8 rows the call throws ValidationError instead of returning a table.
  EXPECT_THROW((void)generate_targeted_samples(dense_linear(8), {"a", "b"}, "y"), ValidationError);
}

}  // namespace
}  // namespace tessaron::adaptive
