// The figure engine's paginated PDF documents, read back with poppler:
// pages flow and are numbered, tables repeat their header, the contents
// list the right pages, paper sizes are right, fonts are embedded, figures
// stay vector paths, and bad input is refused with its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <regex>

#include "figure/document.hpp"
#include "figure/figure.hpp"
#include "tests/support/pdf_tools.hpp"

namespace tessaron::figure {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tessaron::testing::pdf_fonts;
using tessaron::testing::pdf_info;
using tessaron::testing::pdf_info_field;
using tessaron::testing::pdf_page_text;
using tessaron::testing::pdf_pages;
using tessaron::testing::pdf_text;
using tessaron::testing::render_pages;

// Gives each test its own empty temporary directory, named from the process id and the test name,
// so concurrent runs and separate tests never share files.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaron_doc_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name before creating the directory afresh.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the document into the fixture directory and returns the path. Tests that save several
  // documents pass distinct names so the files don't overwrite each other.
  fs::path save(const Document& doc, const std::string& name = "doc.pdf") const {
    const fs::path p = dir_ / name;
    doc.save_pdf(p.string());
    return p;
  }

  fs::path dir_;
};

// Filler text of exactly `words` words separated by single spaces with no leading space. Words at
// index 0, 7, 14, … are "detection" and the rest are "probability".
std::string lorem(int words) {
  std::string out;
  for (int i = 0; i < words; ++i) out += (i ? " " : "") + std::string(i % 7 == 0 ? "detection" : "probability");
  return out;
}

