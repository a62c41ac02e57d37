// Tick placement and tick-label text for linear and logarithmic axes.
//
// Linear axes get "nice" steps (1, 2, 2.5 or 5 times a power of ten) chosen
// so that no more than a given number of intervals fit the view, the way
// plotting users expect; labels share one number of decimals and switch to a
// common power-of-ten factor for very large or very small values. Log axes
// get one major tick per decade (thinned when there are many) and minor
// ticks at 2..9 times each decade.
#pragma once

#include <string>
#include <vector>

namespace tessaron::figure {

enum class Scale { Linear, Log };

struct TickSet {
  std::vector<double> major;          ///< positions in data units, inside the view
  std::vector<std::string> labels;    ///< one per major tick
  std::vector<double> minor;          ///< minor positions (may be empty)
  bool markup = false;                ///< labels are Pango markup (exponents)
  std::string offset_text;            ///< common factor, e.g. "1e6", or empty
};

/// Nice major tick positions inside [lo, hi] with at most `max_bins` intervals.
[[nodiscard]] std::vector<double> nice_ticks(double lo, double hi, int max_bins);
/// Minor ticks between nice major ticks: five per interval for steps of 1
/// or 5 times a power of ten, four otherwise.
[[nodiscard]] std::vector<double> minor_ticks(const std::vector<double>& major, double lo, double hi);
/// Labels of linear ticks with a common number of decimals; sets
/// `offset_text` when a common power-of-ten factor was taken out.
[[nodiscard]] std::vector<std::string> format_ticks(const std::vector<double>& ticks, std::string* offset_text);
/// A number as a tick label: shortest fixed form, Unicode minus sign.
[[nodiscard]] std::string format_tick_value(double v, int decimals);

/// Everything an axis needs to draw its ticks.
[[nodiscard]] TickSet compute_ticks(Scale scale, double lo, double hi, int max_bins, bool with_minor);

}  // namespace tessaron::figure
