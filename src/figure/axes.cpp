/*
 * Builds and renders one 2-D panel: each plotting call checks its inputs, fills an artist record,
 * takes a colour from one of two independent colour cycles when none is given, and hands the
 * artist to add(). View limits are either fixed by set_xlim/set_ylim or derived on every query
 * from the visible artists' bounds through auto_limits, and transform() packs them into the
 * DataTransform the artists draw with. render() paints the background, the artists in zorder with
 * the grid and spines slotted in between, then tick labels, axis labels, legend and title. It
 * returns the pixel union of all of it; with draw false it only measures, so layout can call it
 * before drawing.
 */
#include "figure/axes.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "figure/figure.hpp"

namespace tessaron::figure {
namespace {

// Tick and spine sizes are in points and become pixels through r.pt at drawing time.
constexpr double kMajorTickLen = 3.5, kMinorTickLen = 2.0, kMajorTickWidth = 0.8, kMinorTickWidth = 0.6;
constexpr double kTickPad = 3.5, kSpineWidth = 0.8, kTickFont = 10.0;

// Artists keep their own copy of the caller's data, so the spans need not outlive the call.
std::vector<double> to_vec(std::span<const double> s) { return {s.begin(), s.end()}; }

// Shared by every builder that pairs arrays; `what` names the calling method in the message.
void check_same_size(std::size_t a, std::size_t b, std::string_view what) {
  if (a != b) throw std::invalid_argument(fmt::format("{}: x has {} values but y has {}", what, a, b));
}

// Only "linear" and "log" are accepted; since this throws before set_xscale/set_yscale assign, a
// bad name leaves the scale unchanged.
Scale parse_scale(std::string_view s) {
  if (s == "linear") return Scale::Linear;
  if (s == "log") return Scale::Log;
  throw std::invalid_argument(fmt::format("'{}' is not an axis scale", s));
}

}  // namespace

// Pads the data range by 5% of its width on each side, measured in the axis's own space (log10 for
// log). Linear 0..10 gives m = 0.5 and (-0.5, 10.5); log 1..100 gives a = 0, b = 2, m = 0.1 and
// about (0.794, 125.9).
std::pair<double, double> auto_limits(double lo, double hi, bool has_data, Scale scale,
                                      const std::vector<double>& sticky) {
  // An empty panel still gets a usable view: (0, 1), or (1, 10) on a log axis.
  if (!has_data) return scale == Scale::Log ? std::pair{1.0, 10.0} : std::pair{0.0, 1.0};
  auto fwd = [&](double v) { return scale == Scale::Log ? std::log10(v) : v; };
  auto inv = [&](double v) { return scale == Scale::Log ? std::pow(10.0, v) : v; };
  double a = fwd(lo), b = fwd(hi);
  // A zero-width range is widened by 5% of its value: a = 4 gives 3.8..4.2, then the margin of
  // 0.02 makes 3.78..4.22. On a log axis this happens to the exponent.
  if (b - a <= 0.0) {
    // A single value: open a small window around it.
    const double d = a == 0.0 ? 0.05 : 0.05 * std::abs(a);
    a -= d, b += d;
  }
  const double m = 0.05 * (b - a);
  double new_lo = inv(a - m), new_hi = inv(b + m);
  // A sticky value only pulls a limit inward: it must lie at or beyond the data edge and inside
  // the padded limit. Bars from 0 to 10 with sticky 0 give (0, 10.5) instead of (-0.5, 10.5).
  for (double s : sticky) {
    if (s <= lo && s > new_lo) new_lo = s;
    if (s >= hi && s < new_hi) new_hi = s;
  }
  return {new_lo, new_hi};
}

// figure_ is a non-owning back-pointer to the figure that holds this panel.
Axes::Axes(Figure* figure, SubplotSpec place) : figure_(figure), place_(std::move(place)) {}
Axes::~Axes() = default;

// shared_from_this only works while the Figure is owned by a std::shared_ptr.
std::shared_ptr<Figure> Axes::figure_ptr() const { return figure_->shared_from_this(); }

// Lines and patches keep separate counters, so a fill does not shift the next line's colour; both
// wrap after ten colours.
Color Axes::next_line_color() { return default_cycle()[line_cycle_++ % 10]; }
Color Axes::next_patch_color() { return default_cycle()[patch_cycle_++ % 10]; }

Line2D& Axes::plot(std::span<const double> x, std::span<const double> y, const LineOptions& o) {
  check_same_size(x.size(), y.size(), "plot");
  auto l = std::make_unique<Line2D>();
  l->x = to_vec(x), l->y = to_vec(y);
  // The line cycle advances only when no colour is given, so explicit colours do not skip cycle
  // entries.
  l->color = o.color ? *o.color : next_line_color();
  l->linewidth = o.linewidth;
  l->linestyle = parse_linestyle(o.linestyle);
  l->alpha = o.alpha;
  l->zorder = o.zorder;
  l->label = o.label;
  l->marker = o.marker;
  l->markersize = o.markersize;
  return add(std::move(l));
}

Scatter& Axes::scatter(std::span<const double> x, std::span<const double> y, const ScatterOptions& o) {
  check_same_size(x.size(), y.size(), "scatter");
  auto s = std::make_unique<Scatter>();
  s->x = to_vec(x), s->y = to_vec(y);
  // Colours are one shared colour or exactly one per point; when none are given a single colour
  // comes from the patch cycle.
  if (!o.colors.empty()) {
    if (o.colors.size() != x.size() && o.colors.size() != 1) {
      throw std::invalid_argument("scatter: give one colour or one per point");
    }
    s->colors = o.colors;
  } else {
    s->colors = {o.color ? *o.color : next_patch_color()};
  }
  // Without a per-point list every marker gets the single area o.s (points squared).
  s->sizes = o.sizes.empty() ? std::vector<double>{o.s} : o.sizes;
  s->alpha = o.alpha;
  s->marker = o.marker;
  s->edgecolor = o.edgecolor;
  s->linewidth = o.linewidth;
  s->label = o.label;
  s->zorder = o.zorder;
  return add(std::move(s));
}

FillBetween& Axes::fill_between(std::span<const double> x, std::span<const double> y1, std::span<const double> y2,
                                const FillOptions& o) {
  check_same_size(x.size(), y1.size(), "fill_between");
  check_same_size(x.size(), y2.size(), "fill_between");
  auto f = std::make_unique<FillBetween>();
  f->x = to_vec(x), f->y1 = to_vec(y1), f->y2 = to_vec(y2);
  f->facecolor = o.color ? *o.color : next_patch_color();
  f->alpha = o.alpha;
  f->label = o.label;
  f->zorder = o.zorder;
  f->edgecolor = o.edgecolor;
  f->linewidth = o.linewidth;
  return add(std::move(f));
}

Line2D& Axes::axhline(double y, const LineOptions& o) {
  // x runs 0..1 in panel fractions once coords is switched below, so the line spans the panel
  // whatever the x limits are; it still takes a colour from the line cycle through plot.
  const double xs[] = {0.0, 1.0}, ys[] = {y, y};
  Line2D& l = plot(xs, ys, o);
  l.coords = Coords::XAxesYData;
  return l;
}

Line2D& Axes::axvline(double x, const LineOptions& o) {
  const double xs[] = {x, x}, ys[] = {0.0, 1.0};
  Line2D& l = plot(xs, ys, o);
  l.coords = Coords::XDataYAxes;
  return l;
}

// lo and hi are stored as given; a patch-cycle colour is taken when none is set.
Span& Axes::axvspan(double x0, double x1, const FillOptions& o) {
  auto s = std::make_unique<Span>();
  s->vertical = true, s->lo = x0, s->hi = x1;
  s->facecolor = o.color ? *o.color : next_patch_color();
  s->alpha = o.alpha, s->label = o.label, s->zorder = o.zorder, s->edgecolor = o.edgecolor, s->linewidth = o.linewidth;
  return add(std::move(s));
}

Span& Axes::axhspan(double y0, double y1, const FillOptions& o) {
  // Reuses the vertical builder and then flips the orientation, so both spans share one colour
  // cycle and one set of options.
  Span& s = axvspan(y0, y1, o);
  s.vertical = false;
  return s;
}

Bars& Axes::bar(std::span<const double> x, std::span<const double> heights, const BarOptions& o) {
  check_same_size(x.size(), heights.size(), "bar");
  auto b = std::make_unique<Bars>();
  const std::size_t n = x.size();
  b->x = to_vec(x);
  b->height = to_vec(heights);
  b->width.assign(n, o.width);
  // bottom may be empty (all zero), a single value broadcast to every bar, or one per bar; any
  // other count throws.
  if (o.bottom.empty()) {
    b->bottom.assign(n, 0.0);
  } else if (o.bottom.size() == 1) {
    b->bottom.assign(n, o.bottom[0]);
  } else if (o.bottom.size() == n) {
    b->bottom = o.bottom;
  } else {
    throw std::invalid_argument("bar: give one bottom or one per bar");
  }
  if (!o.colors.empty()) {
    if (o.colors.size() != n) throw std::invalid_argument("bar: give one colour per bar");
    b->facecolors = o.colors;
  } else {
    b->facecolors.assign(n, o.color ? *o.color : next_patch_color());
  }
  b->edgecolor = o.edgecolor;
  // Without an edge colour the width is forced to zero, so no outline is stroked.
  b->linewidth = o.edgecolor ? o.linewidth : 0.0;
  b->alpha = o.alpha;
  b->label = o.label;
  b->zorder = o.zorder;
  // Bars stand on their baseline: the view never adds a margin below it.
  b->sticky_y = b->bottom;
  return add(std::move(b));
}

// Categories are placed at 0, 1, 2, …; bar runs before set_xticks, so a label/height count
// mismatch throws before the ticks are changed.
Bars& Axes::bar(const std::vector<std::string>& labels, std::span<const double> heights, const BarOptions& o) {
  std::vector<double> x(labels.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  Bars& b = bar(x, heights, o);
  set_xticks(x, labels);
  return b;
}

// Non-finite values are dropped first; the range is o.range if given, else the min and max of the
// remaining values, else 0..1.
HistResult Axes::hist(std::span<const double> values, const HistOptions& o) {
  if (o.bins < 1) throw std::invalid_argument("hist: bins must be at least 1");
  std::vector<double> finite;
  for (double v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  double lo = 0.0, hi = 1.0;
  if (o.range) {
    lo = o.range->first, hi = o.range->second;
  } else if (!finite.empty()) {
    lo = *std::min_element(finite.begin(), finite.end());
    hi = *std::max_element(finite.begin(), finite.end());
  }
  // A degenerate range is widened by half a unit on each side: values that are all 3 give
  // 2.5..3.5. This also catches a given range whose second value is not above its first.
  if (hi <= lo) lo -= 0.5, hi += 0.5;
  HistResult out;
  out.edges.resize(o.bins + 1);
  for (int k = 0; k <= o.bins; ++k) out.edges[k] = lo + (hi - lo) * k / o.bins;
  out.counts.assign(o.bins, 0.0);
  for (double v : finite) {
    // Values outside the range are ignored; both endpoints are included.
    if (v < lo || v > hi) continue;
    // The last bin is closed on the right so that the maximum is counted.
    int k = static_cast<int>((v - lo) / (hi - lo) * o.bins);
    k = std::clamp(k, 0, o.bins - 1);
    out.counts[k] += 1.0;
  }
  // Density divides each count by total × bin width so the bar areas add up to 1: 10 values, width
  // 2, count 4 gives 0.2. With no counted values the counts stay zero.
  if (o.density) {
    double total = 0.0;
    for (double c : out.counts) total += c;
    const double w = (hi - lo) / o.bins;
    if (total > 0) {
      for (double& c : out.counts) c /= total * w;
    }
  }
  std::vector<double> centres(o.bins);
  for (int k = 0; k < o.bins; ++k) centres[k] = 0.5 * (out.edges[k] + out.edges[k + 1]);
  // The bar width equals the bin width, so adjacent bars touch; bottom stays at its default.
  BarOptions bo{.width = (hi - lo) / o.bins,
                .color = o.color,
                .edgecolor = o.edgecolor,
                .linewidth = o.linewidth,
                .alpha = o.alpha,
                .label = o.label};
  // out.bars refers to the Bars artist the panel now owns.
  out.bars = &bar(centres, out.counts, bo);
  return out;
}

Arrow& Axes::arrow(double x_tail, double y_tail, double x_head, double y_head, const ArrowOptions& o) {
  auto a = std::make_unique<Arrow>();
  a->x_tail = x_tail, a->y_tail = y_tail, a->x_head = x_head, a->y_head = y_head;
  a->facecolor = o.color;
  a->edgecolor = o.edgecolor;
  a->shaft_width = o.width, a->head_width = o.headwidth, a->head_length = o.headlength, a->shrink = o.shrink;
  a->zorder = o.zorder;
  // Arrows are never clipped to the panel, so they may point from outside it.
  a->clip = false;
  return add(std::move(a));
}

Text& Axes::text(double x, double y, std::string text, const TextOptions& o) {
  auto t = std::make_unique<Text>();
  t->x = x, t->y = y, t->coords = o.coords;
  t->text = std::move(text);
  t->font = FontSpec{o.fontsize, o.bold, false};
  t->color = o.color;
  t->ha = parse_halign(o.ha);
  t->va = parse_valign(o.va);
  t->rotation = o.rotation;
  t->box = o.bbox;
  t->zorder = o.zorder;
  t->clip = o.clip;
  return add(std::move(t));
}

Table& Axes::table(const std::vector<std::vector<std::string>>& cell_text, const TableOptions& o) {
  auto t = std::make_unique<Table>();
  // The column count comes from the column labels if any, else from the first data row; every data
  // row must match it.
  const std::size_t ncols = !o.col_labels.empty() ? o.col_labels.size()
                            : cell_text.empty()   ? 0
                                                  : cell_text.front().size();
  if (!o.col_labels.empty()) {
    std::vector<Table::Cell> head;
    // The heading cells become row 0, which is why cell() documents row 0 as the heading.
    for (const auto& l : o.col_labels) head.push_back({l, o.header_colour, o.bold_header});
    t->cells.push_back(std::move(head));
  }
  for (std::size_t i = 0; i < cell_text.size(); ++i) {
    if (cell_text[i].size() != ncols) {
      throw std::invalid_argument(fmt::format("table: row {} has {} cells, expected {}", i, cell_text[i].size(), ncols));
    }
    std::vector<Table::Cell> row;
    for (std::size_t j = 0; j < ncols; ++j) {
      Table::Cell c{cell_text[i][j], Color{1, 1, 1}, false};
      // cell_colours may be shorter or ragged; cells without an entry stay white. Its indices
      // count data rows only, not the heading.
      if (i < o.cell_colours.size() && j < o.cell_colours[i].size()) c.facecolor = o.cell_colours[i][j];
      row.push_back(std::move(c));
    }
    t->cells.push_back(std::move(row));
  }
  t->bbox = o.bbox;
  t->fontsize = o.fontsize;
  t->cell_align = parse_halign(o.cell_loc);
  t->edgecolor = o.edgecolor;
  // A fixed zorder of 3 puts tables above the spines, which are drawn at 2.5.
  t->zorder = 3.0;
  t->clip = false;
  return add(std::move(t));
}

ContourSet& Axes::contourf(Field field, std::vector<double> levels, const ContourOptions& o) {
  auto c = std::make_unique<ContourSet>();
  c->filled = true;
  c->field = std::move(field);
  c->levels = std::move(levels);
  c->cmap = o.cmap;
  c->color = o.color;
  c->alpha = o.alpha;
  // Filled contours default to zorder 1, below the grid at 1.5; line contours default to 2, above
  // it.
  c->zorder = o.zorder.value_or(1.0);
  c->label = o.label;
  // build() runs only after field, levels and styling are set.
  c->build();
  return add(std::move(c));
}

ContourSet& Axes::contour(Field field, std::vector<double> levels, const ContourOptions& o) {
  auto c = std::make_unique<ContourSet>();
  c->filled = false;
  c->field = std::move(field);
  c->levels = std::move(levels);
  c->cmap = o.cmap;
  c->color = o.color;
  c->alpha = o.alpha;
  c->linewidth = o.linewidth;
  c->linestyle = parse_linestyle(o.linestyle);
  c->zorder = o.zorder.value_or(2.0);
  c->label = o.label;
  c->build();
  return add(std::move(c));
}

Legend& Axes::legend(const LegendOptions& o) {
  std::vector<LegendEntry> entries;
  // Entries follow insertion order; invisible artists are not filtered out here.
  for (const auto& a : artists_) {
    if (!a->has_legend_label()) continue;
    if (auto e = a->legend_entry()) {
      // The label is copied from the artist, so the entry always shows the artist's own label.
      e->label = a->label;
      entries.push_back(*e);
    }
  }
  return legend(std::move(entries), o);
}

Legend& Axes::legend(std::vector<LegendEntry> handles, const LegendOptions& o) {
  // Each call replaces any earlier legend.
  legend_ = std::make_unique<Legend>(std::move(handles), o);
  return *legend_;
}

void Axes::set_title(std::string title, const TitleOptions& o) {
  title_ = std::move(title);
  title_options_ = o;
}

void Axes::set_xlabel(std::string label, const LabelOptions& o) {
  x_.label = std::move(label);
  x_.label_options = o;
}

void Axes::set_ylabel(std::string label, const LabelOptions& o) {
  y_.label = std::move(label);
  y_.label_options = o;
}

void Axes::set_xlim(double lo, double hi) {
  // Only non-finite or equal limits are rejected; lo greater than hi is accepted and stored as
  // given.
  if (!(std::isfinite(lo) && std::isfinite(hi)) || lo == hi) {
    throw std::invalid_argument(fmt::format("x limits must be two different finite numbers, not {} and {}", lo, hi));
  }
  x_.limits = {lo, hi};
}

void Axes::set_ylim(double lo, double hi) {
  if (!(std::isfinite(lo) && std::isfinite(hi)) || lo == hi) {
    throw std::invalid_argument(fmt::format("y limits must be two different finite numbers, not {} and {}", lo, hi));
  }
  y_.limits = {lo, hi};
}

// Switching to log turns minor ticks on; switching back to linear does not turn them off.
void Axes::set_xscale(std::string_view s) {
  x_.scale = parse_scale(s);
  if (x_.scale == Scale::Log) x_.minor_ticks = true;
}

void Axes::set_yscale(std::string_view s) {
  y_.scale = parse_scale(s);
  if (y_.scale == Scale::Log) y_.minor_ticks = true;
}

void Axes::grid(const GridOptions& o) {
  if (o.axis != "x" && o.axis != "y" && o.axis != "both") {
    throw std::invalid_argument(fmt::format("'{}' is not a grid axis", o.axis));
  }
  if (o.which != "major" && o.which != "minor" && o.which != "both") {
    throw std::invalid_argument(fmt::format("'{}' is not a grid tick set", o.which));
  }
  (void)parse_linestyle(o.linestyle);
  for (AxisState* ax : {&x_, &y_}) {
    // (o.axis == "x") == (ax == &x_) is true for the x axis when axis is "x" and for the y axis
    // when axis is "y".
    const bool this_axis = o.axis == "both" || (o.axis == "x") == (ax == &x_);
    if (!this_axis) continue;
    // With which "both" the options are copied into both grids, each with its own `which`
    // rewritten.
    if (o.which != "minor") ax->major_grid = o, ax->major_grid.which = "major";
    if (o.which != "major") ax->minor_grid = o, ax->minor_grid.which = "minor";
  }
}

// Labels are optional; when empty they are formatted from the ticks at render time.
void Axes::set_xticks(std::vector<double> ticks, std::vector<std::string> labels) {
  if (!labels.empty() && labels.size() != ticks.size()) throw std::invalid_argument("set_xticks: one label per tick");
  x_.fixed_ticks = std::move(ticks);
  x_.fixed_labels = std::move(labels);
}

void Axes::set_yticks(std::vector<double> ticks, std::vector<std::string> labels) {
  if (!labels.empty() && labels.size() != ticks.size()) throw std::invalid_argument("set_yticks: one label per tick");
  y_.fixed_ticks = std::move(ticks);
  y_.fixed_labels = std::move(labels);
}

// Fixed limits are returned unchanged; otherwise the union of every visible artist's extent is
// recomputed on each call, with sticky values gathered from the same artists.
std::pair<double, double> Axes::get_xlim() const {
  if (x_.limits) return *x_.limits;
  Bounds b;
  std::vector<double> sticky;
  for (const auto& a : artists_) {
    if (!a->visible) continue;
    a->extend_bounds(b, x_.scale, y_.scale);
    sticky.insert(sticky.end(), a->sticky_x.begin(), a->sticky_x.end());
  }
  return auto_limits(b.xmin, b.xmax, b.has_x(), x_.scale, sticky);
}

std::pair<double, double> Axes::get_ylim() const {
  if (y_.limits) return *y_.limits;
  Bounds b;
  std::vector<double> sticky;
  for (const auto& a : artists_) {
    if (!a->visible) continue;
    a->extend_bounds(b, x_.scale, y_.scale);
    sticky.insert(sticky.end(), a->sticky_y.begin(), a->sticky_y.end());
  }
  return auto_limits(b.ymin, b.ymax, b.has_y(), y_.scale, sticky);
}

// Nothing is cached: every transform re-runs autoscaling over all artists.
DataTransform Axes::transform(const Rect& box) const {
  DataTransform t;
  t.box = box;
  t.xscale = x_.scale, t.yscale = y_.scale;
  std::tie(t.x0, t.x1) = get_xlim();
  std::tie(t.y0, t.y1) = get_ylim();
  return t;
}

namespace {

// Fixed ticks are filtered to the view; otherwise the number of bins is the axis length divided by
// the room one label needs, clamped to 1..9. A 150 pt wide x axis with 30 pt per label gets 5.
TickSet axis_ticks(const AxisState& ax, double lo, double hi, double length_pt, double per_label_pt) {
  const bool want_minor = ax.minor_ticks || ax.minor_grid.visible;
  if (ax.fixed_ticks) {
    TickSet ts;
    const double a = std::min(lo, hi), b = std::max(lo, hi);
    std::vector<double> all_labels_src = *ax.fixed_ticks;
    std::vector<std::string> labels = ax.fixed_labels;
    // Default labels are formatted from the full fixed list, so a shared offset is chosen from all
    // ticks, not only the visible ones.
    if (labels.empty()) labels = format_ticks(all_labels_src, &ts.offset_text);
    for (std::size_t i = 0; i < ax.fixed_ticks->size(); ++i) {
      const double v = (*ax.fixed_ticks)[i];
      // The 1e-9 relative tolerance keeps ticks that sit exactly on a limit despite rounding.
      if (v >= a - 1e-9 * (b - a) && v <= b + 1e-9 * (b - a)) {
        ts.major.push_back(v);
        ts.labels.push_back(labels[i]);
      }
    }
    return ts;
  }
  const int bins = std::clamp(static_cast<int>(std::floor(length_pt / per_label_pt)), 1, 9);
  return compute_ticks(ax.scale, lo, hi, bins, want_minor);
}

}  // namespace

// With draw false nothing is painted and text is only measured; the returned rectangle is the
// pixel area the panel and its decorations use.
Rect Axes::render(const Renderer& r, const Rect& box, bool draw) const {
  if (!visible_) return {};
  cairo_t* cr = r.cr();
  const DataTransform t = transform(box);
  Rect tight;
  // The panel box counts towards the extent only when the axis is shown.
  if (axis_on_) tight.unite(box);

  const double px_per_pt = r.pt(1.0);
  // Each x label is allowed 30 pt and each y label 20 pt when choosing the tick count.
  const TickSet xt = axis_on_ ? axis_ticks(x_, t.x0, t.x1, box.width() / px_per_pt, kTickFont * 3) : TickSet{};
  const TickSet yt = axis_on_ ? axis_ticks(y_, t.y0, t.y1, box.height() / px_per_pt, kTickFont * 2) : TickSet{};

  std::vector<const Artist*> sorted;
  for (const auto& a : artists_) {
    if (a->visible) sorted.push_back(a.get());
  }
  // A stable sort keeps insertion order among artists of equal zorder.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Artist* a, const Artist* b) { return a->zorder < b->zorder; });

  auto draw_grid = [&]() {
    auto lines_at = [&](const std::vector<double>& ticks, const GridOptions& g, bool vertical) {
      if (!g.visible) return;
      cairo_new_path(cr);
      for (double v : ticks) {
        if (vertical) {
          // Positions are rounded to the nearest half pixel before stroking.
          const double x = std::round(t.px_x(v) * 2) / 2;
          cairo_move_to(cr, x, box.y0), cairo_line_to(cr, x, box.y1);
        } else {
          const double y = std::round(t.px_y(v) * 2) / 2;
          cairo_move_to(cr, box.x0, y), cairo_line_to(cr, box.x1, y);
        }
      }
      r.set_color(g.color.with_alpha(g.alpha));
      r.set_line(g.linewidth, parse_linestyle(g.linestyle));
      cairo_stroke(cr);
    };
    // Minor grid lines are stroked first so major lines lie on top of them.
    lines_at(xt.minor, x_.minor_grid, true);
    lines_at(yt.minor, y_.minor_grid, false);
    lines_at(xt.major, x_.major_grid, true);
    lines_at(yt.major, y_.major_grid, false);
  };

  auto draw_spines_and_ticks = [&]() {
    if (!axis_on_) return;
    cairo_new_path(cr);
    cairo_rectangle(cr, box.x0, box.y0, box.width(), box.height());
    r.set_color(Color{0, 0, 0});
    r.set_line(kSpineWidth, LineStyle::Solid);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_stroke(cr);
    // x ticks point down from the bottom edge (box.y1) and y ticks point left from box.x0, both
    // outside the panel.
    auto ticks = [&](const std::vector<double>& v, bool xaxis, double len_pt, double width_pt) {
      cairo_new_path(cr);
      for (double d : v) {
        if (xaxis) {
          const double x = t.px_x(d);
          cairo_move_to(cr, x, box.y1), cairo_line_to(cr, x, box.y1 + r.pt(len_pt));
        } else {
          const double y = t.px_y(d);
          cairo_move_to(cr, box.x0, y), cairo_line_to(cr, box.x0 - r.pt(len_pt), y);
        }
      }
      r.set_line(width_pt, LineStyle::Solid);
      cairo_stroke(cr);
    };
    ticks(xt.major, true, kMajorTickLen, kMajorTickWidth);
    ticks(yt.major, false, kMajorTickLen, kMajorTickWidth);
    // Minor ticks are drawn only with minor_ticks set, even when they were computed for a minor
    // grid.
    if (x_.minor_ticks) ticks(xt.minor, true, kMinorTickLen, kMinorTickWidth);
    if (y_.minor_ticks) ticks(yt.minor, false, kMinorTickLen, kMinorTickWidth);
  };

  if (draw) {
    if (axis_on_) {
      cairo_new_path(cr);
      cairo_rectangle(cr, box.x0, box.y0, box.width(), box.height());
      r.set_color(facecolor_);
      cairo_fill(cr);
    }
    // Grid lines sit just above patches and below lines; spines at 2.5.
    constexpr double kGridZ = 1.5, kSpineZ = 2.5;
    // The grid is drawn just before the first artist above 1.5 and the spines before the first
    // above 2.5, or after all artists if none is that high. Patches at 1 and lines at 2 put the
    // grid between them.
    bool grid_done = false, spines_done = false;
    for (const Artist* a : sorted) {
      if (!grid_done && a->zorder > kGridZ) draw_grid(), grid_done = true;
      if (!spines_done && a->zorder > kSpineZ) draw_spines_and_ticks(), spines_done = true;
      // save/restore limits each artist's clip rectangle to that artist.
      cairo_save(cr);
      if (a->clip) {
        cairo_rectangle(cr, box.x0, box.y0, box.width(), box.height());
        cairo_clip(cr);
      }
      a->draw(r, t);
      cairo_restore(cr);
    }
    if (!grid_done) draw_grid();
    if (!spines_done) draw_spines_and_ticks();
  }

  // Tick labels.
  const FontSpec tick_font_x{kTickFont, false, xt.markup};
  const FontSpec tick_font_y{kTickFont, false, yt.markup};
  const Color black{0, 0, 0};
  // These start at the label anchors and grow to the outermost label edge, so axis labels clear
  // the largest (for example rotated) tick label.
  double xlabels_bottom = box.y1 + r.pt(kMajorTickLen + kTickPad);
  double ylabels_left = box.x0 - r.pt(kMajorTickLen + kTickPad);
  if (axis_on_) {
    const double y = box.y1 + r.pt(kMajorTickLen + kTickPad);
    const bool rotated = x_.tick_rotation != 0.0;
    for (std::size_t i = 0; i < xt.major.size(); ++i) {
      const Point at{t.px_x(xt.major[i]), y};
      // Positive rotation right-aligns the label so its end sits under the tick; negative rotation
      // left-aligns it.
      const HAlign ha = rotated ? (x_.tick_rotation > 0 ? HAlign::Right : HAlign::Left) : HAlign::Center;
      const Rect b = draw ? r.draw_text(xt.labels[i], tick_font_x, at, ha, VAlign::Top, black, x_.tick_rotation)
                          : r.text_bbox(xt.labels[i], tick_font_x, at, ha, VAlign::Top, x_.tick_rotation);
      tight.unite(b);
      if (!b.empty()) xlabels_bottom = std::max(xlabels_bottom, b.y1);
    }
    const double x = box.x0 - r.pt(kMajorTickLen + kTickPad);
    for (std::size_t i = 0; i < yt.major.size(); ++i) {
      const Point at{x, t.px_y(yt.major[i])};
      const Rect b = draw ? r.draw_text(yt.labels[i], tick_font_y, at, HAlign::Right, VAlign::Center, black)
                          : r.text_bbox(yt.labels[i], tick_font_y, at, HAlign::Right, VAlign::Center);
      tight.unite(b);
      if (!b.empty()) ylabels_left = std::min(ylabels_left, b.x0);
    }
    // Common factors of the tick labels.
    const FontSpec off_font{kTickFont, false, false};
    if (!yt.offset_text.empty()) {
      // The y offset text sits just above the panel's top-left corner; the x offset text goes
      // below the x tick labels at the right edge.
      const Point at{box.x0, box.y0 - r.pt(2.0)};
      tight.unite(draw ? r.draw_text(yt.offset_text, off_font, at, HAlign::Left, VAlign::Bottom, black)
                       : r.text_bbox(yt.offset_text, off_font, at, HAlign::Left, VAlign::Bottom));
    }
    if (!xt.offset_text.empty()) {
      const Point at{box.x1, xlabels_bottom + r.pt(2.0)};
      const Rect b = draw ? r.draw_text(xt.offset_text, off_font, at, HAlign::Right, VAlign::Top, black)
                          : r.text_bbox(xt.offset_text, off_font, at, HAlign::Right, VAlign::Top);
      tight.unite(b);
    }
    // Axis labels.
    if (!x_.label.empty()) {
      const auto& lo = x_.label_options;
      const Point at{0.5 * (box.x0 + box.x1), xlabels_bottom + r.pt(lo.labelpad)};
      const FontSpec f{lo.fontsize, lo.bold, false};
      tight.unite(draw ? r.draw_text(x_.label, f, at, HAlign::Center, VAlign::Top, lo.color)
                       : r.text_bbox(x_.label, f, at, HAlign::Center, VAlign::Top));
    }
    if (!y_.label.empty()) {
      const auto& lo = y_.label_options;
      // The y label is placed left of the widest y tick label and rotated 90 degrees.
      const Point at{ylabels_left - r.pt(lo.labelpad), 0.5 * (box.y0 + box.y1)};
      const FontSpec f{lo.fontsize, lo.bold, false};
      tight.unite(draw ? r.draw_text(y_.label, f, at, HAlign::Right, VAlign::Center, lo.color, 90.0)
                       : r.text_bbox(y_.label, f, at, HAlign::Right, VAlign::Center, 90.0));
    }
  }

  // Artists that reach outside the panel (unclipped texts, tables).
  for (const Artist* a : sorted) tight.unite(a->outside_bbox(r, t));

  // Legend.
  if (legend_ && !legend_->entries().empty()) {
    // Placement sees the sorted visible artists so it can weigh how much each would be covered.
    const Rect where = legend_->place(r, t, sorted);
    if (draw) legend_->draw(r, where);
    tight.unite(where);
  }

  // Title, above everything that sits on top of the panel edge.
  if (!title_.empty()) {
    const FontSpec f{title_options_.fontsize, title_options_.bold, false};
    // The title sits pad points above the top edge; legends and texts do not move it.
    const Point at{0.5 * (box.x0 + box.x1), box.y0 - r.pt(title_options_.pad)};
    tight.unite(draw ? r.draw_text(title_, f, at, HAlign::Center, VAlign::Bottom, title_options_.color)
                     : r.text_bbox(title_, f, at, HAlign::Center, VAlign::Bottom));
  }
  // An invisible panel returns an empty rectangle from the start of the method.
  return tight;
}

}  // namespace tessaron::figure
