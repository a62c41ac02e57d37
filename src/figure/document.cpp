/*
 * Collects a document as a list of blocks (headings, paragraphs, tables, figures, contents, breaks
 * and spaces) and turns it into a PDF with Cairo and Pango. Each adding method checks its input at
 * once, so errors surface where the block is added. Rendering first runs lay_out: a Builder turns
 * every block into flow Items, each with a height and a drawing closure, and inserts the contents
 * entries. paginate then assigns the items to pages and records where each heading landed. to_pdf
 * draws each page's frame and items, then builds the PDF outline from those heading places.
 */
#include "figure/document.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "figure/figure.hpp"

namespace tessaron::figure {

// Matching ignores case, so "A4", "a4" and "LETTER" are all accepted; any other text throws and
// quotes the input.
Paper parse_paper(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "a4") return Paper::A4;
  if (lower == "letter") return Paper::Letter;
  throw std::invalid_argument(fmt::format("'{}' is not a paper size (use a4 or letter)", text));
}

std::string paper_name(Paper paper) { return paper == Paper::A4 ? "a4" : "letter"; }

// Sizes are in points, 72 to the inch: A4 comes to about 595.3 x 841.9 and Letter to 612 x 792.
PageSize page_size(Paper paper) {
  // ISO 216 A4 is 210 x 297 mm; US Letter 8.5 x 11 in.
  if (paper == Paper::A4) return {210.0 / 25.4 * 72.0, 297.0 / 25.4 * 72.0};
  return {8.5 * 72.0, 11.0 * 72.0};
}

// Replaces the five characters that Pango markup treats specially with entities, so plain text can
// be embedded in markup and shown literally.
std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void check_markup(std::string_view markup) {
  GError* error = nullptr;
  // The explicit length means the view need not be null-terminated; 0 as the accelerator marker
  // turns off accelerator parsing, and the parsed results are discarded because only success
  // matters here.
  const gboolean ok =
      pango_parse_markup(markup.data(), static_cast<int>(markup.size()), 0, nullptr, nullptr, nullptr, &error);
  if (!ok) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::invalid_argument(fmt::format("not valid text markup ({}): {}", why, markup));
  }
}

Document::Document(DocumentOptions options) : options_(std::move(options)) {
  // Written as negated comparisons so NaN fails both tests and is rejected along with out-of-range
  // values.
  if (!(options_.margin >= 0) || !(options_.body_size > 0)) {
    throw std::invalid_argument("a document's margin must be at least 0 and its body size positive");
  }
  const PageSize page = page_size(options_.paper);
  // At least one inch must remain between the margins on the narrower side; on A4 (width about
  // 595.3) a margin of 262 gives 524 >= 523.3 and throws.
  if (2 * options_.margin >= std::min(page.width, page.height) - 72.0) {
    throw std::invalid_argument("a document's margins leave no room for text");
  }
}

void Document::heading(std::string text, int level, bool new_page) {
  if (level < 1 || level > 3) throw std::invalid_argument(fmt::format("a heading's level is 1, 2 or 3, not {}", level));
  blocks_.emplace_back(Heading{std::move(text), level, new_page});
}

void Document::paragraph(std::string markup, const ParagraphStyle& style) {
  check_markup(markup);
  blocks_.emplace_back(Paragraph{std::move(markup), style});
}

void Document::table(TableBlock table) {
  // The column count is the longest row's length; shorter rows are padded with empty cells at
  // layout time.
  std::size_t columns = 0;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  if (!table.style.widths.empty() && table.style.widths.size() != columns) {
    throw std::invalid_argument(
        fmt::format("a table of {} columns was given {} column widths", columns, table.style.widths.size()));
  }
  for (double w : table.style.widths) {
    if (!(w > 0)) throw std::invalid_argument("a table's column widths must be positive");
  }
  for (const auto& row : table.rows)
    for (const auto& cell : row) check_markup(cell);
  // A table with no rows is validated but adds no block.
  if (!table.rows.empty()) blocks_.emplace_back(std::move(table));
}

