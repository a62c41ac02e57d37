// The application's sessions and HTTP server: what the page is told after
// each input, press and upload, and the server's refusals.
#include <gtest/gtest.h>

// Eigen (through the session) before httplib: see server.cpp.
#include "app/server/session.hpp"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/server/server.hpp"
#include "app/server/session.hpp"
#include "tessaron/base/console.hpp"

namespace {

using tessaron::app::Session;
using json = nlohmann::json;

// Concatenated text of a node (strings and labels of widgets).
std::string text_of(const json& node) {
  // A plain string gives itself; an object gives its "label" string, then the text of each child
  // under "k", depth first; numbers, arrays and null give nothing.
  if (node.is_string()) return node.get<std::string>();
  std::string out;
  if (node.is_object()) {
    if (node.contains("label") && node["label"].is_string()) out += node["label"].get<std::string>();
    if (node.contains("k"))
      for (const auto& c : node["k"]) out += text_of(c);
  }
  return out;
}

// The pieces of updates the page was sent, accumulated like the page does.
struct Page {
  // Keyed by output id, holding the latest node sent; a null node means the output was hidden.
  std::map<std::string, json> outputs;
  std::map<std::string, json> inputs;
  std::vector<json> notifications;
  std::optional<json> modal;

  // Outputs and inputs merge into what is already held, so entries an update leaves out keep their
  // earlier value; notifications accumulate across updates.
  void take(const json& u) {
    if (u.contains("outputs"))
      for (const auto& o : u["outputs"]) outputs[o["id"].get<std::string>()] = o["node"];
    if (u.contains("inputs"))
      for (auto& [k, v] : u["inputs"].items()) inputs[k] = v;
    if (u.contains("notifications"))
      for (const auto& n : u["notifications"]) notifications.push_back(n);
    // The modal lasts only for the update that carries it, so it is cleared first and an update
    // without "modal" closes one shown before.
    modal.reset();
    if (u.contains("modal")) modal = u["modal"];
  }
  // Gives an empty string both for an output never sent and for one whose node holds no text.
  [[nodiscard]] std::string text(const std::string& id) const {
    auto it = outputs.find(id);
    return it == outputs.end() ? std::string() : text_of(it->second);
  }
  // An output never sent counts as not shown, the same as one last sent as null.
  [[nodiscard]] bool shown(const std::string& id) const {
    auto it = outputs.find(id);
    return it != outputs.end() && !it->second.is_null();
  }
  // The text of the most recent notification over all updates so far, or empty if none came.
  [[nodiscard]] std::string last_notification() const {
    return notifications.empty() ? "" : notifications.back()["text"].get<std::string>();
  }
};

// Multiplying i by 37 or 53 and taking it modulo n scatters the values over their ranges: Length
// over [0.5, 10) and Angle over [0, 60). For n = 30 and i = 1, (37 % 30) = 7 gives Length 0.5 +
// 9.5·7/30 ≈ 2.717, and 53 % 30 = 23 gives Angle 46. The linear Signal is then 2·2.717 + 0.05·46 +
// 0.1·2 ≈ 7.933. Otherwise Signal alternates sign with i and ignores both inputs: for i = 1 it is
// 10·(13 % 7) = 60.
std::string csv_rows(int n, bool linear = true) {
  std::ostringstream out;
  out << "Length,Angle,Signal\n";
  for (int i = 0; i < n; ++i) {
    double len = 0.5 + 9.5 * ((i * 37) % n) / n;
    double ang = 60.0 * ((i * 53) % n) / n;
    double sig = linear ? 2 * len + 0.05 * ang + 0.1 * ((i * 7) % 5) : (i % 2 ? 10.0 : -10.0) * ((i * 13) % 7);
    out << len << "," << ang << "," << sig << "\n";
  }
  return out.str();
}

class AppSession : public ::testing::Test {
 protected:
  // The second argument, 1u << 20 = 1,048,576 bytes, is the upload limit that the oversize test
  // goes past by 10 bytes.
  Session session{"0123456789abcdef0123456789abcdef", 1u << 20};
  Page page;
  void take(const json& u) { page.take(u); }
  // The start update goes through take like every later one, so tests see the initial outputs and
  // inputs.
  void SetUp() override { take(session.start()); }
};

// Header names are trimmed and cleaned: "Flaw Length (mm)" becomes Flaw_Length_mm, and "a b"
// becomes a_b, which makes the later "a_b" become a_b_1. The last column is picked as the outcome
// and all the others as inputs.
TEST_F(AppSession, UploadOffersEveryColumnAndBuildsAStudy) {
  take(session.on_upload("runs.csv", "  Flaw Length (mm) ,Angle,a b,a_b,Signal\n1,2,3,4,5\n"));
  const std::vector<std::string> cols = {"Flaw_Length_mm", "Angle", "a_b", "a_b_1", "Signal"};
  EXPECT_EQ(page.inputs["input_cols"]["choices"], json(cols));
  EXPECT_EQ(page.inputs["input_cols"]["value"], json(std::vector<std::string>(cols.begin(), cols.end() - 1)));
  EXPECT_EQ(page.inputs["outcome_col"]["value"], "Signal");
  EXPECT_EQ(page.text("validation_status"), "Ready to run diagnostics. Click the button above.");
  EXPECT_TRUE(page.shown("dynamic_preview_card"));
}

// With a single column nothing is left to be an input, so the status stays at "Configure" and the
// run button has no effect.
TEST_F(AppSession, OneColumnFileSelectsOnlyTheOutcome) {
  take(session.on_upload("one.csv", "Signal\n1\n2\n"));
  EXPECT_EQ(page.inputs["input_cols"]["value"], json::array());
  EXPECT_EQ(page.inputs["outcome_col"]["value"], "Signal");
  EXPECT_EQ(page.text("validation_status"), "Configure selections to run diagnostics.");
  take(session.on_click("btn_run_diagnostics"));
  EXPECT_EQ(page.text("validation_status"), "Configure selections to run diagnostics.");
}

// A row with more fields than the header makes the file unreadable, and the earlier good dataset
// is dropped with it: no choices, no preview. A header holding raw bytes above 0x7F is refused
// with a notification.
TEST_F(AppSession, UnreadableUploadLeavesNoDataset) {
  take(session.on_upload("runs.csv", csv_rows(30)));
  take(session.on_upload("bad.csv", std::string("a,b\n1,2,3\n")));
  EXPECT_EQ(page.inputs["input_cols"]["choices"], json::array());
  EXPECT_FALSE(page.shown("dynamic_preview_card"));
  EXPECT_EQ(page.text("validation_status"), "Configure selections to run diagnostics.");
  take(session.on_upload("latin1.csv", std::string("x,\xE9t\xE9\n1,2\n")));
  EXPECT_NE(page.last_notification().find("Could not read the file"), std::string::npos);
}

// Ten bytes over the limit: the notification says nothing changed, and the preview of the earlier
// upload is still shown.
TEST_F(AppSession, OversizeUploadIsRefusedAndChangesNothing) {
  take(session.on_upload("runs.csv", csv_rows(30)));
  take(session.on_upload("big.csv", std::string((1u << 20) + 10, 'x')));
  EXPECT_NE(page.last_notification().find("more than the upload limit of 1 MB. Nothing was changed."), std::string::npos);
  EXPECT_TRUE(page.shown("dynamic_preview_card"));
}

// Signal is selected as an input while also being the outcome. Taking it out of the inputs hides
// the error (its output is sent as null) and brings back the ready status.
TEST_F(AppSession, SelectionConflictShowsTheErrorAndRemovesTheStudy) {
  take(session.on_upload("runs.csv", csv_rows(30)));
  take(session.on_input("input_cols", json{"Length", "Angle", "Signal"}));
  EXPECT_EQ(page.text("selection_error_display"), " Error: 'Signal' cannot be both an input and an outcome.");
  EXPECT_EQ(page.text("validation_status"), "Configure selections to run diagnostics.");
  take(session.on_input("input_cols", json{"Length", "Angle"}));
  EXPECT_FALSE(page.shown("selection_error_display"));
  EXPECT_EQ(page.text("validation_status"), "Ready to run diagnostics. Click the button above.");
}

std::string example_csv() {
  // Goes up two folders from TESSARON_TEST_DATA_DIR and down into examples/data.
  std::ifstream in(std::filesystem::path(TESSARON_TEST_DATA_DIR).parent_path().parent_path() / "examples" / "data" /
                   "flaw_simulation.csv");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changing ui_min_r2 after a pass sends the status back to ready and hides both the results table
// and the fit tab's main panel.
TEST_F(AppSession, DiagnosticsPassThenAThresholdChangeClearsThem) {
  take(session.on_upload("flaw_simulation.csv", example_csv()));
  take(session.on_click("btn_run_diagnostics"));
  EXPECT_EQ(page.text("validation_status"), " Validation Passed");
  EXPECT_TRUE(page.shown("validation_results_table"));
  EXPECT_FALSE(page.shown("remediation_ui"));
  EXPECT_EQ(page.text("fit_warnings_ui"), "");
  EXPECT_NE(page.text("fit_main_ui").find("Step 1: Fit Physics Model"), std::string::npos);
  take(session.on_input("ui_min_r2", 0.6));
  EXPECT_EQ(page.text("validation_status"), "Ready to run diagnostics. Click the button above.");
  EXPECT_FALSE(page.shown("validation_results_table"));
  EXPECT_FALSE(page.shown("fit_main_ui"));
}

TEST_F(AppSession, FailedDiagnosticsOfferRemediationSamples) {
  // The non-linear Signal from csv_rows fails diagnostics, which brings up the remediation panel.
  take(session.on_upload("runs.csv", csv_rows(40, false)));
  take(session.on_click("btn_run_diagnostics"));
  EXPECT_EQ(page.text("validation_status"),
            " Issues DetectedSee the visualisations below and the Remediation options for next steps.");
  ASSERT_TRUE(page.shown("remediation_ui"));
  take(session.on_input("n_new_samples", 5));
  take(session.on_click("btn_refine"));
  EXPECT_EQ(page.last_notification(), "Generated 5 targeted samples.");
  EXPECT_TRUE(page.shown("download_new_samples_ui"));
  // The generated samples file starts with the input column names, "Length,Angle".
  auto file = session.download("download_new_samples");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "remediation_samples.csv");
  EXPECT_EQ(file->bytes.substr(0, 12), "Length,Angle");
}

// Nine rows make diagnostics fail inside the click. The reason goes to stdout after "Diagnostic
// Error: ", and the page keeps its ready status.
TEST_F(AppSession, NineValidRowsLeaveTheReadyStatusAndSayWhyOnStdout) {
  take(session.on_upload("runs.csv", csv_rows(9)));
  testing::internal::CaptureStdout();
  take(session.on_click("btn_run_diagnostics"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Diagnostic Error: "), std::string::npos);
  EXPECT_EQ(page.text("validation_status"), "Ready to run diagnostics. Click the button above.");
}

// Rows 0 to 3 exist after three clicks. The messages come in this order: the Min/Max check for row
// 1 (named with its name exactly as typed), the duplicate "a" from rows 0 and 2, row 3's name made
// only of spaces counting as missing, and num_rows 0.
TEST_F(AppSession, DesignValidationListsEveryMessageInOrder) {
  take(session.on_click("add_variable_btn"));  // row 1
  take(session.on_click("add_variable_btn"));  // row 2
  take(session.on_click("add_variable_btn"));  // row 3
  take(session.on_input("var_name_0", "a"));
  take(session.on_input("var_name_1", "a<b>"));
  take(session.on_input("var_min_1", 5));
  take(session.on_input("var_max_1", 5));
  take(session.on_input("var_name_2", "a"));
  take(session.on_input("var_name_3", "   "));
  take(session.on_input("num_rows", 0));
  take(session.on_click("generate_btn"));
  ASSERT_TRUE(page.modal);
  EXPECT_EQ((*page.modal)["title"], "Validation Errors");
  EXPECT_EQ((*page.modal)["items"], json({"Variable 'a<b>': Min must be less than Max.", "Duplicate variable name: 'a'.",
                                          "An active row is missing a variable name.",
                                          "Please enter a valid number of samples."}));
  EXPECT_FALSE(page.shown("preview_experimental_design"));
}

// The trailing space in "Angle " is kept in the CSV header.
TEST_F(AppSession, DesignIsGeneratedAndRemovedWithARow) {
  take(session.on_input("var_name_0", "Length"));
  take(session.on_click("add_variable_btn"));
  take(session.on_input("var_name_1", "Angle "));
  take(session.on_input("num_rows", 7));
  take(session.on_click("generate_btn"));
  EXPECT_EQ(page.last_notification(), "Success! Framework generated.");
  ASSERT_TRUE(page.shown("preview_experimental_design"));
  EXPECT_EQ(page.outputs["preview_experimental_design"]["rows"].size(), 7u);
  auto file = session.download("download_lhs");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "generated_sample.csv");
  EXPECT_EQ(file->bytes.substr(0, file->bytes.find('\n')), "Length,Angle ");
  // Adding a row keeps the generated design; removing row 1 drops it, and download_lhs then
  // returns nothing.
  take(session.on_click("add_variable_btn"));
  EXPECT_TRUE(page.shown("preview_experimental_design"));
  take(session.on_click("remove_1"));
  EXPECT_FALSE(page.shown("preview_experimental_design"));
  EXPECT_FALSE(session.download("download_lhs"));
  // Row 2 is the one added at 213; with rows 0 and 2 also removed no variable is left.
  take(session.on_click("remove_0"));
  take(session.on_click("remove_2"));
  take(session.on_click("generate_btn"));
  EXPECT_EQ((*page.modal)["items"], json({"Please define at least one variable."}));
}

// Restart clears the uploaded dataset, the selectors and the diagnostics, but the design generated
// in the other tab stays in the preview.
TEST_F(AppSession, RestartEmptiesTheSelectorsAndKeepsTheDesign) {
  take(session.on_input("var_name_0", "x"));
  take(session.on_click("generate_btn"));
  take(session.on_upload("runs.csv", csv_rows(60)));
  take(session.on_click("btn_run_diagnostics"));
  take(session.on_click("btn_restart"));
  EXPECT_EQ(page.last_notification(), "App state completely cleared. Ready for a new dataset.");
  EXPECT_EQ(page.inputs["input_cols"]["choices"], json::array());
  EXPECT_EQ(page.inputs["outcome_col"]["value"], nullptr);
  EXPECT_FALSE(page.shown("validation_results_table"));
  EXPECT_EQ(page.text("fit_warnings_ui"), "Please upload data in the 'Simulation Diagnostics' tab.");
  EXPECT_TRUE(page.shown("preview_experimental_design"));
}

// ---------------------------------------------------------------- HTTP

class AppServer : public ::testing::Test {
 protected:
  std::unique_ptr<tessaron::app::Server> server;
  std::thread thread;
  // The process id in the folder name keeps test processes running at the same time apart.
  std::filesystem::path www = std::filesystem::temp_directory_path() / ("tessaron_www_" + std::to_string(::getpid()));

  void SetUp() override {
    std::filesystem::create_directories(www);
    std::ofstream(www / "index.html") << "<!DOCTYPE html><title>Tessaron</title>";
    server = std::make_unique<tessaron::app::Server>(tessaron::app::ServerSettings{.www_dir = www});
    // Bind comes before the thread so port() is known; run blocks until stop is called.
    ASSERT_TRUE(server->bind());
    thread = std::thread([this] { server->run(); });
    httplib::Client c("127.0.0.1", server->port());
    // Polls the page up to 100 times, 10 ms apart, until the server answers.
    for (int i = 0; i < 100 && !c.Get("/index.html"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    // Stop must come first, since join waits for run to return.
    server->stop();
    thread.join();
    std::filesystem::remove_all(www);
  }
  // API calls need both headers: X-Requested-With "tessaron" and an Origin naming the server's own
  // address. Without them the server answers 403, as RefusesForeignHostsAndOrigins checks.
  httplib::Headers ours() const {
    return {{"X-Requested-With", "tessaron"}, {"Origin", "http://127.0.0.1:" + std::to_string(server->port())}};
  }
};

TEST_F(AppServer, ServesThePageAndOpensSessions) {
  httplib::Client c("127.0.0.1", server->port());
  auto page = c.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto a = c.Post("/api/session", ours(), "", "application/json");
  auto b = c.Post("/api/session", ours(), "", "application/json");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->status, 200);
  // Each session id is 32 characters, and two requests get different ids.
  std::string sid_a = json::parse(a->body)["sid"], sid_b = json::parse(b->body)["sid"];
  EXPECT_EQ(sid_a.size(), 32u);
  EXPECT_NE(sid_a, sid_b);
  // Two sessions share nothing: an upload to one leaves the other empty.
  httplib::MultipartFormDataItems items = {{"file", "Length,Signal\n1,2\n", "runs.csv", "text/csv"}};
  auto up = c.Post("/api/session/" + sid_a + "/upload", ours(), items);
  ASSERT_TRUE(up);
  EXPECT_EQ(json::parse(up->body)["inputs"]["outcome_col"]["value"], "Signal");
  // Session b's reply carries no "inputs", so it holds none of the dataset uploaded to session a.
  auto other = c.Post("/api/session/" + sid_b + "/input", ours(), R"({"id":"ui_max_gap","value":0.3})", "application/json");
  ASSERT_TRUE(other);
  EXPECT_FALSE(json::parse(other->body).contains("inputs"));
  // An id that no session has gives 404.
  auto unknown = c.Post("/api/session/00000000000000000000000000000000/click", ours(), R"({"id":"btn_restart"})",
                        "application/json");
  EXPECT_EQ(unknown->status, 404);
}

// A Host header naming another host is refused with 403 even for the static page. API posts
// without the headers, or with a different Origin, are refused too.
TEST_F(AppServer, RefusesForeignHostsAndOrigins) {
  httplib::Client c("127.0.0.1", server->port());
  auto rebinding = c.Get("/index.html", {{"Host", "attacker.example:" + std::to_string(server->port())}});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);
  auto no_header = c.Post("/api/session", "", "application/json");
  EXPECT_EQ(no_header->status, 403);
  auto foreign = c.Post("/api/session", {{"X-Requested-With", "tessaron"}, {"Origin", "http://attacker.example"}}, "",
                        "application/json");
  EXPECT_EQ(foreign->status, 403);
}

}  // namespace
