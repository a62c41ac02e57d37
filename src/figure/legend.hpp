// Legends: a framed list of labelled handles placed inside or around a panel.
//
// A legend is captured when it is asked for (from the panel's labelled
// artists, or from handles given explicitly), laid out in one or more
// columns (filled column by column) and placed by name ("upper right",
// "lower center", ... or "best", which picks the first of the standard
// places that hides the fewest data points, line segments and texts). With an
// anchor point, the named corner of the legend sits at that point given in
// panel fractions, which is how legends are put above or beside a panel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "figure/artists.hpp"

namespace tessaron::figure {

struct LegendOptions {
  std::string loc = "best";              ///< "best", "upper right", "lower center", "center", ...
  std::optional<Point> bbox_to_anchor{};   ///< anchor in panel fractions; loc names the legend's corner there
  int ncol = 1;
  bool frameon = true;
  double fontsize = 10.0;                ///< points
  double framealpha = 0.8;
  std::string title{};
};

class Legend {
 public:
  Legend(std::vector<LegendEntry> entries, LegendOptions options);

  [[nodiscard]] const std::vector<LegendEntry>& entries() const { return entries_; }
  [[nodiscard]] const LegendOptions& options() const { return options_; }
  [[nodiscard]] std::vector<std::string> labels() const;

  /// Size of the legend box in pixels.
  [[nodiscard]] Point size(const Renderer& r) const;
  /// Where the legend goes for a panel drawn with `t` holding `artists`.
  [[nodiscard]] Rect place(const Renderer& r, const DataTransform& t,
                           const std::vector<const Artist*>& artists) const;
  /// The location name "best" resolved to (the others return themselves).
  [[nodiscard]] std::string resolved_loc(const Renderer& r, const DataTransform& t,
                                         const std::vector<const Artist*>& artists) const;
  void draw(const Renderer& r, const Rect& where) const;

 private:
  [[nodiscard]] Rect place_at(const Renderer& r, const DataTransform& t, int code) const;

  std::vector<LegendEntry> entries_{};
  LegendOptions options_;
  int code_;  // 0 = best, 1..10 the standard places
};

}  // namespace tessaron::figure