void Document::figure(std::shared_ptr<const Figure> figure, FigureStyle style) {
  if (!figure) throw std::invalid_argument("a document's figure must not be null");
  // The negated ranges also reject NaN fractions.
  if (!(style.width_fraction > 0 && style.width_fraction <= 1) ||
      !(style.max_height_fraction > 0 && style.max_height_fraction <= 1)) {
    throw std::invalid_argument("a figure's width and height fractions lie in (0, 1]");
  }
  check_markup(style.caption);
  blocks_.emplace_back(FigureItem{std::move(figure), std::move(style)});
}

void Document::contents(std::string title) { blocks_.emplace_back(Contents{std::move(title)}); }
void Document::page_break() { blocks_.emplace_back(PageBreak{}); }
// Negative amounts are clamped to zero rather than rejected.
void Document::space(double points) { blocks_.emplace_back(Space{std::max(0.0, points)}); }

namespace {

constexpr const char* kSans = "DejaVu Sans";
constexpr const char* kMono = "DejaVu Sans Mono";
const Color kGrey{0.38, 0.37, 0.36};
const Color kHeadingColour{0.0, 0.25, 0.45};

// With a body size of 10, levels 1, 2 and 3 give 16, 12.5 and 11 points.
double heading_size(int level, double body) { return level == 1 ? body * 1.6 : level == 2 ? body * 1.25 : body * 1.1; }

// Where a heading ended up, for the outline and the contents.
struct HeadingPlace {
  std::string text;
  int level = 1;
  // Zero until paginate fills it in.
  int page = 0;  // 1-based
  double y = 0;  // top of the heading on its page, points from the page's top
};

// Holds the Pango context that every layout is created from; the context must outlive this object
// and all layouts made from it.
struct Layouts {
  PangoContext* ctx;

  explicit Layouts(PangoContext* c) : ctx(c) {}

