/*
 * Builds the PoD report workbook in a scratch file and hands back its bytes. ScratchFile supplies
 * a path that libxlsxwriter opens by name, while its own descriptor stays open for reading the
 * result. Workbook owns the library handle so that it is closed even when a write throws.
 * write_sheet writes a bold header and then every cell through a callback, and sizes each column
 * from the widths that write_cell reports. write_pod_report must close the workbook, which is when
 * the library writes the file, before it reads the bytes back through the scratch descriptor.
 */
#include "app/server/excel_report.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace tessaron::app {
namespace {

constexpr double kMinColumnWidth = 8.0;   // characters
constexpr double kMaxColumnWidth = 80.0;  // long equations wrap in the viewer rather than run off
constexpr std::size_t kGeneralNumberWidth = 11;  // what the viewer's General format shows at most

// A private file that disappears with this object: a memory file when the
// system has them, else a temporary file that is unlinked.
class ScratchFile {
 public:
  ScratchFile() {
    // The memory file has no name on disk, so the /proc/self/fd path is what lets the library open
    // it; writes through that path land in the same file that fd_ reads.
    fd_ = ::memfd_create("tessaron_report.xlsx", MFD_CLOEXEC);
    if (fd_ >= 0) {
      path_ = fmt::format("/proc/self/fd/{}", fd_);
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaron_report_XXXXXX").string();
    // mkostemp replaces the XXXXXX in `pattern` in place, so `pattern` then holds the real name
    // that the destructor unlinks.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(fmt::format("Cannot create a temporary file: {}", std::strerror(errno)));
    path_ = pattern;
    unlink_ = true;
  }
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
    if (unlink_) ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  /// Everything written to the file (through any descriptor) so far.
  [[nodiscard]] std::vector<unsigned char> read_all() const {
    // The size comes from fstat and the reads use pread at explicit offsets, so the descriptor's
    // own position never matters; a read of 0 bytes before the end means the file shrank and is
    // treated as an error.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::runtime_error(fmt::format("Cannot read the workbook: {}", std::strerror(errno)));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw std::runtime_error(fmt::format("Cannot read the workbook: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool unlink_ = false;
};

// Closes the workbook on every path; close() reports the result once.
class Workbook {
 public:
  explicit Workbook(const std::string& path) : wb_(workbook_new(path.c_str())) {
    if (!wb_) throw std::runtime_error("Cannot create the workbook");
  }
  ~Workbook() {
    if (wb_) workbook_close(wb_);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  [[nodiscard]] lxw_workbook* get() const { return wb_; }
  void close() {
    // wb_ is cleared before any throw, so the destructor never closes the handle a second time.
    const lxw_error err = workbook_close(wb_);
    wb_ = nullptr;
    if (err != LXW_NO_ERROR) throw std::runtime_error(fmt::format("Cannot write the workbook: {}", lxw_strerror(err)));
  }

 private:
  lxw_workbook* wb_;
};

void check(lxw_error err, std::string_view what) {
  if (err != LXW_NO_ERROR) throw std::runtime_error(fmt::format("Cannot write {}: {}", what, lxw_strerror(err)));
}

// Characters a text takes on screen, roughly: UTF-8 code points.
std::size_t display_length(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); for example "µm" is 3
  // bytes but counts as 2.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Writes one cell by its kind and returns the characters it shows.
std::size_t write_cell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const Cell& cell) {
  if (cell.is_missing()) return 0;  // an empty cell
  if (cell.is_text()) {
    check(worksheet_write_string(ws, row, col, cell.as_text().c_str(), nullptr), "a text cell");
    return display_length(cell.as_text());
  }
  if (cell.is_bool()) {
    check(worksheet_write_boolean(ws, row, col, cell.as_bool() ? 1 : 0, nullptr), "a truth cell");
    // 5 is the length of FALSE, the longer of the two words a boolean cell shows.
    return 5;
  }
  const double v = cell.as_double();
  if (std::isinf(v)) {
    // The file format has no infinite numbers; a number cell would corrupt it.
    const char* text = v > 0 ? "inf" : "-inf";
    check(worksheet_write_string(ws, row, col, text, nullptr), "a text cell");
    return std::strlen(text);
  }
  check(worksheet_write_number(ws, row, col, v, nullptr), "a number cell");
  // The text form sets the width, capped at 11; for example 0.123456789012345 has 17 characters
  // but counts as 11.
  return std::min(cell.to_text().size(), kGeneralNumberWidth);
}

// A sheet of a header row (bold) and rows of cells; columns sized to their content.
void write_sheet(lxw_workbook* wb, const char* name, const std::vector<std::string>& header,
                 const std::function<const Cell&(std::size_t row, std::size_t col)>& cell_at, std::size_t n_rows,
                 lxw_format* bold) {
  lxw_worksheet* ws = workbook_add_worksheet(wb, name);
  if (!ws) throw std::runtime_error(fmt::format("Cannot add the sheet '{}'", name));
  std::vector<std::size_t> widths(header.size(), 0);
  for (std::size_t c = 0; c < header.size(); ++c) {
    check(worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), header[c].c_str(), bold), "the header");
    widths[c] = display_length(header[c]);
  }
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < header.size(); ++c) {
      // Each column's width is the largest of its header and all its cells.
      widths[c] = std::max(widths[c], write_cell(ws, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c), cell_at(r, c)));
    }
  }
  for (std::size_t c = 0; c < header.size(); ++c) {
    // Two characters of padding are added, then the width is clamped; for example the header
    // "Value" gives 5 + 2 = 7, which is raised to 8.
    const double width = std::clamp(static_cast<double>(widths[c]) + 2.0, kMinColumnWidth, kMaxColumnWidth);
    const auto col = static_cast<lxw_col_t>(c);
    check(worksheet_set_column(ws, col, col, width, nullptr), "a column width");
  }
}

}  // namespace

std::vector<unsigned char> write_pod_report(const std::vector<std::pair<std::string, Cell>>& summary,
                                            const DataTable* curve_data) {
  // Declared outside the inner scope so the file outlives the Workbook and can be read after it is
  // closed.
  ScratchFile file;
  {
    Workbook wb(file.path());
    lxw_format* bold = workbook_add_format(wb.get());
    format_set_bold(bold);

    if (!summary.empty()) {
      // The keys are held as Cells in a vector because the callback returns a reference, which
      // must not point to a temporary.
      std::vector<Cell> keys;
      keys.reserve(summary.size());
      for (const auto& [key, value] : summary) keys.emplace_back(key);
      write_sheet(
          wb.get(), "Summary Metrics", {"Metric", "Value"},
          [&](std::size_t r, std::size_t c) -> const Cell& { return c == 0 ? keys[r] : summary[r].second; },
          summary.size(), bold);
    }
    if (curve_data != nullptr) {
      const auto& names = curve_data->columns();
      std::vector<const std::vector<Cell>*> columns;
      // The callback indexes a column first and then a row, so every column must hold n_rows()
      // cells.
      for (const auto& name : names) columns.push_back(&curve_data->column(name));
      write_sheet(
          wb.get(), "PoD Curve Data", names,
          [&](std::size_t r, std::size_t c) -> const Cell& { return (*columns[c])[r]; }, curve_data->n_rows(), bold);
    }
    // Closing explicitly lets a write failure surface as an exception, which the destructor's
    // close would silently drop.
    wb.close();
  }
  return file.read_all();
}

}  // namespace tessaron::app
