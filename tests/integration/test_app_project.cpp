// A session kept in a project file and opened again: the page's state as
// JSON (tables and metrics keep every value's kind), a fitted study with a
// bootstrap that comes back with the same outputs without a fit, the
// unsaved-work mark, refused files, and recovery copies of unsaved work.
#include <gtest/gtest.h>

#include "app/server/session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "app/server/recovery.hpp"
#include "app/server/state_json.hpp"
#include "tessaron/project/project.hpp"
#include "tests/support/pdf_tools.hpp"

namespace {

namespace fs = std::filesystem;
using tessaron::Cell;
using tessaron::DataTable;
using tessaron::app::Session;
using json = nlohmann::json;

// Concatenated text of a node (strings and labels of widgets).
std::string text_of(const json& node) {
  // A string node is its own text; any other kind that is not an object, such as a number, an
  // array or null, gives an empty string.
  if (node.is_string()) return node.get<std::string>();
  std::string out;
  if (node.is_object()) {
    // The label comes first and then the text of each child under "k", in order, so a label "A"
    // with children "B" and "C" reads "ABC".
    if (node.contains("label") && node["label"].is_string()) out += node["label"].get<std::string>();
    if (node.contains("k"))
      for (const auto& c : node["k"]) out += text_of(c);
  }
  return out;
}

// Drops the widgets' dependency keys (the session's internal versions).
void strip_keys(json& node) {
  if (node.is_object()) {
    // Erasing a missing key does nothing, so every object can pass through here; the recursion
    // then reaches keys at any depth, including inside arrays.
    node.erase("key");
    for (auto& [k, v] : node.items()) strip_keys(v);
  } else if (node.is_array()) {
    for (auto& v : node) strip_keys(v);
  }
}

// What the page holds after the updates it was sent.
struct Page {
  // Each map is keyed by id, and a later update for the same id replaces the earlier node, so it
  // holds only the latest state.
  std::map<std::string, json> outputs;
  std::map<std::string, json> inputs;
  json project;
  std::vector<std::string> notifications;
  void take(const json& u) {
    if (u.contains("outputs"))
      for (const auto& o : u["outputs"]) outputs[o["id"].get<std::string>()] = o["node"];
    // Only inputs whose update carries a "value" are recorded; an update with other fields only
    // leaves the stored value as it was.
    if (u.contains("inputs"))
      for (auto& [k, v] : u["inputs"].items())
        if (v.contains("value")) inputs[k] = v["value"];
    // The project block is replaced whole, not merged field by field.
    if (u.contains("project")) project = u["project"];
    // Notifications accumulate in arrival order, so the tests read back() as the latest one.
    if (u.contains("notifications"))
      for (const auto& n : u["notifications"]) notifications.push_back(n["text"].get<std::string>());
  }
  void take_events(Session& s) {
    // A zero wait drains only the events already queued, so callers join the worker first to have
    // its results queued.
    for (const auto& u : s.wait_events(std::chrono::milliseconds(0))) take(u);
  }
  [[nodiscard]] std::string text(const std::string& id) const {
    auto it = outputs.find(id);
    // An id the page never received gives empty text rather than throwing.
    return it == outputs.end() ? std::string() : text_of(it->second);
  }
  // An output as sent, without what names the session or a drawing's
  // version: two sessions showing the same thing compare equal.
  [[nodiscard]] std::string content(const std::string& id) const {
    auto it = outputs.find(id);
    // This marker lets an output absent from both pages compare equal, while an absent output
    // never equals one that is present but empty.
    if (it == outputs.end()) return "<absent>";
    json node = it->second;
    strip_keys(node);
    // For example, "/session/<32 hex digits>/plot/plot_curve/7.png" becomes
    // "/session/S/plot/plot_curve/V.png"; both patterns are static, so they are compiled once.
    static const std::regex kSession("/session/[0-9a-f]{32}/"), kVersion("/[0-9]+\\.png");
    return std::regex_replace(std::regex_replace(node.dump(), kSession, "/session/S/"), kVersion, "/V.png");
  }
};

std::string example_csv() {
  // The CSV is read whole; if the file cannot be opened, the stream reads nothing and an empty
  // string is returned.
  std::ifstream in(fs::path(TESSARON_TEST_DATA_DIR).parent_path().parent_path() / "examples" / "data" /
                   "flaw_simulation.csv");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string and its
    // data() is passed.
    std::string pattern = (fs::temp_directory_path() / "tessaron-project-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports failures instead of throwing, so the destructor cannot
    // throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::string kSidA = "0123456789abcdef0123456789abcdef";
const std::string kSidB = "fedcba9876543210fedcba9876543210";

// ---------------------------------------------------------------- state JSON

TEST(StateJson, CellsAndTablesKeepEveryKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both Cell(3.0) and Cell(3) are listed so the is_integer check can show that the JSON form
  // keeps a real and an integer apart; the infinities and the missing cell have no plain JSON
  // number.
  const std::vector<Cell> cells = {Cell(3.0), Cell(3), Cell(-0.125), Cell(inf), Cell(-inf), Cell(true),
                                   Cell("text \"quoted\""), Cell::missing(), Cell(std::int64_t{9007199254740993})};
  for (const Cell& c : cells) {
    const json j = tessaron::app::state_json::cell_to_json(c);
    // The value is dumped to text and parsed again, so the textual form is tested and not only the
    // in-memory json.
    const Cell back = tessaron::app::state_json::cell_from_json(json::parse(j.dump()));
    EXPECT_EQ(back, c) << j.dump();
    EXPECT_EQ(back.is_integer(), c.is_integer()) << j.dump();
  }
  // Row labels {7, 3} are set as well, so the equality below covers them.
  DataTable t = DataTable::from_columns({{"a", {Cell(1.5), Cell::missing()}}, {"Pass", {Cell(true), Cell(false)}}})
                    .with_labels({7, 3});
  const DataTable back =
      tessaron::app::state_json::table_from_json(json::parse(tessaron::app::state_json::table_to_json(t).dump()));
  EXPECT_EQ(back, t);
  // The first body has a row wider than its columns, the second has no cells, and the third has a
  // cell that is an object; each must throw.
  for (const char* bad : {R"({"columns":["a"],"labels":[0],"cells":[[1,2]]})", R"({"columns":["a"],"labels":[0]})",
                          R"({"columns":["a"],"labels":[0],"cells":[[{"x":1}]]})"})
    EXPECT_THROW(tessaron::app::state_json::table_from_json(json::parse(bad)), std::exception) << bad;
}

// ---------------------------------------------------------------- sessions

// A fitted study with a small bootstrap, built once for the suite.
class ProjectRoundTrip : public ::testing::Test {
 protected:
  // This runs once, and the tests share this state: the second test renames and downloads the same
  // session that the first one saved.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fitted_ = new Session(kSidA, tessaron::app::SessionLimits{});
    page_ = new Page;
    Session& s = *fitted_;
    page_->take(s.start());
    // The steps are ordered as a user takes them: a design variable, an upload, diagnostics, a
    // choice of parameter of interest, the fit, and then the bootstrap.
    page_->take(s.on_input("var_name_0", "Length"));
    page_->take(s.on_input("var_max_0", 12));
    page_->take(s.on_upload("flaw_simulation.csv", example_csv()));
    page_->take(s.on_click("btn_run_diagnostics"));
    page_->take(s.on_input("pod_pois", json::array({"Length"})));
    page_->take(s.on_click("btn_run_fit"));
    // The fit runs on a worker; joining and then draining events puts its outputs on the page
    // before the bootstrap inputs are sent.
    s.join_worker();
    page_->take_events(s);
    // A small serial bootstrap of 30 resamples, which still fills the uncertainty outputs.
    page_->take(s.on_input("pod_n_boot", 30));
    page_->take(s.on_input("pod_parallel", false));
    page_->take(s.on_click("btn_run_uq"));
    s.join_worker();
    page_->take_events(s);
  }
  static void TearDownTestSuite() {
    // TearDownTestSuite frees the three objects that SetUpTestSuite created with new.
    delete fitted_;
    delete page_;
    delete dir_;
  }
  static TempDir* dir_;
  static Session* fitted_;
  static Page* page_;
};
TempDir* ProjectRoundTrip::dir_ = nullptr;
Session* ProjectRoundTrip::fitted_ = nullptr;
Page* ProjectRoundTrip::page_ = nullptr;

TEST_F(ProjectRoundTrip, OpenedProjectShowsTheSameOutputsAndInputsWithoutAFit) {
  // If the stats table has no reliability index row, the message shows the fit warnings as the
  // likely cause.
  ASSERT_NE(page_->content("uq_stats_table").find("a90/95 Reliability Index"), std::string::npos)
      << "the study was not fitted: " << page_->text("fit_warnings_ui");
  EXPECT_TRUE(fitted_->project_status().dirty);
  const fs::path file = dir_->path() / "crack study.tessaron";
  fitted_->save_project(file);
  page_->take_events(*fitted_);
  // The name is the file's stem, "crack study", without its extension.
  EXPECT_EQ(page_->project, (json{{"name", "crack study"}, {"dirty", false}, {"source", "flaw_simulation.csv"}}));

  // A different session id is used, so the comparisons below rely on content() removing the
  // session from links.
  Session reopened(kSidB, tessaron::app::SessionLimits{});
  Page page;
  page.take(reopened.start());
  // Opening delivers its updates as events rather than as a return value, hence take_events.
  reopened.open_project(file);
  page.take_events(reopened);
  EXPECT_EQ(page.project, page_->project);
  EXPECT_EQ(reopened.project_status().path, std::optional<fs::path>(file));
  for (const char* id : {"validation_status", "validation_results_table", "fit_stats_table", "sobol_indices_ui",
                         "mathjax_equation_ui", "uq_warnings_ui", "uq_stats_table", "explorer_main_ui",
                         "dynamic_slice_sliders", "preview_experimental_design", "uq_results_ui",
                         "explorer_results_ui", "fit_results_ui", "viz_content"})
    EXPECT_EQ(page.content(id), page_->content(id)) << id;
  // Every input as the user left it.
  const std::vector<std::pair<std::string, json>> inputs = {
      {"input_cols", {"Length", "Angle", "Roughness"}}, {"outcome_col", "Signal"}, {"pod_pois", {"Length"}},
      {"pod_nuisance", json::array()}, {"pod_n_boot", 30}, {"pod_parallel", false}, {"ui_min_r2", 0.5},
      {"var_name_0", "Length"}, {"var_max_0", 12}};
  // page.inputs[id] inserts null for a missing id, so an input that never arrived fails as a
  // mismatch.
  for (const auto& [id, value] : inputs) EXPECT_EQ(page.inputs[id], value) << id;
  // The figures are there to draw, and the report holds the same numbers.
  for (const auto& [output, plot] : {std::pair{"uq_results_ui", "plot_curve"}, {"uq_results_ui", "plot_signal_uq"},
                                     {"explorer_results_ui", "plot_explorer"}}) {
    // The normalised link proves that the plot is referenced; the raw node below gives the real
    // version to fetch.
    EXPECT_NE(page.content(output).find(std::string("/plot/") + plot + "/V.png"), std::string::npos) << plot;
    const json& node = page.outputs[output];
    const std::string dump = node.dump();
    const auto at = dump.find(std::string("/plot/") + plot + "/");
    ASSERT_NE(at, std::string::npos);
    // The text after "/plot/<name>/" starts with the version digits, and stoull stops at ".png";
    // for example, "/plot/plot_curve/12.png" gives 12.
    const std::uint64_t version = std::stoull(dump.substr(at + std::strlen("/plot/") + std::strlen(plot) + 1));
    const auto png = reopened.plot_png(plot, version);
    ASSERT_TRUE(png) << plot;
    // More than 1000 bytes shows that an image was drawn, not an empty response.
    EXPECT_GT(png->png.size(), 1000u) << plot;
  }
  // Only the sizes are compared, not the bytes.
  EXPECT_EQ(reopened.download("download_excel_report")->bytes.size(),
            fitted_->download("download_excel_report")->bytes.size());
  // The PDF report of the opened project reads as the saving session's.
  const auto pdf_saved = fitted_->download("download_pdf_report");
  const auto pdf_opened = reopened.download("download_pdf_report");
  ASSERT_TRUE(pdf_saved && pdf_opened);
  EXPECT_EQ(pdf_opened->filename, "crack study_report.pdf");
  EXPECT_EQ(pdf_opened->content_type, "application/pdf");
  const fs::path saved_pdf = dir_->path() / "saved.pdf", opened_pdf = dir_->path() / "opened.pdf";
  std::ofstream(saved_pdf, std::ios::binary) << pdf_saved->bytes;
  std::ofstream(opened_pdf, std::ios::binary) << pdf_opened->bytes;
  // The generation time is removed from both texts, so reports made at different moments can still
  // compare equal.
  const std::regex report_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC)");
  const std::string opened_text = tessaron::testing::pdf_text(opened_pdf);
  EXPECT_NE(opened_text.find("flaw_simulation.csv"), std::string::npos);
  EXPECT_NE(opened_text.find("crack study"), std::string::npos);
  EXPECT_EQ(std::regex_replace(tessaron::testing::pdf_text(saved_pdf), report_time, ""),
            std::regex_replace(opened_text, report_time, ""));
  // Opening a project and downloading from it leave it clean and start no worker.
  EXPECT_FALSE(reopened.project_status().dirty);
  EXPECT_FALSE(reopened.busy());

  // The explorer works on the opened study: a threshold move redraws.
  page.take(reopened.on_input("pod_threshold_slider", 30.0));
  EXPECT_TRUE(reopened.project_status().dirty);
  // A threshold move counts as a change, and the page's project block reflects it.
  EXPECT_EQ(page.project["dirty"], true);
  // The slider move added no notification, so the open message is still the latest one.
  EXPECT_EQ(page.notifications.back(), "Project 'crack study' opened.");
}

TEST_F(ProjectRoundTrip, DownloadAndUploadCarryTheProjectInTheBrowser) {
  page_->take(fitted_->on_input("ui_max_cv", 0.3));  // unchanged: no change
  // The rename is followed by a download of the project, and that download alone clears the dirty
  // mark, although nothing was written to a path.
  page_->take(fitted_->rename_project("night run"));
  auto file = fitted_->download("project");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "night run.tessaron");
  EXPECT_FALSE(fitted_->project_status().dirty);