  // A laid-out text of `width` points (no wrapping when width <= 0).
  std::shared_ptr<PangoLayout> make(std::string_view text, bool markup, double size, bool bold, bool mono,
                                    double width, HAlign align, double hanging = 0.0,
                                    bool ellipsize = false) const {
    // The returned shared_ptr owns the layout and releases it with g_object_unref, so closures
    // that capture it keep it alive until they are destroyed.
    PangoLayout* layout = pango_layout_new(ctx);
    PangoFontDescription* desc = pango_font_description_from_string(mono ? kMono : kSans);
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    if (markup) {
      pango_layout_set_markup(layout, text.data(), static_cast<int>(text.size()));
    } else {
      pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    }
    if (width > 0) {
      pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      if (ellipsize) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    // A negative Pango indent makes a hanging indent: the first line starts at the left edge and
    // later lines start `hanging` points further in.
    if (hanging > 0) pango_layout_set_indent(layout, static_cast<int>(-hanging * PANGO_SCALE));
    pango_layout_set_alignment(layout, align == HAlign::Left    ? PANGO_ALIGN_LEFT
                                       : align == HAlign::Right ? PANGO_ALIGN_RIGHT
                                                                : PANGO_ALIGN_CENTER);
    return {layout, [](PangoLayout* l) { g_object_unref(l); }};
  }
};

// Logical extents include line spacing, so stacked layouts measured this way do not overlap.
double layout_height(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return static_cast<double>(logical.height) / PANGO_SCALE;
}

double layout_width(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

void set_colour(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Wraps the drawing in save/restore so the source colour and current point do not leak into the
// caller's drawing.
void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y, const Color& colour) {
  cairo_save(cr);
  set_colour(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

// One unit of the flow: drawn at (left margin, y).
struct Item {
  // Vertical room taken in the flow, in points.
  double height = 0;
  // paginate keeps an item with this flag on the same page as the item after it, following the
  // chain through further flagged items.
  bool keep_with_next = false;
  bool new_page = false;        // start a new page first (unless at the top of one)
  bool spacer = false;          // blank room, dropped at the top of a page
  // Set only on heading items; paginate writes the page and position into that entry.
  int heading = -1;             // index into the heading places
  std::shared_ptr<Item> repeat_on_new_page;  // a table's header
  // Called with the left text margin and the item's top, both in page points.
  std::function<void(cairo_t*, double x, double y)> draw;
};

struct Placed {
  const Item* item;
  // Distance from the top of the text area, not from the page edge.
  double y;
};

struct Page {
  std::vector<Placed> items;
};

// Turns blocks into Items, in order, and appends each heading's place to a shared vector that
// pagination fills in later.
class Builder {
 public:
  Builder(const DocumentOptions& o, const Layouts& lay, std::vector<HeadingPlace>& headings)
      : o_(o), lay_(lay), headings_(headings) {
    const PageSize page = page_size(o.paper);
    // The text area is the page less one margin on each side.
    text_width_ = page.width - 2 * o.margin;
    text_height_ = page.height - 2 * o.margin;
  }

  [[nodiscard]] double text_width() const { return text_width_; }
  [[nodiscard]] double text_height() const { return text_height_; }

  std::vector<std::shared_ptr<Item>> items;

  void add(const Document::Heading& h) {
    const double size = heading_size(h.level, o_.body_size);
    auto layout = lay_.make(h.text, false, size, true, false, text_width_, HAlign::Left);
    const double before = h.level == 1 ? 0.0 : size * 0.9;
    const double after = h.level == 1 ? size * 0.6 : size * 0.4;
    auto item = std::make_shared<Item>();
    // Level 1 adds 4 points for the rule drawn 2 points under its text.
    item->height = before + layout_height(layout.get()) + after + (h.level == 1 ? 4.0 : 0.0);
    item->keep_with_next = true;
    // A requested page break is honoured only for level 1 headings.
    item->new_page = h.level == 1 && h.new_page;
    item->heading = static_cast<int>(headings_.size());
    headings_.push_back({h.text, h.level, 0, 0});
    const int level = h.level;
    const double width = text_width_;
    item->draw = [layout, before, level, width](cairo_t* cr, double x, double y) {
      show_layout(cr, layout.get(), x, y + before, kHeadingColour);
      if (level == 1) {
        const double line_y = y + before + layout_height(layout.get()) + 2.0;
        cairo_save(cr);
        set_colour(cr, kHeadingColour);
        cairo_set_line_width(cr, 1.0);
        cairo_move_to(cr, x, line_y);
        cairo_line_to(cr, x + width, line_y);
        cairo_stroke(cr);
        cairo_restore(cr);
      }
    };
    items.push_back(std::move(item));
  }

  void add(const Document::Paragraph& p) {
    const auto& s = p.style;
    const double size = s.size > 0 ? s.size : o_.body_size;
    const bool boxed = s.background || s.border;
    // Padding applies only when a box is drawn around the text.
    const double pad = boxed ? s.padding : 0.0;
    const double width = text_width_ - s.indent - 2 * pad;
    auto layout = lay_.make(p.markup, true, size, s.bold, s.monospace, width, s.align, s.hanging_indent);
    if (s.space_before > 0) spacer(s.space_before);
    const double x0 = s.indent + pad;
    if (boxed) {
      // A boxed paragraph stays whole: its box is drawn once.
      auto item = std::make_shared<Item>();
      const double h = layout_height(layout.get());
      item->height = h + 2 * pad;
      item->keep_with_next = s.keep_with_next;
      const double box_width = text_width_ - s.indent;
      // The style is captured by value, so the closure does not depend on the block that was
      // added.
      item->draw = [layout, s, x0, pad, h, box_width](cairo_t* cr, double x, double y) {
        cairo_save(cr);
        cairo_rectangle(cr, x + s.indent, y, box_width, h + 2 * pad);
        if (s.background) {
          set_colour(cr, *s.background);
          cairo_fill_preserve(cr);
        }
        if (s.border) {
          set_colour(cr, *s.border);
          cairo_set_line_width(cr, 0.8);
          cairo_stroke(cr);
        }
        // Clears the rectangle in case neither fill nor border consumed it, so it cannot join a
        // later path.
        cairo_new_path(cr);
        cairo_restore(cr);
        show_layout(cr, layout.get(), x + x0, y + pad, s.color);
      };
      items.push_back(std::move(item));
    } else {
      // Lines flow one by one, so a long paragraph breaks across pages.
      PangoLayoutIter* it = pango_layout_get_iter(layout.get());
      int index = 0;
      do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(it, nullptr, &logical);
        const double lx = static_cast<double>(logical.x) / PANGO_SCALE;
        const double top = static_cast<double>(logical.y) / PANGO_SCALE;
        // The baseline is kept relative to the line's own top, so the line can be drawn at
        // whatever y the page gives it.
        const double baseline = static_cast<double>(pango_layout_iter_get_baseline(it)) / PANGO_SCALE - top;
        auto item = std::make_shared<Item>();
        item->height = static_cast<double>(logical.height) / PANGO_SCALE;
        item->keep_with_next = s.keep_with_next;
        const Color colour = s.color;
        // Each line item holds the whole layout and its line index and fetches the line only when
        // drawn.
        item->draw = [layout, index, lx, baseline, x0, colour](cairo_t* cr, double x, double y) {
          PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), index);
          cairo_save(cr);
          set_colour(cr, colour);
          cairo_move_to(cr, x + x0 + lx, y + baseline);
          pango_cairo_show_layout_line(cr, line);
          cairo_restore(cr);
        };
        items.push_back(std::move(item));
        ++index;
      } while (pango_layout_iter_next_line(it));
      pango_layout_iter_free(it);
    }
    if (s.space_after > 0) spacer(s.space_after);
  }

  void add(const TableBlock& t) {
    const auto& s = t.style;
    std::size_t columns = 0;
    for (const auto& row : t.rows) columns = std::max(columns, row.size());
    // Widths act as weights: {2, 1, 1} on a 400-point text width gives columns of 200, 100 and 100
    // starting at 0, 200 and 300.
    std::vector<double> weights = s.widths.empty() ? std::vector<double>(columns, 1.0) : s.widths;
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::vector<double> widths, lefts;
    double left = 0;
    for (double w : weights) {
      lefts.push_back(left);
      widths.push_back(text_width_ * w / total);
      left += widths.back();
    }
    std::shared_ptr<Item> header;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const bool is_header = s.header && r == 0;
      std::vector<std::shared_ptr<PangoLayout>> cells;
      double height = 0;
      for (std::size_t c = 0; c < columns; ++c) {
        // Missing cells in a short row are laid out as empty text so every row has one layout per
        // column.
        const std::string& text = c < t.rows[r].size() ? t.rows[r][c] : std::string();
        const HAlign align = c < s.align.size() ? s.align[c] : HAlign::Left;
        auto layout = lay_.make(text, true, s.size, is_header, false, widths[c] - 2 * s.padding, align);
        // The row is as tall as its tallest cell plus padding above and below.
        height = std::max(height, layout_height(layout.get()));
        cells.push_back(std::move(layout));
      }
      height += 2 * s.padding;
      std::optional<Color> fill;
      // A header row always takes the header fill; otherwise a per-row fill wins over striping.
      if (is_header) {
        fill = s.header_fill;
      } else if (r < t.row_fill.size() && t.row_fill[r]) {
        fill = t.row_fill[r];
      } else if (s.stripe && (r - (s.header ? 1 : 0)) % 2 == 1) {
        fill = s.stripe;
      }
      auto item = std::make_shared<Item>();
      item->height = height;
      const double width = text_width_;
      item->draw = [cells, fill, lefts, widths, height, s, is_header, width](cairo_t* cr, double x, double y) {
        cairo_save(cr);
        if (fill) {
          set_colour(cr, *fill);
          cairo_rectangle(cr, x, y, width, height);
          cairo_fill(cr);
        }
        set_colour(cr, s.rule);
        cairo_set_line_width(cr, is_header ? 0.9 : 0.4);
        // The header row gets a heavier rule above it as well as below; body rows only get the
        // rule below.
        if (is_header) {
          cairo_move_to(cr, x, y);
          cairo_line_to(cr, x + width, y);
        }
        cairo_move_to(cr, x, y + height);
        cairo_line_to(cr, x + width, y + height);
        cairo_stroke(cr);
        cairo_restore(cr);
        for (std::size_t c = 0; c < cells.size(); ++c) {
          show_layout(cr, cells[c].get(), x + lefts[c] + s.padding, y + s.padding, Color{0, 0, 0});
        }
      };
      // Every later row points at the header so paginate can repeat it at the top of a
      // continuation page, and the header stays with the first body row.
      if (is_header) {
        header = item;
        item->keep_with_next = true;
      } else {
        item->repeat_on_new_page = header;
      }
      items.push_back(std::move(item));
    }
    spacer(s.space_after);
  }

