// Reading PDFs back in tests with poppler's tools (Debian's poppler-utils):
// pdfinfo for the page count and size, pdftotext for the text, pdffonts
// for the fonts and whether each is embedded, pdftoppm to render pages.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tessaron::testing {

struct ToolRun {
  int status = -1;
  std::string out;
};

/// Runs a command line written by the test itself and captures stdout.
inline ToolRun run_tool(const std::string& command) {
  ToolRun r;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline void write_bytes(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// pdfinfo's "Pages:" (-1 when the file does not parse).
inline int pdf_pages(const std::filesystem::path& pdf) {
  const ToolRun info = run_tool("pdfinfo " + quoted(pdf));
  std::smatch m;
  static const std::regex pages(R"(Pages:\s+(\d+))");
  if (info.status != 0 || !std::regex_search(info.out, m, pages)) return -1;
  return std::stoi(m[1]);
}

/// pdfinfo's whole answer.
inline std::string pdf_info(const std::filesystem::path& pdf) { return run_tool("pdfinfo " + quoted(pdf)).out; }

/// The text of the PDF in reading order (pages separated by form feeds).
inline std::string pdf_text(const std::filesystem::path& pdf, bool layout = false) {
  return run_tool(std::string("pdftotext ") + (layout ? "-layout " : "") + quoted(pdf) + " -").out;
}

/// The text of one page (1-based); with `layout`, a line of the page is a line of the text.
inline std::string pdf_page_text(const std::filesystem::path& pdf, int page, bool layout = false) {
  return run_tool("pdftotext " + std::string(layout ? "-layout " : "") + "-f " + std::to_string(page) + " -l " +
                  std::to_string(page) + " " + quoted(pdf) + " -")
      .out;
}

/// pdfinfo's value of one field ("Page size", "Title"), blanks trimmed.
inline std::string pdf_info_field(const std::filesystem::path& pdf, const std::string& field) {
  std::istringstream lines(run_tool("pdfinfo " + quoted(pdf)).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const auto start = line.find_first_not_of(' ', field.size() + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return "";
}

struct PdfFont {
  std::string name;
  bool embedded = false;
};

/// The fonts pdffonts lists, with its "emb" column.
inline std::vector<PdfFont> pdf_fonts(const std::filesystem::path& pdf) {
  std::vector<PdfFont> fonts;
  std::istringstream lines(run_tool("pdffonts " + quoted(pdf)).out);
  std::string line;
  int row = 0;
  while (std::getline(lines, line)) {
    if (++row <= 2 || line.empty()) continue;  // the heading and its rule
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // name type [type words] encoding emb sub uni object ID: emb is the 5th from the end.
    if (w.size() < 7) continue;
    fonts.push_back({w[0], w[w.size() - 5] == "yes"});
  }
  return fonts;
}

/// Renders every page to PNG at `dpi` under `folder`; returns the files made, in page order.
inline std::vector<std::filesystem::path> render_pages(const std::filesystem::path& pdf, const std::filesystem::path& folder,
                                                       int dpi = 40) {
  std::filesystem::create_directories(folder);
  run_tool("pdftoppm -r " + std::to_string(dpi) + " -png " + quoted(pdf) + " " + quoted(folder / "page"));
  std::vector<std::filesystem::path> pages;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".png") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

}  // namespace tessaron::testing