  Session other(kSidB, tessaron::app::SessionLimits{});
  Page page;
  page.take(other.start());
  // The uploaded file's stem, including "(2)", becomes the project name.
  page.take(other.on_project_upload("night run (2).tessaron", file->bytes));
  EXPECT_EQ(page.project["name"], "night run (2)");
  EXPECT_EQ(page.project["dirty"], false);
  EXPECT_EQ(page.content("uq_stats_table"), page_->content("uq_stats_table"));
  // A project that came from the browser has no path on disk.
  EXPECT_FALSE(other.project_status().path);
}

TEST(ProjectSession, AFreshPageIsCleanAndOnlyChangesMakeItDirty) {
  Session s(kSidA, tessaron::app::SessionLimits{});
  Page page;
  page.take(s.start());
  // A fresh page is named Untitled and has an empty source.
  EXPECT_EQ(page.project, (json{{"name", "Untitled"}, {"dirty", false}, {"source", ""}}));
  page.take(s.on_input("num_rows", 100));  // the value it had
  EXPECT_FALSE(s.project_status().dirty);
  // With no design yet there is nothing to download, and the failed download does not mark the
  // page dirty.
  EXPECT_FALSE(s.download("download_lhs"));
  EXPECT_FALSE(s.project_status().dirty);
  page.take(s.on_input("num_rows", 50));
  EXPECT_TRUE(s.project_status().dirty);
  EXPECT_EQ(page.project["dirty"], true);

  // A design without any data is work too: it is saved and comes back.
  page.take(s.on_input("var_name_0", "Depth"));
  page.take(s.on_click("add_variable_btn"));
  page.take(s.on_input("var_name_1", "Tilt"));
  page.take(s.on_input("var_max_1", 45));
  page.take(s.on_click("generate_btn"));
  TempDir dir;
  // Only a design is saved, with no data, study or fit.
  s.save_project(dir.path() / "design only.tessaron");
  Session opened(kSidB, tessaron::app::SessionLimits{});
  Page other;
  other.take(opened.start());
  opened.open_project(dir.path() / "design only.tessaron");
  other.take_events(opened);
  EXPECT_EQ(other.content("preview_experimental_design"), page.content("preview_experimental_design"));
  EXPECT_NE(other.content("preview_experimental_design").find("Tilt"), std::string::npos);
  // The sample count changed earlier to 50 comes back with the project.
  EXPECT_EQ(other.inputs["num_rows"], 50);
  const auto design_download = opened.download("download_lhs");
  ASSERT_TRUE(design_download);
  EXPECT_EQ(design_download->bytes, s.download("download_lhs")->bytes);
}