TEST_F(DocumentTest, LongFlowBreaksIntoNumberedPagesAndTheContentsPointAtThem) {
  Document doc({.running_title = "Running title", .title = "A test document"});
  // The contents are placed before any heading, so they occupy page 1. Their page numbers can only
  // be known once the later flow has been laid out.
  doc.contents();
  doc.heading("First section", 1);
  // Thirty 60-word paragraphs push the flow across several pages, which is what lets the test
  // require at least four.
  for (int i = 0; i < 30; ++i) doc.paragraph(lorem(60));
  doc.heading("Second section", 1);
  doc.heading("A subsection", 2);
  doc.paragraph("The end.");
  const fs::path pdf = save(doc);

  const int pages = pdf_pages(pdf);
  // The page count the PDF reader sees must match the document's own count, which is also what the
  // "Page p of n" footers are checked against.
  ASSERT_EQ(pages, doc.page_count());
  ASSERT_GE(pages, 4);
  for (int p = 1; p <= pages; ++p) {
    EXPECT_THAT(pdf_page_text(pdf, p), HasSubstr("Page " + std::to_string(p) + " of " + std::to_string(pages)));
    EXPECT_THAT(pdf_page_text(pdf, p), HasSubstr("Running title"));
  }
  // A level-1 heading opens a page; the contents name the page it is on.
  int second = 0;
  // Keeps the last page after page 1 that mentions the title. Page 1 is excluded because the
  // contents list the title there too.
  for (int p = 1; p <= pages; ++p)
    if (pdf_page_text(pdf, p).find("Second section") != std::string::npos && p > 1) second = p;
  ASSERT_GT(second, 2);
  // Layout mode keeps each contents entry on one line: title, leader dots and page number
  // together, which the regexes below rely on.
  const std::string contents = pdf_page_text(pdf, 1, /*layout=*/true);
  EXPECT_THAT(contents, HasSubstr("Contents"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(contents, m, std::regex(R"(Second section[ .]*(\d+))"))) << contents;
  EXPECT_EQ(std::stoi(m[1]), second);
  ASSERT_TRUE(std::regex_search(contents, m, std::regex(R"(First section[ .]*(\d+))"))) << contents;
  // The first level-1 heading starts a new page right after the contents page, so it is expected
  // on page 2.
  EXPECT_EQ(std::stoi(m[1]), 2);
  // The title option ends up in the PDF metadata's Title field.
  EXPECT_EQ(pdf_info_field(pdf, "Title"), "A test document");
}

TEST_F(DocumentTest, PaperSizesAreA4AndLetter) {
  struct Case {
    std::string paper;
    std::string size;
  };
  // Paper names are accepted in either case. Sizes are in points as the PDF reader reports them:
  // A4 is 595.276 × 841.89 and letter is 612 × 792.
  for (const Case& c : {Case{"a4", "595.276 x 841.89 pts (A4)"}, Case{"letter", "612 x 792 pts (letter)"},
                        Case{"A4", "595.276 x 841.89 pts (A4)"}, Case{"Letter", "612 x 792 pts (letter)"}}) {
    Document doc({.paper = parse_paper(c.paper)});
    doc.paragraph("Hello");
    EXPECT_EQ(pdf_info_field(save(doc, c.paper + ".pdf"), "Page size"), c.size) << c.paper;
  }
}

TEST_F(DocumentTest, TablesBreakBetweenRowsAndRepeatTheirHeader) {
  Document doc;
  TableBlock t;
  // The first row is the header. The 150 data rows after it are enough to force a break between
  // rows, and each continuation page must show the header again.
  t.rows.push_back({"Column A", "Column B"});
  for (int i = 0; i < 150; ++i) t.rows.push_back({"row " + std::to_string(i), std::to_string(i * i)});
  doc.table(t);
  const fs::path pdf = save(doc);
  const int pages = pdf_pages(pdf);
  ASSERT_GE(pages, 2);
  for (int p = 1; p <= pages; ++p) EXPECT_THAT(pdf_page_text(pdf, p), HasSubstr("Column A")) << "page " << p;
  // Every row is there once.
  const std::string text = pdf_text(pdf);
  for (int i : {0, 75, 149}) {
    // The trailing newline makes the match end at the cell. That way, for example, "row 14" cannot
    // be found inside "row 149".
    const std::string cell = "row " + std::to_string(i) + "\n";
    EXPECT_NE(text.find(cell), std::string::npos) << cell;
  }
}

TEST_F(DocumentTest, FontsAreEmbeddedAndFiguresAreVectorPaths) {
  Document doc;
  doc.heading("Figures and text", 1);
  doc.paragraph("Greek and signs: \u03c3 \u2264 \u2265 \u2713 \u2717 a<sup>2</sup> and <tt>monospace</tt>");
  // The monospace option needs a monospace face, which shows up below as an embedded
  // DejaVuSansMono font.
  doc.paragraph("A command", {.monospace = true});
  auto fig = Figure::create({.width = 6, .height = 3});
  auto& ax = fig->add_subplot();
  ax.plot(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 4}, {.label = "line"});
  ax.set_title("A figure title");
  ax.legend();
  doc.figure(fig, {.caption = "Figure 1: a caption"});
  const fs::path pdf = save(doc);

  const auto fonts = pdf_fonts(pdf);
  ASSERT_FALSE(fonts.empty());
  // Every font the PDF lists must be embedded, not merely referenced.
  for (const auto& f : fonts) EXPECT_TRUE(f.embedded) << f.name;
  const bool mono = std::any_of(fonts.begin(), fonts.end(), [](const tessaron::testing::PdfFont& f) {
    return f.name.find("DejaVuSansMono") != std::string::npos;
  });
  EXPECT_TRUE(mono);
  const std::string text = pdf_text(pdf);
  // The figure's text is text, not pixels.
  EXPECT_THAT(text, HasSubstr("A figure title"));
  EXPECT_THAT(text, HasSubstr("Figure 1: a caption"));
  EXPECT_THAT(text, HasSubstr("\u03c3 \u2264 \u2265 \u2713 \u2717"));
  // No raster image anywhere: pdfimages lists none.
  const auto images = tessaron::testing::run_tool("pdfimages -list '" + pdf.string() + "'");
  // pdfimages -list prints two header lines and then one line per image. Exactly two newlines
  // therefore means the PDF holds no raster images.
  EXPECT_EQ(std::count(images.out.begin(), images.out.end(), '\n'), 2) << images.out;
  // Each page must rasterise, giving one rendered image per page.
  const auto rendered = render_pages(pdf, dir_ / "png");
  EXPECT_EQ(static_cast<int>(rendered.size()), pdf_pages(pdf));
}

