/*
 * Holds a figure's panels, colour bars and title, works out where they go, and draws them to PNG,
 * SVG or PDF through Cairo. The add_subplot variants, subplots and colorbar check their input and
 * store what they are given; tight_layout, set_fixed_layout and suptitle only store settings. Each
 * render calls layout_with on the renderer it draws with, so boxes are recomputed every time and
 * never kept. In tight mode, layout_with measures each panel and colour bar with
 * render(draw=false) to size the margins, then places the boxes again. render paints the
 * background, lays out, then draws the panels, the colour bars of visible panels and the title;
 * the output methods wrap render in a surface whose bytes append_bytes collects into memory.
 */
#include "figure/figure.hpp"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace tessaron::figure {
namespace {

// TightLayoutOptions pads are multiplied by this before r.pt converts them, so the default pad of
// 1.08 becomes r.pt(10.8).
constexpr double kBaseFont = 10.0;  // points; pads are given in multiples of it

// An empty list means n equal ratios, so {} with n = 3 gives {1, 1, 1}. Otherwise the size must
// match and every value must be above zero; !(v > 0) also refuses NaN.
std::vector<double> ratios_or_equal(const std::vector<double>& r, int n, std::string_view what) {
  if (r.empty()) return std::vector<double>(n, 1.0);
  if (static_cast<int>(r.size()) != n) {
    throw std::invalid_argument(fmt::format("{} needs {} values, got {}", what, n, r.size()));
  }
  for (double v : r) {
    if (!(v > 0)) throw std::invalid_argument(fmt::format("{} must be positive", what));
  }
  return r;
}

// Cairo's stream write callback: the closure is the output vector, and every chunk is appended in
// order. It always reports success.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// Turns a failed Cairo status into std::runtime_error, prefixed with `what` and followed by
// Cairo's own message.
void check(cairo_status_t st, std::string_view what) {
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(fmt::format("{}: {}", what, cairo_status_to_string(st)));
}

// Where a colour bar goes beside its panel's box.
Rect colorbar_box(const Renderer& r, const Rect& box) {
  // The gap is 5 % of the panel's width, held between r.pt(6) and r.pt(20); the bar's width is a
  // twentieth of the panel's height, held between r.pt(6) and r.pt(16).
  const double gap = std::clamp(0.05 * box.width(), r.pt(6.0), r.pt(20.0));
  const double w = std::clamp(box.height() / 20.0, r.pt(6.0), r.pt(16.0));
  // The bar sits right of the panel and spans its full height.
  return {box.x1 + gap, box.y0, box.x1 + gap + w, box.y1};
}

}  // namespace

// NaN fails these comparisons too, so it is refused along with zero and negative values.
Figure::Figure(const FigureOptions& o) : options_(o) {
  if (!(o.width > 0 && o.height > 0 && o.dpi > 0)) {
    throw std::invalid_argument(fmt::format("figure size and dpi must be positive, not {} × {} at {}", o.width,
                                            o.height, o.dpi));
  }
}

// The constructor is private, which std::make_shared cannot reach, so the pointer is built from
// new.
std::shared_ptr<Figure> Figure::create(const FigureOptions& o) { return std::shared_ptr<Figure>(new Figure(o)); }

Axes& Figure::add_subplot(const SubplotSpec& place) {
  // The place must lie inside its grid, spans included. Ratios are checked here and their result
  // dropped, so a bad list fails when the panel is added rather than at render time.
  if (place.nrows < 1 || place.ncols < 1 || place.row < 0 || place.col < 0 || place.rowspan < 1 || place.colspan < 1 ||
      place.row + place.rowspan > place.nrows || place.col + place.colspan > place.ncols) {
    throw std::invalid_argument("subplot position outside its grid");
  }
  (void)ratios_or_equal(place.width_ratios, place.ncols, "width_ratios");
  (void)ratios_or_equal(place.height_ratios, place.nrows, "height_ratios");
  // Panels are held by unique_ptr, so the returned reference stays valid as axes_ grows.
  axes_.push_back(std::make_unique<Axes>(this, place));
  return *axes_.back();
}