TEST(ProjectSession, DamagedForeignOrEmptyFilesAreRefusedAndChangeNothing) {
  TempDir dir;
  Session s(kSidA, tessaron::app::SessionLimits{});
  Page page;
  page.take(s.start());
  page.take(s.on_upload("runs.csv", "Length,Signal\n1,2\n2,4\n3,5\n"));
  // A database header followed by filler bytes, which is not a project file.
  const std::string sqlite_header = std::string("SQLite format 3") + '\0';
  // The three bodies are empty bytes, a CSV and the header with filler; each one must be refused.
  for (const std::string& bytes : {std::string(), std::string("Length,Signal\n1,2\n"),
                                   sqlite_header + std::string(4000, '\x01')}) {
    page.take(s.on_project_upload("broken.tessaron", bytes));
    ASSERT_FALSE(page.notifications.empty());
    // The message begins with the uploaded file's name and never shows a temporary path.
    EXPECT_EQ(page.notifications.back().find("broken.tessaron"), 0u) << page.notifications.back();
    EXPECT_EQ(page.notifications.back().find("/tmp"), std::string::npos) << page.notifications.back();
    // The earlier upload's outcome column survives every refusal.
    EXPECT_EQ(page.inputs["outcome_col"], "Signal");
    EXPECT_EQ(s.project_status().name, "Untitled");
  }
  // A sound project file whose page state is damaged, foreign or newer.
  const tessaron::SimulationStudy empty;
  for (const std::string& state : {std::string("{not json"), std::string(R"({"kind": "other", "version": 1})"),
                                   std::string(R"({"kind": "tessaron-page", "version": 99})"),
                                   std::string(R"({"kind": "tessaron-page", "version": 1, "inputs": []})")}) {
    const fs::path file = dir.path() / "state.tessaron";
    // A valid project file is written that carries the given page state: not JSON, a foreign kind,
    // version 99, and inputs given as an array.
    tessaron::project::save(empty, file, {.app_state_json = state});
    EXPECT_THROW(s.open_project(file), tessaron::project::ProjectError) << state;
    page.take_events(s);
    EXPECT_EQ(page.inputs["outcome_col"], "Signal") << state;
  }
  EXPECT_THROW(s.open_project(dir.path() / "missing.tessaron"), tessaron::project::ProjectError);
  EXPECT_THROW(s.save_project(dir.path() / "no such folder" / "x.tessaron"), tessaron::project::ProjectError);
  // Both failures leave the unsaved mark set.
  EXPECT_TRUE(s.project_status().dirty);
}