  void add(const Document::FigureItem& f) {
    const Figure& fig = *f.figure;
    double w = text_width_ * f.style.width_fraction;
    // The height follows the figure's aspect ratio; if it would exceed the allowed share of the
    // text height, width and height shrink together, so a 4 x 6 figure on a 450 x 700 text area
    // with fraction 0.5 becomes about 233.3 x 350.
    double h = w * fig.height() / fig.width();
    const double max_h = text_height_ * f.style.max_height_fraction;
    if (h > max_h) {
      w *= max_h / h;
      h = max_h;
    }
    std::shared_ptr<PangoLayout> caption;
    double caption_h = 0;
    if (!f.style.caption.empty()) {
      caption = lay_.make(f.style.caption, true, o_.body_size * 0.9, false, false, text_width_, HAlign::Center);
      caption_h = layout_height(caption.get()) + 4.0;
    }
    auto item = std::make_shared<Item>();
    item->height = h + caption_h;
    auto figure = f.figure;
    // Centres the figure horizontally within the text width.
    const double offset = 0.5 * (text_width_ - w);
    item->draw = [figure, w, h, offset, caption](cairo_t* cr, double x, double y) {
      cairo_save(cr);
      cairo_translate(cr, x + offset, y);
      // The figure lays itself out in its own inches at 72 units per inch
      // (one unit, one point) and is scaled to its box: text keeps its size
      // relative to the panels, and every path stays a vector.
      const double scale = w / (figure->width() * 72.0);
      cairo_scale(cr, scale, scale);
      cairo_rectangle(cr, 0, 0, figure->width() * 72.0, figure->height() * 72.0);
      // Clipping to the figure's own box keeps anything it draws outside its bounds off the page.
      cairo_clip(cr);
      figure->render(cr, 72.0);
      cairo_restore(cr);
      // The caption is drawn after restore so it is placed in page points, not in the figure's
      // scaled units.
      if (caption) show_layout(cr, caption.get(), x, y + h + 4.0, kGrey);
    };
    items.push_back(std::move(item));
    spacer(f.style.space_after);
  }

