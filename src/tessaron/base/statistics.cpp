/*
 * Computes the shared descriptive statistics over spans of doubles. Empty input gives NaN rather
 * than an error. Sorting and selection work on a copy, so the caller's values keep their order.
 * percentile and percentiles sort once and pass the sorted copy to percentile_sorted, which
 * interpolates between neighbouring values.
 */
#include "tessaron/base/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessaron::stats {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> non_missing(std::span<const double> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : values) {
    if (!std::isnan(v)) out.push_back(v);
  }
  return out;
}

double mean(std::span<const double> values) {
  if (values.empty()) return kNaN;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double median(std::span<const double> values) {
  if (values.empty()) return kNaN;
  std::vector<double> v(values.begin(), values.end());
  const std::size_t n = v.size();
  const std::size_t mid = n / 2;
  // nth_element puts the upper middle value at mid with every smaller value before it, so for even
  // n the lower middle value is the largest of those. Example: 4, 1, 3, 2 gives upper 3 and lower
  // 2, so the median is 2.5.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

namespace {
double sum_sq_dev(std::span<const double> values) {
  const double m = mean(values);
  double ss = 0.0;
  for (double v : values) ss += (v - m) * (v - m);
  return ss;
}
}  // namespace

double sample_std(std::span<const double> values) {
  if (values.size() < 2) return kNaN;
  return std::sqrt(sum_sq_dev(values) / static_cast<double>(values.size() - 1));
}

double population_std(std::span<const double> values) {
  if (values.empty()) return kNaN;
  return std::sqrt(sum_sq_dev(values) / static_cast<double>(values.size()));
}

double percentile_sorted(std::span<const double> sorted, double p) {
  const std::size_t n = sorted.size();
  if (n == 0) return kNaN;
  // Example: the 10th percentile of 1..5 gives h = 0.4 and i = 0, so the result is 1 + 0.4 × (2 −
  // 1) = 1.4. At p = 100, h = n − 1 and the missing upper neighbour falls back to lo.
  const double h = static_cast<double>(n - 1) * p / 100.0;
  const double fl = std::floor(h);
  auto i = static_cast<std::size_t>(std::clamp(fl, 0.0, static_cast<double>(n - 1)));
  const double lo = sorted[i];
  const double hi = (i + 1 < n) ? sorted[i + 1] : lo;
  return lo + (h - fl) * (hi - lo);
}

double percentile(std::span<const double> values, double p) {
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  return percentile_sorted(v, p);
}

std::vector<double> percentiles(std::span<const double> values, std::span<const double> ps) {
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  std::vector<double> out;
  out.reserve(ps.size());
  for (double p : ps) out.push_back(percentile_sorted(v, p));
  return out;
}

}  // namespace tessaron::stats