// ---------------------------------------------------------------- recovery

TEST(ProjectRecovery, UnsavedWorkIsCopiedRemovedOnSaveAndRestoredElsewhere) {
  TempDir dir;
  // The copy's path is built from the folder, the process id and the session id.
  const fs::path copy = tessaron::app::recovery::copy_file(dir.path(), ::getpid(), kSidA);
  Session s(kSidA, tessaron::app::SessionLimits{});
  s.set_recovery_file(copy);
  Page page;
  page.take(s.start());
  // A clean session writes no copy.
  s.write_recovery();
  EXPECT_FALSE(fs::exists(copy)) << "nothing unsaved, nothing copied";
  page.take(s.on_upload("runs.csv", "Length,Signal\n1,2\n2,4\n3,5\n"));
  page.take(s.on_input("ui_min_r2", 0.7));
  s.write_recovery();
  // After real changes, both the copy and its note file exist.
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(tessaron::app::recovery::note_file(copy)));

  // A copy of this process is no orphan for another start... unless the
  // process is gone: a copy under the id of an ended process is offered.
  pid_t ended = ::fork();
  // The child exits at once and the parent reaps it, so its id names a process that has ended.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const fs::path orphan = tessaron::app::recovery::copy_file(dir.path(), ended, kSidB);
  fs::copy_file(copy, orphan);
  fs::copy_file(tessaron::app::recovery::note_file(copy), tessaron::app::recovery::note_file(orphan));
  // The parent process is still running, so a copy under its id must not be offered as an orphan.
  const fs::path running = tessaron::app::recovery::copy_file(dir.path(), ::getppid(), kSidB);
  fs::copy_file(copy, running);
  // A file whose name does not follow the copy pattern is ignored.
  std::ofstream(dir.path() / "12-notacopy.tessaron") << "x";
  // Orphans are identified by their file names.
  const auto orphans = tessaron::app::recovery::find_orphans(dir.path());
  std::vector<std::string> ids;
  for (const auto& o : orphans) ids.push_back(o.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), orphan.filename().string()), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), running.filename().string()), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "12-notacopy.tessaron"), ids.end());

  Session restored(kSidB, tessaron::app::SessionLimits{});
  Page other;
  other.take(restored.start());
  // The restored page has the saved inputs and is dirty, since the work was never saved.
  other.take(restored.restore_recovery(orphan, "Untitled", std::nullopt));
  EXPECT_EQ(other.inputs["ui_min_r2"], 0.7);
  EXPECT_EQ(other.inputs["outcome_col"], "Signal");
  EXPECT_EQ(other.project["dirty"], true);

  // A successful save removes both the copy and its note.
  s.save_project(dir.path() / "kept.tessaron");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(tessaron::app::recovery::note_file(copy)));
}

}  // namespace
