/*
 * Chooses and labels axis ticks. For linear axes, `nice_ticks` picks majors on a 1, 2, 2.5, 5 or
 * 10 step, `minor_ticks` subdivides that step, and `format_ticks` gives every label the same
 * number of decimals, pulling out a power of ten for very large or small values. `compute_ticks`
 * runs that chain, or for log axes places majors on powers of ten as superscript markup, falling
 * back to plain 1-2-5 labels when less than a decade shows.
 */
#include "figure/ticker.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tessaron::figure {
namespace {

// A Unicode minus sign, used in labels in place of the hyphen.
constexpr const char* kMinus = "\u2212";

// The slack is relative to the span, so ticks a rounding error past either end still count as in
// view.
bool in_view(double t, double lo, double hi) {
  const double tol = 1e-10 * std::max(std::abs(hi - lo), 1e-300);
  return t >= lo - tol && t <= hi + tol;
}

// Snaps residue from `start + k * step`, far smaller than the step, to an exact 0.
double clean_zero(double v, double step) { return std::abs(v) < 1e-10 * step ? 0.0 : v; }

// For example, −3 gives "10<sup>−3</sup>", which needs markup on when drawn.
std::string superscript_exponent(int k) {
  return fmt::format("10<sup>{}{}</sup>", k < 0 ? kMinus : "", std::abs(k));
}

}  // namespace

// For 0..7 with `max_bins` 5, `raw` is 1.4 and `scale` 1, so the first step is 2 and the ticks are
// 0, 2, 4, 6. Non-finite bounds give no ticks; equal bounds give just that value.
std::vector<double> nice_ticks(double lo, double hi, int max_bins) {
  if (!(std::isfinite(lo) && std::isfinite(hi))) return {};
  if (lo > hi) std::swap(lo, hi);
  if (hi - lo <= 0.0) return {lo};
  max_bins = std::max(1, max_bins);
  const double raw = (hi - lo) / max_bins;
  const double scale = std::pow(10.0, std::floor(std::log10(raw)));
  static constexpr double kSteps[] = {1.0, 2.0, 2.5, 5.0, 10.0};
  // The smallest nice step that keeps within max_bins; a smaller one only
  // when fewer than two ticks would otherwise remain in view.
  int first = 4;
  for (int i = 0; i < 5; ++i) {
    if (kSteps[i] * scale >= raw * (1 - 1e-12)) {
      first = i;
      break;
    }
  }
  std::vector<double> ticks;
  for (int i = first; i >= 0; --i) {
    const double step = kSteps[i] * scale;
    ticks.clear();
    // The first multiple of the step at or above `lo`; the small bias stops a value like
    // 2.0000000001 steps being pushed up one.
    const double start = std::ceil(lo / step - 1e-9) * step;
    for (int k = 0;; ++k) {
      const double t = clean_zero(start + k * step, step);
      if (t > hi + 1e-9 * step) break;
      if (in_view(t, lo, hi)) ticks.push_back(t);
      // Caps the loop at about a thousand candidates.
      if (k > 1000) break;
    }
    if (ticks.size() >= 2) break;
  }
  return ticks;
}

// Needs at least two majors to learn the step. Steps with mantissa 1 or 5 split into 5 and the
// rest (2, 2.5) into 4: a step of 2 gives minors every 0.5, a step of 2.5 every 0.625.
std::vector<double> minor_ticks(const std::vector<double>& major, double lo, double hi) {
  if (major.size() < 2) return {};
  const double step = major[1] - major[0];
  const double mant = step / std::pow(10.0, std::floor(std::log10(step) + 1e-12));
  const bool fives = std::abs(mant - 1.0) < 1e-6 || std::abs(mant - 5.0) < 1e-6 || std::abs(mant - 10.0) < 1e-6;
  const int ndiv = fives ? 5 : 4;
  const double minor_step = step / ndiv;
  std::vector<double> out;
  const double start = std::ceil(lo / minor_step - 1e-9) * minor_step;
  for (int k = 0; k < 10000; ++k) {
    const double t = clean_zero(start + k * minor_step, minor_step);
    if (t > hi + 1e-9 * minor_step) break;
    const bool on_major = std::any_of(major.begin(), major.end(),
                                      [&](double m) { return std::abs(m - t) < 1e-6 * minor_step; });
    if (!on_major && in_view(t, lo, hi)) out.push_back(t);
  }
  return out;
}

// The sign is added only when a nonzero digit shows, so −0.001 at 2 decimals prints "0.00" rather
// than a negative zero.
std::string format_tick_value(double v, int decimals) {
  std::string s = fmt::format("{:.{}f}", std::abs(v), decimals);
  const bool zero = s.find_first_not_of("0.") == std::string::npos;
  if (v < 0 && !zero) s = kMinus + s;
  return s;
}