Axes& Figure::add_subplot(int nrows, int ncols, int index) {
  // index is 1-based, row by row: in a 2 × 3 grid, index 5 gives row 4 / 3 = 1 and column 4 % 3 =
  // 1. The SubplotSpec overload then checks the grid itself.
  if (index < 1 || index > nrows * ncols) throw std::invalid_argument("subplot index outside its grid");
  return add_subplot(SubplotSpec{.nrows = nrows, .ncols = ncols, .row = (index - 1) / ncols, .col = (index - 1) % ncols});
}

Axes3D& Figure::add_subplot_3d(int nrows, int ncols, int index) {
  // This does its own checks because it does not go through add_subplot(SubplotSpec); its place
  // carries no ratios.
  if (nrows < 1 || ncols < 1 || index < 1 || index > nrows * ncols) {
    throw std::invalid_argument("subplot index outside its grid");
  }
  SubplotSpec place{.nrows = nrows, .ncols = ncols, .row = (index - 1) / ncols, .col = (index - 1) % ncols};
  auto ax = std::make_unique<Axes3D>(this, place);
  // The reference is taken before the move, which leaves ax empty.
  Axes3D& ref = *ax;
  axes_.push_back(std::move(ax));
  return ref;
}

// Cells are added row-major and each carries the same ratios. With nrows or ncols below 1 nothing
// is added and the list is empty. A bad ratio list throws on the first cell, before any panel is
// stored.
std::vector<Axes*> Figure::subplots(int nrows, int ncols, const SubplotsOptions& o) {
  std::vector<Axes*> out;
  for (int i = 0; i < nrows; ++i) {
    for (int j = 0; j < ncols; ++j) {
      out.push_back(&add_subplot(SubplotSpec{.nrows = nrows,
                                             .ncols = ncols,
                                             .row = i,
                                             .col = j,
                                             .width_ratios = o.width_ratios,
                                             .height_ratios = o.height_ratios}));
    }
  }
  return out;
}

Colorbar& Figure::colorbar(const ContourSet& mappable, const Axes& ax, const ColorbarOptions& o) {
  // A panel of another figure would get boxes from a layout that has no entry for it.
  if (&ax.figure() != this) throw std::invalid_argument("colorbar: the panel belongs to another figure");
  auto cb = std::make_unique<Colorbar>();
  cb->parent_ = &ax;
  cb->cmap_ = mappable.cmap;
  cb->alpha_ = mappable.alpha;
  cb->options_ = o;
  // For filled contours every level is a band edge and each band's colour is copied, so the bar
  // draws discrete bands.
  if (mappable.filled) {
    cb->boundaries_ = mappable.levels;
    for (const auto& b : mappable.bands) cb->colors_.push_back(b.color);
  } else {
    // For line contours only the outer levels are kept and colors_ stays empty, which makes render
    // draw the named colour map as a gradient.
    cb->boundaries_ = {mappable.levels.front(), mappable.levels.back()};
  }
  colorbars_.push_back(std::move(cb));
  return *colorbars_.back();
}

void Figure::tight_layout(const TightLayoutOptions& o) {
  const auto& r = o.rect;
  // The rect is (left, bottom, right, top) in fractions and must be non-empty and inside [0, 1];
  // NaN fails as well.
  if (!(r[0] >= 0 && r[1] >= 0 && r[2] <= 1 && r[3] <= 1 && r[0] < r[2] && r[1] < r[3])) {
    throw std::invalid_argument("tight_layout: rect must be (left, bottom, right, top) inside the figure");
  }
  layout_ = o;
  // Calling this also turns tight layout back on after set_fixed_layout.
  tight_ = true;
}

void Figure::suptitle(std::string text, const TitleOptions& o) {
  suptitle_ = std::move(text);
  suptitle_options_ = o;
}

