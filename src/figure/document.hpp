// Document: a paginated PDF of headings, paragraphs, tables and figures.
//
// A document is built as a flow of blocks; writing it lays the flow out on
// pages of the chosen paper (A4 or US Letter) inside fixed margins, then
// draws every page on Cairo's PDF surface: text through Pango (DejaVu
// Sans, whose subsets Cairo embeds), figures as vector paths through
// Figure::render. Paragraphs and tables break between lines and rows (a
// table repeats its header on the next page); a figure moves to the next
// page whole, shrunk when it is taller than a page. A heading never ends a
// page: it moves on with what follows it. Every heading is a bookmark of
// the PDF's outline, and a contents block lists them with their page
// numbers as links. Each page carries a running title and "Page n of N".
//
// Text of paragraphs and table cells is Pango markup (<b>, <i>, <sup>,
// <span foreground=...>): text from users or files must pass through
// markup_escape first. Invalid markup is refused with std::invalid_argument
// when the block is added, so a fault shows where it was made.
//
// Nothing here knows what the document is about; layout is recomputed on
// every write, so a document can be written more than once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "figure/color.hpp"
#include "figure/render.hpp"

namespace tessaron::figure {

class Figure;

enum class Paper { A4, Letter };

/// "a4" or "letter" (any case); throws std::invalid_argument naming the text otherwise.
[[nodiscard]] Paper parse_paper(std::string_view text);
/// "a4" or "letter".
[[nodiscard]] std::string paper_name(Paper paper);

/// A page's size in points (1/72 inch).
struct PageSize {
  double width = 0, height = 0;
};
[[nodiscard]] PageSize page_size(Paper paper);

/// `text` with Pango markup's special characters (& < > ' ") escaped.
[[nodiscard]] std::string markup_escape(std::string_view text);

/// Throws std::invalid_argument when `markup` is not valid Pango markup.
void check_markup(std::string_view markup);

struct DocumentOptions {
  Paper paper = Paper::A4;
  double margin = 56.7;          ///< points on every side (2 cm)
  double body_size = 10.0;       ///< points, the size of paragraph text
  std::string running_title{};   ///< left of every page's head line (plain text)
  std::string running_note{};    ///< right of every page's head line (plain text)
  /// The PDF's metadata (plain text).
  std::string title{};
  std::string author{};
  std::string subject{};
  std::string creator{};
  /// The PDF's creation date, "YYYY-MM-DDTHH:MM:SSZ"; the time of writing when empty.
  std::string created{};
};

struct ParagraphStyle {
  double size = 0.0;             ///< points; the document's body size when 0
  bool bold = false;
  bool monospace = false;        ///< DejaVu Sans Mono, for commands and digests
  Color color{0, 0, 0};
  HAlign align = HAlign::Left;
  double indent = 0.0;           ///< points from the left margin
  double space_before = 0.0;     ///< points
  double space_after = 6.0;      ///< points
  std::optional<Color> background{};  ///< a box behind the paragraph
  std::optional<Color> border{};      ///< its outline
  double padding = 6.0;          ///< inside the box, points
  /// Lines after the first start this far further right (wrapped formulas).
  double hanging_indent = 0.0;
  /// Keep the paragraph on the page of what follows it (an introduction to a figure).
  bool keep_with_next = false;
};

struct TableStyle {
  double size = 9.0;             ///< points
  /// Relative column widths (one per column); equal when empty.
  std::vector<double> widths{};
  /// Alignment per column; left when empty.
  std::vector<HAlign> align{};
  bool header = true;            ///< the first row is a header (bold, shaded, repeated on each page)
  Color header_fill{0.91, 0.93, 0.96};
  Color rule{0.70, 0.72, 0.75};
  std::optional<Color> stripe = Color{0.97, 0.97, 0.98};  ///< every second body row
  double padding = 3.0;          ///< points around cell text
  double space_after = 8.0;
};

struct TableBlock {
  std::vector<std::vector<std::string>> rows;  ///< markup; the header first when TableStyle::header
  /// A fill per row (same indexing as rows); absent entries keep the stripes.
  std::vector<std::optional<Color>> row_fill{};
  TableStyle style{};
};

struct FigureStyle {
  double width_fraction = 1.0;   ///< of the text width
  double max_height_fraction = 0.85;  ///< of the text height
  std::string caption{};         ///< markup under the figure
  double space_after = 10.0;
};

class Document {
 public:
  explicit Document(DocumentOptions options = {});

  /// A heading of level 1 (a section: starts a new page unless it is the
  /// first block of one, or `new_page` is false), 2 or 3. `text` is plain
  /// text. Every heading is a bookmark and an entry of the contents.
  void heading(std::string text, int level = 1, bool new_page = true);
  void paragraph(std::string markup, const ParagraphStyle& style = {});
  void table(TableBlock table);
  void figure(std::shared_ptr<const Figure> figure, FigureStyle style = {});
  /// Where the contents go, on a page of their own: every heading of levels
  /// 1 and 2 with its page number.
  void contents(std::string title = "Contents");
  void page_break();
  void space(double points);

  [[nodiscard]] const DocumentOptions& options() const { return options_; }

  /// The PDF's bytes; throws std::runtime_error when Cairo fails.
  [[nodiscard]] std::vector<unsigned char> to_pdf() const;
  /// Writes the PDF to `path`; throws std::runtime_error naming the path on failure.
  void save_pdf(const std::string& path) const;
  /// Pages the document takes.
  [[nodiscard]] int page_count() const;

  struct Heading {
    std::string text;
    int level = 1;
    bool new_page = true;
  };
  struct Paragraph {
    std::string markup;
    ParagraphStyle style;
  };
  struct FigureItem {
    std::shared_ptr<const Figure> figure;
    FigureStyle style;
  };
  struct Contents {
    std::string title;
  };
  struct PageBreak {};
  struct Space {
    double points = 0;
  };
  using Block = std::variant<Heading, Paragraph, TableBlock, FigureItem, Contents, PageBreak, Space>;

 private:
  DocumentOptions options_;
  std::vector<Block> blocks_{};
};

}  // namespace tessaron::figure