  void add(const Document::Contents& c) {
    const double size = heading_size(1, o_.body_size);
    auto title = lay_.make(c.title, false, size, true, false, text_width_, HAlign::Left);
    auto head = std::make_shared<Item>();
    head->height = layout_height(title.get()) + size * 0.8;
    head->keep_with_next = true;
    // A contents block always starts on a fresh page.
    head->new_page = true;
    head->draw = [title](cairo_t* cr, double x, double y) { show_layout(cr, title.get(), x, y, kHeadingColour); };
    items.push_back(std::move(head));
    has_contents_ = true;
    // Records the position just after the title, where finish_contents inserts the entries.
    contents_at_ = items.size();
  }

  void add(const Document::PageBreak&) {
    auto item = std::make_shared<Item>();
    item->new_page = true;
    item->draw = [](cairo_t*, double, double) {};
    items.push_back(std::move(item));
  }

  void add(const Document::Space& s) { spacer(s.points); }

  // The contents' entries, one line per heading, are inserted where the
  // contents block stood once every heading is known; their page numbers
  // are read when they are drawn, after pagination.
  void finish_contents() {
    if (!has_contents_) return;
    std::vector<std::shared_ptr<Item>> entries;
    const double size = o_.body_size;
    for (std::size_t k = 0; k < headings_.size(); ++k) {
      const auto& h = headings_[k];
      // Only level 1 and 2 headings appear in the contents.
      if (h.level > 2) continue;
      const double indent = h.level == 1 ? 0.0 : 18.0;
      const bool bold = h.level == 1;
      // Forty points are kept free for the page number, and long entries are cut off with an
      // ellipsis.
      auto text = lay_.make(h.text, false, size, bold, false, text_width_ - indent - 40.0, HAlign::Left, 0, true);
      auto item = std::make_shared<Item>();
      const double gap = h.level == 1 ? 5.0 : 1.5;
      item->height = layout_height(text.get()) + gap;
      const double width = text_width_;
      // Pointers, not copies: page numbers are known only after pagination, and the targets live
      // in the heap-allocated Laid, so they stay valid while drawing.
      const Layouts* lay = &lay_;
      std::vector<HeadingPlace>* places = &headings_;
      item->draw = [text, k, indent, gap, width, lay, places, size, bold](cairo_t* cr, double x, double y) {
        const HeadingPlace& place = (*places)[k];
        // The link target is the heading's page and its top position in points from the page's
        // top.
        const std::string link = fmt::format("page={} pos=[0 {}]", place.page, place.y);
        cairo_tag_begin(cr, CAIRO_TAG_LINK, link.c_str());
        show_layout(cr, text.get(), x + indent, y + gap, Color{0, 0, 0});
        auto number = lay->make(std::to_string(place.page), false, size, bold, false, 0, HAlign::Right);
        show_layout(cr, number.get(), x + width - layout_width(number.get()), y + gap, Color{0, 0, 0});
        // Dots lead the eye from the entry to its page number.
        const double dots_from = x + indent + layout_width(text.get()) + 6.0;
        const double dots_to = x + width - layout_width(number.get()) - 6.0;
        const double base = y + gap + layout_height(text.get()) * 0.8;
        cairo_save(cr);
        set_colour(cr, kGrey);
        // Dots sit on multiples of 4 points, so dots on different entries line up in columns.
        for (double dx = std::ceil(dots_from / 4.0) * 4.0; dx < dots_to; dx += 4.0) {
          cairo_arc(cr, dx, base, 0.45, 0, 2 * 3.14159265358979);
          cairo_fill(cr);
        }
        cairo_restore(cr);
        cairo_tag_end(cr, CAIRO_TAG_LINK);
      };
      entries.push_back(std::move(item));
    }
    // Inserting before pagination lets the entries take up room and flow across pages like any
    // other item.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(contents_at_), entries.begin(), entries.end());
    // Heading indexes stay valid: entries carry none.
  }

