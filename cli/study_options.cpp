/*
 * Shared pieces of the study subcommands. The flag adders bind options to one StudyArgs. After
 * parsing, load_study checks the thresholds and which source was given, then either opens a
 * project or reads the CSV and adds it with its file name and digest. ValidationWatch swaps the
 * library's console sink for one that echoes each line to stdout and keeps the latest validation
 * failure, and it restores the previous sink when destroyed. aligned_table renders result tables
 * as padded text.
 */
#include "cli/study_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "tessaron/base/digest.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"

namespace tessaron::cli {
namespace {

// Prefix of the library line that reports a failed validation. The text after it becomes the
// watch's failure message.
constexpr std::string_view kValidationFailed = "Validation FAILED: ";

// Strips only spaces and tabs, at both ends. A blank or empty string gives "".
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

}  // namespace

void add_source_flags(CLI::App* sub, StudyArgs& args) {
  sub->add_option("data", args.data_path, "CSV file of simulation runs (or --project)");
  sub->add_option("--outcome", args.outcome, "Outcome (signal) column (required with a CSV)");
  sub->add_option("--inputs", args.inputs, "Comma-separated input columns (default: every other column)");
  sub->add_option("--project", args.project_path, "A saved project (.tessaron) in place of the CSV and its columns");
}

void add_study_flags(CLI::App* sub, StudyArgs& args) {
  add_source_flags(sub, args);
  add_threshold_flags(sub, args.thresholds);
  sub->add_option("-o,--output", args.output, "Write the result as CSV to this file");
}

void add_threshold_flags(CLI::App* sub, diagnostics::SufficiencyThresholds& thresholds) {
  sub->add_option("--max-gap-ratio", thresholds.max_gap_ratio, "Coverage passes below this largest-gap ratio")
      ->capture_default_str();
  sub->add_option("--min-r2", thresholds.min_r2_score, "Model fit passes above this cross-validated R2")
      ->capture_default_str();
  sub->add_option("--max-avg-cv", thresholds.max_avg_cv, "Bootstrap passes below this mean relative width")
      ->capture_default_str();
  sub->add_option("--max-max-cv", thresholds.max_max_cv, "... and below this largest relative width")
      ->capture_default_str();
}

// Example: " a, b ,c" gives {"a", "b", "c"}. "a,,b", a trailing comma or an empty list all throw,
// because every piece, including the one after the last comma, must be non-empty once trimmed.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    const std::string name = trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (name.empty()) throw InvalidArgument(fmt::format("--inputs holds an empty column name: '{}'", list));
    names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

project::ProjectExtras load_study(SimulationStudy& study, const StudyArgs& args) {
  // The thresholds are checked first, so bad threshold flags are refused before the source is even
  // looked at.
  args.thresholds.validate();
  if (!args.project_path.empty()) {
    if (!args.data_path.empty()) throw InvalidArgument("give either a CSV file or --project, not both");
    // A project brings its own outcome and inputs, so with --project the CSV path, --outcome and
    // --inputs must all be empty.
    if (!args.outcome.empty() || !args.inputs.empty()) {
      throw InvalidArgument("--outcome and --inputs come from the project; leave them out with --project");
    }
    return project::open(args.project_path, study).extras;
  }
  if (args.data_path.empty()) throw InvalidArgument("a CSV file of runs (or --project FILE) is required");
  if (args.outcome.empty()) throw InvalidArgument("--outcome is required with a CSV file");
  DataTable df = read_csv(args.data_path);
  AddDataOptions options{.outcome_col = args.outcome};
  // The file's name and digest let a report name the data it analysed.
  options.source = DataSource{.name = std::filesystem::path(args.data_path).filename().string(),
                              .sha256 = sha256_of_file(args.data_path)};
  if (!args.inputs.empty()) options.input_cols = split_names(args.inputs);
  study.add_data(df, options);
  // The table is moved out only after add_data has used it, and is returned so that a later save
  // can keep the CSV as read.
  return {.source_table = std::move(df)};
}

ValidationWatch::ValidationWatch() {
  // The lambda captures `this`, which is why the watch cannot be copied and must put the old sink
  // back before it dies. Each later failure line overwrites failure_, so only the last message is
  // kept.
  previous_ = console::set_sink([this](std::string_view line) {
    std::cout << line << '\n';
    if (line.substr(0, kValidationFailed.size()) == kValidationFailed) {
      failure_ = std::string(line.substr(kValidationFailed.size()));
    }
  });
}

ValidationWatch::~ValidationWatch() {
  // Flushing before restoring makes the echoed lines appear ahead of anything the caller writes
  // afterwards.
  std::cout.flush();
  console::set_sink(previous_);
}

std::string aligned_table(const DataTable& table) {
  const auto& names = table.columns();
  std::vector<std::vector<std::string>> cells(names.size());
  std::vector<std::size_t> width(names.size());
  std::vector<bool> right(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    width[c] = names[c].size();
    right[c] = table.is_numeric(names[c]);
    // Missing cells are shown as "nan". Each column's width is the widest of its header and all
    // its cells.
    for (const auto& cell : table.column(names[c])) {
      cells[c].push_back(cell.is_missing() ? "nan" : cell.to_text());
      width[c] = std::max(width[c], cells[c].back().size());
    }
  }
  auto line = [&](auto&& text_of) {
    std::string out;
    for (std::size_t c = 0; c < names.size(); ++c) {
      const std::string text = text_of(c);
      const std::string pad(width[c] - text.size(), ' ');
      if (c > 0) out += "  ";
      // Numeric columns are padded on the left. Text columns are padded on the right, except the
      // last, which gets no trailing blanks. Example: width 5 with the numeric header "a" gives "
      // a".
      out += right[c] ? pad + text : text + (c + 1 < names.size() ? pad : "");
    }
    return out + '\n';
  };
  std::string out = line([&](std::size_t c) { return names[c]; });
  for (std::size_t r = 0; r < table.n_rows(); ++r) out += line([&](std::size_t c) { return cells[c][r]; });
  return out;
}

}  // namespace tessaron::cli