Rect Colorbar::render(const Renderer& r, const Rect& bar, bool draw) const {
  cairo_t* cr = r.cr();
  Rect tight = bar;
  const double lo = boundaries_.front(), hi = boundaries_.back();
  // Linear map with lo at the bottom edge (y1) and hi at the top: for lo 0 and hi 10, the value
  // 2.5 lies a quarter of the height above the bottom.
  auto y_of = [&](double v) { return bar.y1 - (v - lo) / (hi - lo) * bar.height(); };
  if (draw) {
    if (!colors_.empty()) {
      for (std::size_t k = 0; k < colors_.size(); ++k) {
        // Band k runs from boundaries_[k] to boundaries_[k + 1]; ya is its upper edge, which has
        // the smaller y.
        const double ya = y_of(boundaries_[k + 1]), yb = y_of(boundaries_[k]);
        cairo_new_path(cr);
        cairo_rectangle(cr, bar.x0, ya, bar.width(), yb - ya);
        r.set_color(colors_[k].with_alpha(alpha_));
        cairo_fill(cr);
      }
    } else {
      const Colormap map = Colormap::named(cmap_);
      // Slice k takes the map's colour at its centre, (k + 0.5) / 256. Each slice is drawn half a
      // unit taller so that it overlaps the slice below and no gap is left between them.
      constexpr int kSlices = 256;
      for (int k = 0; k < kSlices; ++k) {
        const double ya = bar.y1 - (k + 1.0) / kSlices * bar.height();
        cairo_new_path(cr);
        cairo_rectangle(cr, bar.x0, ya, bar.width(), bar.height() / kSlices + 0.5);
        r.set_color(map((k + 0.5) / kSlices).with_alpha(alpha_));
        cairo_fill(cr);
      }
    }
    cairo_new_path(cr);
    cairo_rectangle(cr, bar.x0, bar.y0, bar.width(), bar.height());
    r.set_color(Color{0, 0, 0});
    r.set_line(0.8, LineStyle::Solid);
    cairo_stroke(cr);
  }
  // One tick bin per r.pt(20) of bar height, between 1 and 9.
  const int bins = std::clamp(static_cast<int>(bar.height() / r.pt(20.0)), 1, 9);
  const TickSet ts = compute_ticks(Scale::Linear, lo, hi, bins, false);
  const double tick_len = r.pt(3.5);
  // right follows the widest tick label so that the axis label goes beyond it; with no ticks it
  // stays at the labels' anchor.
  double right = bar.x1 + tick_len + r.pt(3.5);
  const FontSpec font{options_.fontsize, false, false};
  for (std::size_t k = 0; k < ts.major.size(); ++k) {
    const double y = y_of(ts.major[k]);
    if (draw) {
      cairo_new_path(cr);
      cairo_move_to(cr, bar.x1, y), cairo_line_to(cr, bar.x1 + tick_len, y);
      r.set_color(Color{0, 0, 0});
      r.set_line(0.8, LineStyle::Solid);
      cairo_stroke(cr);
    }
    const Point at{bar.x1 + tick_len + r.pt(3.5), y};
    const Rect b = draw ? r.draw_text(ts.labels[k], font, at, HAlign::Left, VAlign::Center, Color{0, 0, 0})
                        : r.text_bbox(ts.labels[k], font, at, HAlign::Left, VAlign::Center);
    // In measuring mode text_bbox gives the same boxes as drawing would, so the extent used for
    // layout matches what is drawn.
    tight.unite(b);
    right = std::max(right, b.x1);
  }
  if (!options_.label.empty()) {
    // The label is rotated 90° and centred on the bar's height, r.pt(4) right of the tick labels.
    const Point at{right + r.pt(4.0), 0.5 * (bar.y0 + bar.y1)};
    tight.unite(draw ? r.draw_text(options_.label, font, at, HAlign::Left, VAlign::Center, Color{0, 0, 0}, 90.0)
                     : r.text_bbox(options_.label, font, at, HAlign::Left, VAlign::Center, 90.0));
  }
  return tight;
}