 private:
  // Spacers draw nothing; paginate drops them at the top of a page or when they do not fit.
  void spacer(double points) {
    auto item = std::make_shared<Item>();
    item->height = points;
    item->spacer = true;
    item->draw = [](cairo_t*, double, double) {};
    items.push_back(std::move(item));
  }

  const DocumentOptions& o_;
  const Layouts& lay_;
  std::vector<HeadingPlace>& headings_;
  double text_width_ = 0, text_height_ = 0;
  bool has_contents_ = false;
  std::size_t contents_at_ = 0;
};

std::vector<Page> paginate(const std::vector<std::shared_ptr<Item>>& items, double text_height, double top,
                           std::vector<HeadingPlace>& headings) {
  std::vector<Page> pages(1);
  double y = 0;
  // The small tolerance lets an item that fills the page exactly still fit despite rounding.
  auto fits = [&](double h) { return y + h <= text_height + 1e-6; };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = *items[i];
    // A forced break on an empty page is ignored, so consecutive breaks do not produce blank
    // pages.
    if (item.new_page && !pages.back().items.empty()) {
      pages.emplace_back();
      y = 0;
    }
    // Blank room at the top of a page would only push the page down.
    if (item.spacer && pages.back().items.empty()) continue;
    double needed = item.height;
    if (item.keep_with_next) {
      // Keep this item with the first line, row or figure that follows it.
      double chain = item.height;
      // Spacers are skipped when adding up the chain; a heading of 30 followed by a plain 14-point
      // line needs 44 points.
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (items[j]->spacer) continue;
        chain += items[j]->height;
        if (!items[j]->keep_with_next) break;
      }
      // Capped at the text height so a chain taller than a page still gets placed instead of
      // moving to a new page forever.
      needed = std::min(chain, text_height);
    }
    if (!fits(needed) && !pages.back().items.empty()) {
      // A spacer that does not fit is dropped rather than starting a page of its own.
      if (item.spacer) continue;
      pages.emplace_back();
      y = 0;
    }
    // Placed before the row itself, and only when the row opens a page.
    if (pages.back().items.empty() && item.repeat_on_new_page) {
      // A table continued on a new page shows its header again.
      const Item* header = item.repeat_on_new_page.get();
      pages.back().items.push_back({header, y});
      y += header->height;
    }
    if (item.heading >= 0) {
      headings[static_cast<std::size_t>(item.heading)].page = static_cast<int>(pages.size());
      // The stored position adds the top margin, giving points from the page's top as the PDF link
      // targets expect.
      headings[static_cast<std::size_t>(item.heading)].y = top + y;
    }
    pages.back().items.push_back({&item, y});
    y += item.height;
  }
  while (pages.size() > 1 && pages.back().items.empty()) pages.pop_back();
  return pages;
}

