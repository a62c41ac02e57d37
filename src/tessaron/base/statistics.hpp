// Descriptive statistics over plain vectors of numbers.
//
// These are the definitions every module shares: the median as the middle
// value or the mean of the two middle values, the sample standard deviation
// (n - 1), and percentiles by linear interpolation between order statistics
// (h = (n-1)p/100; the 10th percentile of 1..5 is 1.4). Missing values (NaN)
// are skipped by the functions whose names say so; the others take the
// values as they are.
#pragma once

#include <span>
#include <vector>

namespace tessaron::stats {

/// The values that are not NaN, in order.
[[nodiscard]] std::vector<double> non_missing(std::span<const double> values);

/// Mean; NaN for no values.
[[nodiscard]] double mean(std::span<const double> values);
/// Median; NaN for no values.
[[nodiscard]] double median(std::span<const double> values);
/// Sample standard deviation (divides by n - 1); NaN for fewer than two values.
[[nodiscard]] double sample_std(std::span<const double> values);
/// Population standard deviation (divides by n); NaN for no values.
[[nodiscard]] double population_std(std::span<const double> values);
/// Percentile p in [0, 100] by linear interpolation; NaN for no values.
[[nodiscard]] double percentile(std::span<const double> values, double p);
/// Several percentiles of the same values with one sort.
[[nodiscard]] std::vector<double> percentiles(std::span<const double> values, std::span<const double> ps);
/// Percentile of already sorted values (ascending, no NaN).
[[nodiscard]] double percentile_sorted(std::span<const double> sorted, double p);

}  // namespace tessaron::stats