FigureLayout Figure::layout_with(const Renderer& r, RenderSize size) const {
  FigureLayout L;
  // Pixel size is inches × dpi; 6.4 in at 100 dpi gives 640.
  const double W = size.width * r.dpi(), H = size.height * r.dpi();
  L.width_px = W, L.height_px = H;
  const auto& fr = tight_ ? layout_.rect : std::array<double, 4>{0, 0, 1, 1};
  // The fractions count from the bottom while pixel y grows downward, so they are flipped: bottom
  // 0.1 and top 0.9 on H = 480 give y0 = 48 and y1 = 432.
  Rect area{fr[0] * W, (1 - fr[3]) * H, fr[2] * W, (1 - fr[1]) * H};

  if (!suptitle_.empty()) {
    const FontSpec f{suptitle_options_.fontsize, suptitle_options_.bold, false};
    // The title is centred r.pt(5) below the area's top, and the panels' area then starts under
    // its box.
    const Point at{0.5 * W, area.y0 + r.pt(5.0)};
    L.suptitle_box = r.text_bbox(suptitle_, f, at, HAlign::Center, VAlign::Top);
    area.y0 = L.suptitle_box.y1;
  }

  const std::size_t n = axes_.size();
  // Every vector is sized before the early return, so indices match axes_ and colorbars_ even with
  // no panels.
  L.axes_boxes.assign(n, Rect{});
  L.axes_extents.assign(n, Rect{});
  L.colorbar_boxes.assign(colorbars_.size(), Rect{});
  L.colorbar_extents.assign(colorbars_.size(), Rect{});
  if (n == 0) return L;

  // Colour bars by panel.
  std::map<const Axes*, std::size_t> bar_of;
  // If a panel has several bars, the last one wins.
  for (std::size_t k = 0; k < colorbars_.size(); ++k) bar_of[&colorbars_[k]->parent()] = k;

  // The first panel's grid is the figure's grid; panels of other grids are mapped onto it by
  // cells_of.
  const SubplotSpec& grid = axes_.front()->place();
  const int nrows = grid.nrows, ncols = grid.ncols;
  const std::vector<double> wr = ratios_or_equal(grid.width_ratios, ncols, "width_ratios");
  const std::vector<double> hr = ratios_or_equal(grid.height_ratios, nrows, "height_ratios");
  const double wsum = std::accumulate(wr.begin(), wr.end(), 0.0);
  const double hsum = std::accumulate(hr.begin(), hr.end(), 0.0);

  // A panel's place in the figure's grid (panels of another grid are mapped
  // onto it proportionally).
  auto cells_of = [&](const SubplotSpec& s) {
    if (s.nrows == nrows && s.ncols == ncols) return std::array<int, 4>{s.row, s.col, s.rowspan, s.colspan};
    // Integer scaling: a 2 × 2 panel at row 1, column 0 on a 4 × 4 grid gives r0 = 2 and r1 =
    // max(3, 4) = 4, so rows 2 to 3. The max keeps at least one cell.
    const int r0 = s.row * nrows / s.nrows, c0 = s.col * ncols / s.ncols;
    const int r1 = std::max(r0 + 1, (s.row + s.rowspan) * nrows / s.nrows);
    const int c1 = std::max(c0 + 1, (s.col + s.colspan) * ncols / s.ncols);
    return std::array<int, 4>{r0, c0, r1 - r0, c1 - c0};
  };

  // Decoration margins per column edge and row edge; all zero for the first placement.
  std::vector<double> col_left(ncols, 0), col_right(ncols, 0), row_top(nrows, 0), row_bottom(nrows, 0);
  double pad = 0, wpad = 0, hpad = 0;
  if (tight_) {
    pad = r.pt(layout_.pad * kBaseFont);
    // w_pad and h_pad fall back to pad when absent; in fixed layout all three stay 0.
    wpad = r.pt(layout_.w_pad.value_or(layout_.pad) * kBaseFont);
    hpad = r.pt(layout_.h_pad.value_or(layout_.pad) * kBaseFont);
  }

  auto place = [&]() {
    std::vector<double> cx0(ncols), cx1(ncols), ry0(nrows), ry1(nrows);
    if (tight_) {
      // The width left for panels is the area minus both outer pads, the gaps between columns and
      // each column's margins; it is then shared out by ratio.
      double avail_w = area.width() - 2 * pad - (ncols - 1) * wpad;
      for (int c = 0; c < ncols; ++c) avail_w -= col_left[c] + col_right[c];
      double avail_h = area.height() - 2 * pad - (nrows - 1) * hpad;
      for (int i = 0; i < nrows; ++i) avail_h -= row_top[i] + row_bottom[i];
      // Decorations larger than the figure: keep a sliver rather than invert.
      avail_w = std::max(avail_w, 0.1 * area.width());
      avail_h = std::max(avail_h, 0.1 * area.height());
      // Left to right: each column's left margin, its share, its right margin, then the gap.
      double x = area.x0 + pad;
      for (int c = 0; c < ncols; ++c) {
        x += col_left[c];
        cx0[c] = x;
        x += avail_w * wr[c] / wsum;
        cx1[c] = x;
        x += col_right[c] + wpad;
      }
      double y = area.y0 + pad;
      for (int i = 0; i < nrows; ++i) {
        y += row_top[i];
        ry0[i] = y;
        y += avail_h * hr[i] / hsum;
        ry1[i] = y;
        y += row_bottom[i] + hpad;
      }
    } else {
      // Fixed margins: the familiar 12.5 % / 10 % / 11 % / 12 % with gaps of 20 % of a cell.
      const double left = area.x0 + 0.125 * area.width(), right = area.x0 + 0.9 * area.width();
      const double top = area.y0 + 0.12 * area.height(), bottom = area.y0 + 0.89 * area.height();
      // ncols cells plus ncols − 1 gaps of 0.2 cell fill the span: two columns over 500 units give
      // a cell of 500 / 2.2 ≈ 227.3 and a gap of about 45.5. With equal ratios, w equals cell_w.
      const double cell_w = (right - left) / (ncols + 0.2 * (ncols - 1));
      const double cell_h = (bottom - top) / (nrows + 0.2 * (nrows - 1));
      double x = left;
      for (int c = 0; c < ncols; ++c) {
        const double w = cell_w * ncols * wr[c] / wsum;
        cx0[c] = x, cx1[c] = x + w;
        x += w + 0.2 * cell_w;
      }
      double y = top;
      for (int i = 0; i < nrows; ++i) {
        const double h = cell_h * nrows * hr[i] / hsum;
        ry0[i] = y, ry1[i] = y + h;
        y += h + 0.2 * cell_h;
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      const auto c = cells_of(axes_[k]->place());
      // A spanning panel runs from its first cell's left and top to its last spanned cell's right
      // and bottom.
      Rect box{cx0[c[1]], ry0[c[0]], cx1[c[1] + c[3] - 1], ry1[c[0] + c[2] - 1]};
      // Fixed layout does not measure the bar, so it takes 15 % of the panel's width for it; tight
      // layout measures the bar instead.
      if (!tight_ && bar_of.contains(axes_[k].get())) box.x1 -= 0.15 * box.width();  // room for the bar
      L.axes_boxes[k] = box;
    }
  };

  auto measure = [&]() {
    for (std::size_t k = 0; k < n; ++k) {
      const Axes& ax = *axes_[k];
      const Rect& box = L.axes_boxes[k];
      // Rendering with draw = false returns everything the panel would draw, labels and legends
      // included.
      Rect ext = ax.render(r, box, false);
      if (auto it = bar_of.find(&ax); it != bar_of.end()) {
        L.colorbar_boxes[it->second] = colorbar_box(r, box);
        L.colorbar_extents[it->second] = colorbars_[it->second]->render(r, L.colorbar_boxes[it->second], false);
        ext.unite(L.colorbar_extents[it->second]);
      }
      L.axes_extents[k] = ext;
    }
  };

  place();
  if (tight_) {
    // Decorations depend on the box (tick count follows its size), so
    // settle the margins in a few rounds.
    for (int round = 0; round < 3; ++round) {
      // Each round measures, clears the margins, keeps the largest overhang at each edge (left and
      // top at a span's first cell, right and bottom at its last), and places the boxes again.
      measure();
      std::fill(col_left.begin(), col_left.end(), 0.0);
      std::fill(col_right.begin(), col_right.end(), 0.0);
      std::fill(row_top.begin(), row_top.end(), 0.0);
      std::fill(row_bottom.begin(), row_bottom.end(), 0.0);
      for (std::size_t k = 0; k < n; ++k) {
        // Hidden panels and panels that draw nothing add no margin.
        if (!axes_[k]->visible() || L.axes_extents[k].empty()) continue;
        const Rect& b = L.axes_boxes[k];
        const Rect& e = L.axes_extents[k];
        const auto c = cells_of(axes_[k]->place());
        col_left[c[1]] = std::max(col_left[c[1]], b.x0 - e.x0);
        col_right[c[1] + c[3] - 1] = std::max(col_right[c[1] + c[3] - 1], e.x1 - b.x1);
        row_top[c[0]] = std::max(row_top[c[0]], b.y0 - e.y0);
        row_bottom[c[0] + c[2] - 1] = std::max(row_bottom[c[0] + c[2] - 1], e.y1 - b.y1);
      }
      place();
    }
  }
  // A last measure makes the extents and the colour bar boxes match the final boxes.
  measure();
  return L;
}

FigureLayout Figure::compute_layout(std::optional<double> dpi) const {
  // A 1 × 1 image surface gives a context only for measuring text; nothing is drawn on it.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  FigureLayout L;
  {
    // The braces end the Renderer before the context it uses is destroyed.
    Renderer r(cr, dpi.value_or(options_.dpi));
    L = layout_with(r, own_size());
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return L;
}

void Figure::render(cairo_t* cr, double dpi, std::optional<RenderSize> size_opt) const {
  const RenderSize size = size_opt.value_or(own_size());
  Renderer r(cr, dpi);
  // save and restore keep the background fill from changing the state the panels start with.
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, size.width * dpi, size.height * dpi);
  r.set_color(options_.facecolor);
  cairo_fill(cr);
  cairo_restore(cr);
  // The layout is computed on this very renderer, at this dpi and size, every time.
  const FigureLayout L = layout_with(r, size);
  for (std::size_t k = 0; k < axes_.size(); ++k) axes_[k]->render(r, L.axes_boxes[k], true);
  for (std::size_t k = 0; k < colorbars_.size(); ++k) {
    // Bars of hidden panels are skipped.
    if (colorbars_[k]->parent().visible()) colorbars_[k]->render(r, L.colorbar_boxes[k], true);
  }
  if (!suptitle_.empty()) {
    const FontSpec f{suptitle_options_.fontsize, suptitle_options_.bold, false};
    r.draw_text(suptitle_, f, {L.suptitle_box.x0 + 0.5 * L.suptitle_box.width(), L.suptitle_box.y0}, HAlign::Center,
                VAlign::Top, suptitle_options_.color);
  }
}

std::vector<unsigned char> Figure::to_png(std::optional<double> dpi_opt) const {
  return to_png(dpi_opt.value_or(options_.dpi), own_size());
}

std::vector<unsigned char> Figure::to_png(double dpi, RenderSize size) const {
  if (!(dpi > 0)) throw std::invalid_argument("dpi must be positive");
  if (!(size.width > 0) || !(size.height > 0)) throw std::invalid_argument("a figure's size must be positive");
  // Rounded to whole pixels, at least 1: 6.4 in at 100 dpi gives 640.
  const int w = std::max(1, static_cast<int>(std::lround(size.width * dpi)));
  const int h = std::max(1, static_cast<int>(std::lround(size.height * dpi)));
  // An opaque background needs no alpha channel, which also makes the PNG smaller.
  const cairo_format_t fmt = options_.facecolor.a >= 1.0 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  cairo_surface_t* s = cairo_image_surface_create(fmt, w, h);
  cairo_t* cr = cairo_create(s);
  std::vector<unsigned char> out;
  try {
    render(cr, dpi, size);
  } catch (...) {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    throw;
  }
  cairo_destroy(cr);
  // The context is gone before encoding, and the status is checked only after the surface is
  // destroyed, so neither is leaked on failure.
  const cairo_status_t st = cairo_surface_write_to_png_stream(s, append_bytes, &out);
  cairo_surface_destroy(s);
  check(st, "PNG encoding failed");
  return out;
}

void Figure::save_png(const std::string& path, std::optional<double> dpi) const {
  // The image is made in full before the file is opened, so a render failure writes no file.
  const std::vector<unsigned char> bytes = to_png(dpi);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(fmt::format("cannot write '{}'", path));
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  const bool closed = std::fclose(f) == 0;
  // A short write and a failed close both count as failure.
  if (written != bytes.size() || !closed) throw std::runtime_error(fmt::format("cannot write '{}'", path));
}

std::string Figure::to_svg() const {
  std::vector<unsigned char> out;
  // Cairo's SVG size is in points: inches × 72.
  cairo_surface_t* s = cairo_svg_surface_create_for_stream(append_bytes, &out, options_.width * 72.0,
                                                           options_.height * 72.0);
  cairo_t* cr = cairo_create(s);
  // Lay out in pixels of the figure's dpi, then scale to points, so that the
  // SVG matches the PNG exactly.
  cairo_scale(cr, 72.0 / options_.dpi, 72.0 / options_.dpi);
  try {
    render(cr, options_.dpi);
  } catch (...) {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    throw;
  }
  cairo_destroy(cr);
  // finish flushes the surface's remaining output into out before the status is read.
  cairo_surface_finish(s);
  const cairo_status_t st = cairo_surface_status(s);
  cairo_surface_destroy(s);
  check(st, "SVG output failed");
  return {out.begin(), out.end()};
}

void Figure::save_svg(const std::string& path) const {
  const std::string svg = to_svg();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(fmt::format("cannot write '{}'", path));
  const std::size_t written = std::fwrite(svg.data(), 1, svg.size(), f);
  const bool closed = std::fclose(f) == 0;
  if (written != svg.size() || !closed) throw std::runtime_error(fmt::format("cannot write '{}'", path));
}

std::vector<unsigned char> Figure::to_pdf() const {
  std::vector<unsigned char> out;
  // PDF pages are sized in points, inches × 72, as for SVG.
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(append_bytes, &out, options_.width * 72.0,
                                                           options_.height * 72.0);
  cairo_t* cr = cairo_create(s);
  // As for SVG: laid out in pixels of the figure's dpi, scaled to points.
  cairo_scale(cr, 72.0 / options_.dpi, 72.0 / options_.dpi);
  try {
    render(cr, options_.dpi);
  } catch (...) {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    throw;
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  const cairo_status_t st = cairo_surface_status(s);
  cairo_surface_destroy(s);
  check(st, "PDF output failed");
  return out;
}

void Figure::save_pdf(const std::string& path) const {
  const std::vector<unsigned char> pdf = to_pdf();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(fmt::format("cannot write '{}'", path));
  const std::size_t written = std::fwrite(pdf.data(), 1, pdf.size(), f);
  const bool closed = std::fclose(f) == 0;
  if (written != pdf.size() || !closed) throw std::runtime_error(fmt::format("cannot write '{}'", path));
}

void Figure::save(const std::string& path) const {
  auto ends = [&](std::string_view ext) {
    if (path.size() < ext.size()) return false;
    std::string tail = path.substr(path.size() - ext.size());
    // The extension is compared without regard to case, so "plot.PNG" is saved as PNG.
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ext;
  };
  if (ends(".png")) return save_png(path);
  if (ends(".svg")) return save_svg(path);
  if (ends(".pdf")) return save_pdf(path);
  throw std::invalid_argument(fmt::format("cannot tell the image format of '{}' (use .png, .svg or .pdf)", path));
}

}  // namespace tessaron::figure