// Cairo's write callback: appends each chunk to the byte vector passed as the closure and reports
// success.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

std::string utc_now_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The result has the form year-month-dayThour:minute:secondZ in UTC.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The laid-out document: its items, their pages and the headings' places.
struct Laid {
  // Declared first so it is destroyed last, after the Layouts that holds its raw pointer.
  std::shared_ptr<PangoContext> ctx;
  std::unique_ptr<Layouts> lay;
  std::vector<HeadingPlace> headings;
  std::vector<std::shared_ptr<Item>> items;
  std::vector<Page> pages;
  double text_width = 0;
};

// The steps must run in this order: build all items, insert contents entries once every heading is
// known, then paginate so heading places are set before anything is drawn.
std::unique_ptr<Laid> lay_out(const DocumentOptions& o, const std::vector<Document::Block>& blocks) {
  auto laid = std::make_unique<Laid>();
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  // Hinting off: the layout measured here is the layout drawn on the PDF.
  cairo_font_options_t* fo = cairo_font_options_create();
  // Hinting off makes text measure the same during layout as when it is drawn on the PDF surface.
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(ctx, fo);
  cairo_font_options_destroy(fo);
  laid->ctx.reset(ctx, [](PangoContext* c) { g_object_unref(c); });
  laid->lay = std::make_unique<Layouts>(ctx);
  Builder builder(o, *laid->lay, laid->headings);
  for (const auto& block : blocks) std::visit([&](const auto& b) { builder.add(b); }, block);
  builder.finish_contents();
  laid->items = std::move(builder.items);
  laid->text_width = builder.text_width();
  laid->pages = paginate(laid->items, builder.text_height(), o.margin, laid->headings);
  return laid;
}

// Draws the running header (title on the left, note on the right, with a thin rule under them) and
// the centred page footer in the margins.
void draw_page_frame(cairo_t* cr, const DocumentOptions& o, const Layouts& lay, int page, int pages) {
  const PageSize size = page_size(o.paper);
  const double small = o.body_size * 0.8;
  const double head_y = o.margin * 0.45;
  if (!o.running_title.empty()) {
    // The running title is limited to 60% of the text width and ellipsized, leaving room for the
    // note.
    auto t = lay.make(o.running_title, false, small, false, false, (size.width - 2 * o.margin) * 0.6, HAlign::Left, 0,
                      true);
    show_layout(cr, t.get(), o.margin, head_y, kGrey);
  }
  if (!o.running_note.empty()) {
    auto t = lay.make(o.running_note, false, small, false, false, 0, HAlign::Right);
    show_layout(cr, t.get(), size.width - o.margin - layout_width(t.get()), head_y, kGrey);
  }
  cairo_save(cr);
  set_colour(cr, Color{0.8, 0.8, 0.8});
  cairo_set_line_width(cr, 0.5);
  cairo_move_to(cr, o.margin, head_y + small * 1.6);
  cairo_line_to(cr, size.width - o.margin, head_y + small * 1.6);
  cairo_stroke(cr);
  cairo_restore(cr);
  auto footer = lay.make(fmt::format("Page {} of {}", page, pages), false, small, false, false, 0, HAlign::Center);
  show_layout(cr, footer.get(), 0.5 * (size.width - layout_width(footer.get())), size.height - o.margin * 0.6, kGrey);
}

}  // namespace