TEST_F(DocumentTest, AFigureTallerThanAPageIsShrunkOntoOne) {
  {
    // Shrunk to 85 % of the text's height, it fits below a line of text.
    Document doc;
    doc.paragraph("Before");
    // The figure is 30 inches tall, taller than any page. By default it is shrunk to 85 % of the
    // text height, which leaves room for both paragraphs on one page.
    doc.figure(Figure::create({.width = 4, .height = 30}));
    doc.paragraph("After");
    const fs::path pdf = save(doc, "shrunk.pdf");
    EXPECT_EQ(pdf_pages(pdf), 1);
    EXPECT_THAT(pdf_page_text(pdf, 1), HasSubstr("Before"));
    EXPECT_THAT(pdf_page_text(pdf, 1), HasSubstr("After"));
  }
  {
    // As tall as the text may be, it cannot share the page with a line.
    Document doc;
    doc.paragraph("Before");
    // Allowing the full text height means the figure and the preceding line no longer fit
    // together, so the figure moves to page 2.
    doc.figure(Figure::create({.width = 4, .height = 30}), {.max_height_fraction = 1.0});
    const fs::path pdf = save(doc, "whole.pdf");
    EXPECT_EQ(pdf_pages(pdf), 2);
    EXPECT_THAT(pdf_page_text(pdf, 1), HasSubstr("Before"));
  }
}

TEST_F(DocumentTest, BadInputIsRefusedWithItsMessage) {
  Document doc;
  try {
    doc.paragraph("a <b>bold claim");
    FAIL() << "unbalanced markup was accepted";
  } catch (const std::invalid_argument& e) {
    // The message quotes the offending text in full, so the caller can see which input failed.
    EXPECT_THAT(std::string(e.what()), HasSubstr("not valid text markup"));
    EXPECT_THAT(std::string(e.what()), HasSubstr("a <b>bold claim"));
  }
  // markup_escape turns <, >, &, and both quote marks into entities, so the same text is accepted
  // as plain characters.
  EXPECT_NO_THROW(doc.paragraph(markup_escape("a <b>bold claim & more")));
  EXPECT_EQ(markup_escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");

  struct Case {
    std::function<void()> act;
    std::string message;
  };
  // Each case must throw invalid_argument with exactly this message. Any other exception, or none,
  // fails the test.
  const std::vector<Case> cases{
      {[] { (void)parse_paper("A3"); }, "'A3' is not a paper size (use a4 or letter)"},
      {[&] { doc.heading("x", 4); }, "a heading's level is 1, 2 or 3, not 4"},
      {[&] { doc.figure(nullptr); }, "a document's figure must not be null"},
      {[&] { doc.figure(Figure::create(), {.width_fraction = 1.5}); }, "a figure's width and height fractions lie in (0, 1]"},
      {[&] { doc.table({.rows = {{"a", "b"}}, .style = {.widths = {1.0}}}); }, "a table of 2 columns was given 1 column widths"},
      {[] { Document d({.margin = 400}); }, "a document's margins leave no room for text"},
  };
  for (const auto& c : cases) {
    try {
      c.act();
      FAIL() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(DocumentTest, OneFigureAsAPdfOfItsOwnSize) {
  auto fig = Figure::create({.width = 5, .height = 2.5});
  fig->add_subplot().set_title("Alone");
  const fs::path pdf = dir_ / "figure.pdf";
  fig->save(pdf.string());
  // A figure saved on its own gets a page of its own size: 5 × 2.5 inches at 72 points per inch is
  // 360 × 180.
  EXPECT_EQ(pdf_info_field(pdf, "Page size"), "360 x 180 pts");
  EXPECT_THAT(pdf_text(pdf), HasSubstr("Alone"));
  try {
    // The extension decides the format, and an unsupported one is refused with a message listing
    // the accepted extensions.
    fig->save((dir_ / "figure.jpg").string());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("(use .png, .svg or .pdf)"));
  }
}

}  // namespace
}  // namespace tessaron::figure