// An offset power is used only when the largest magnitude is at least 1e6 or below 1e-4. Decimals
// are the fewest, up to 12, that make every scaled tick a whole number: 0, 0.5, 1 give "0.0",
// "0.5", "1.0"; 2e6, 4e6 give "2", "4" with offset "1e6".
std::vector<std::string> format_ticks(const std::vector<double>& ticks, std::string* offset_text) {
  if (offset_text) offset_text->clear();
  if (ticks.empty()) return {};
  double biggest = 0.0;
  for (double t : ticks) biggest = std::max(biggest, std::abs(t));
  int oom = 0;
  if (biggest > 0.0) {
    const int o = static_cast<int>(std::floor(std::log10(biggest)));
    if (o >= 6 || o <= -5) oom = o;
  }
  const double factor = std::pow(10.0, oom);
  int decimals = 0;
  for (; decimals < 12; ++decimals) {
    const double m = std::pow(10.0, decimals);
    const bool exact = std::all_of(ticks.begin(), ticks.end(), [&](double t) {
      const double v = t / factor * m;
      return std::abs(v - std::round(v)) < 1e-6 * std::max(1.0, std::abs(v)) + 1e-9;
    });
    if (exact) break;
  }
  std::vector<std::string> out;
  out.reserve(ticks.size());
  for (double t : ticks) out.push_back(format_tick_value(t / factor, decimals));
  if (oom != 0 && offset_text) *offset_text = fmt::format("1e{}{}", oom < 0 ? kMinus : "", std::abs(oom));
  return out;
}

TickSet compute_ticks(Scale scale, double lo, double hi, int max_bins, bool with_minor) {
  TickSet ts;
  if (lo > hi) std::swap(lo, hi);
  if (scale == Scale::Linear) {
    ts.major = nice_ticks(lo, hi, max_bins);
    ts.labels = format_ticks(ts.major, &ts.offset_text);
    if (with_minor) ts.minor = minor_ticks(ts.major, lo, hi);
    return ts;
  }
  // A log axis needs a positive lower bound and a finite upper one; otherwise every list stays
  // empty.
  if (!(lo > 0.0) || !std::isfinite(hi)) return ts;
  const int d0 = static_cast<int>(std::floor(std::log10(lo) + 1e-12));
  const int d1 = static_cast<int>(std::ceil(std::log10(hi) - 1e-12));
  const int decades = d1 - d0;
  // For 12 decades and 5 bins the stride is 3, so only exponents divisible by 3 are labelled.
  const int stride = std::max(1, static_cast<int>(std::ceil(static_cast<double>(decades) / std::max(1, max_bins))));
  for (int k = d0; k <= d1; ++k) {
    const double v = std::pow(10.0, k);
    if (in_view(v, lo, hi) && (k % stride == 0)) {
      ts.major.push_back(v);
      ts.labels.push_back(superscript_exponent(k));
    }
  }
  ts.markup = true;
  std::vector<double> minor;
  for (int k = d0 - 1; k <= d1; ++k) {
    for (int m = 2; m <= 9; ++m) {
      const double v = m * std::pow(10.0, k);
      if (in_view(v, lo, hi)) minor.push_back(v);
    }
  }
  // For 2..30 only 10 is a power in view; the 1-2-5 set gives 2, 5, 10, 20 as plain labels, and
  // those values are then dropped from the minors.
  if (ts.major.size() < 2) {
    // Less than a decade in view: label 1-2-5 steps (or every integer
    // multiple) so that the axis still reads.
    for (const auto& set : {std::vector<int>{1, 2, 5}, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
      std::vector<double> major;
      for (int k = d0 - 1; k <= d1; ++k) {
        for (int m : set) {
          const double v = m * std::pow(10.0, k);
          if (in_view(v, lo, hi)) major.push_back(v);
        }
      }
      ts.major = major;
      if (major.size() >= 2) break;
    }
    ts.markup = false;
    ts.labels.clear();
    for (double v : ts.major) {
      // Enough decimals to show the leading digit: 0.2 gets 1, and values of 1 or more get 0.
      const int dec = std::max(0, -static_cast<int>(std::floor(std::log10(v) + 1e-12)));
      ts.labels.push_back(format_tick_value(v, dec));
    }
    std::erase_if(minor, [&](double v) {
      return std::any_of(ts.major.begin(), ts.major.end(), [&](double m) { return std::abs(m - v) < 1e-9 * v; });
    });
  }
  // The log branch never sets an offset text.
  if (with_minor) ts.minor = std::move(minor);
  return ts;
}

}  // namespace tessaron::figure