// Runs a full layout only to count pages; nothing is drawn.
int Document::page_count() const { return static_cast<int>(lay_out(options_, blocks_)->pages.size()); }

std::vector<unsigned char> Document::to_pdf() const {
  const auto laid = lay_out(options_, blocks_);
  const PageSize size = page_size(options_.paper);
  std::vector<unsigned char> out;
  // The PDF is streamed into memory through append_bytes instead of being written to a file.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &out, size.width, size.height);
  cairo_pdf_surface_restrict_to_version(surface, CAIRO_PDF_VERSION_1_5);
  // Empty values are skipped, so unset fields add no metadata; only the creation date falls back
  // to the current time.
  auto meta = [&](cairo_pdf_metadata_t key, const std::string& value) {
    if (!value.empty()) cairo_pdf_surface_set_metadata(surface, key, value.c_str());
  };
  meta(CAIRO_PDF_METADATA_TITLE, options_.title);
  meta(CAIRO_PDF_METADATA_AUTHOR, options_.author);
  meta(CAIRO_PDF_METADATA_SUBJECT, options_.subject);
  meta(CAIRO_PDF_METADATA_CREATOR, options_.creator);
  meta(CAIRO_PDF_METADATA_CREATE_DATE, options_.created.empty() ? utc_now_iso() : options_.created);
  cairo_t* cr = cairo_create(surface);
  const int pages = static_cast<int>(laid->pages.size());
  try {
    for (int p = 0; p < pages; ++p) {
      draw_page_frame(cr, options_, *laid->lay, p + 1, pages);
      for (const Placed& placed : laid->pages[static_cast<std::size_t>(p)].items) {
        // Items are drawn at the left margin, and their stored y is moved down by the top margin.
        placed.item->draw(cr, options_.margin, options_.margin + placed.y);
      }
      cairo_show_page(cr);
    }
    // The outline: sections and their subsections, each opening its page at the heading.
    std::vector<int> parents{CAIRO_PDF_OUTLINE_ROOT, CAIRO_PDF_OUTLINE_ROOT, CAIRO_PDF_OUTLINE_ROOT};
    for (const HeadingPlace& h : laid->headings) {
      const int parent = parents[static_cast<std::size_t>(h.level - 1)];
      const std::string link = fmt::format("page={} pos=[0 {}]", h.page, h.y);
      const int id = cairo_pdf_surface_add_outline(surface, parent, h.text.c_str(), link.c_str(),
                                                   h.level == 1 ? CAIRO_PDF_OUTLINE_FLAG_OPEN
                                                                : static_cast<cairo_pdf_outline_flags_t>(0));
      // A level 1 heading becomes the parent for later level 2 and 3 headings, and a level 2
      // heading for later level 3 ones, so a level 2 heading with no level 1 before it sits at the
      // root.
      for (int level = h.level; level < 3; ++level) parents[static_cast<std::size_t>(level)] = id;
    }
  } catch (...) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    throw;
  }
  cairo_destroy(cr);
  // Finishing flushes the last bytes into the vector; the status is read afterwards so write
  // errors are reported.
  cairo_surface_finish(surface);
  const cairo_status_t st = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(fmt::format("PDF output failed: {}", cairo_status_to_string(st)));
  return out;
}

void Document::save_pdf(const std::string& path) const {
  // The whole PDF is built before the file is opened, so a layout or rendering failure never
  // creates or truncates the file.
  const std::vector<unsigned char> bytes = to_pdf();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(fmt::format("cannot write '{}'", path));
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  const bool closed = std::fclose(f) == 0;
  // A short write and a failed close are both reported, since buffered data may only fail to write
  // at close.
  if (written != bytes.size() || !closed) throw std::runtime_error(fmt::format("cannot write '{}'", path));
}

}  // namespace tessaron::figure
