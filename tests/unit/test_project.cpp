// Project files: a fitted study comes back bit for bit without refitting;
// a save that crashes or fails leaves the previous file intact; damaged,
// foreign and newer files are refused with a message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/base/version.hpp"
#include "tessaron/project/codec.hpp"
#include "tessaron/project/project.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Bit equality, so that NaN == NaN and -0.0 != 0.0.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Compares shape first, then the contiguous storage of both matrices byte for byte.
bool same(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}
bool same(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return same(Eigen::MatrixXd(a), Eigen::MatrixXd(b));
}
// Equal when both are empty, or both hold bit-identical vectors.
bool same(const std::optional<Eigen::VectorXd>& a, const std::optional<Eigen::VectorXd>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// mkdtemp replaces the XXXXXX in place and creates a fresh directory, which is why the template is
// kept in a mutable string. The destructor removes the whole tree.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tessaron-project-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The uploaded table: three inputs, the signal, a text column, cells of
// every kind and two rows validation removes.
DataTable source_table(std::size_t n, unsigned seed = 5) {
  // A fixed seed makes the same table each time. The different seeds passed by big_study give an
  // old and a new study whose data differ.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> length(1.0, 10.0), angle(0.0, 45.0), rough(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<Cell> L, A, R, S, note;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = length(rng), a = angle(rng), r = rough(rng);
    L.emplace_back(l);
    // Angle holds integer cells, so a round trip must keep integers apart from doubles.
    A.emplace_back(static_cast<long long>(a));  // whole numbers, as a CSV gives them
    R.emplace_back(r);
    // The noise grows with length, giving the fits a response whose scatter is not constant.
    S.emplace_back(1.0 + 0.8 * l + 0.02 * l * l - 0.02 * a + 0.3 * r + (0.1 + 0.03 * l) * noise(rng));
    note.emplace_back(i % 3 == 0 ? Cell(true) : Cell("run " + std::to_string(i)));
  }
  // The text in Signal and the missing Length are the two rows validation removes, so removed_data
  // is non-empty.
  S[3] = Cell("n/a");
  L[7] = Cell::missing();
  return DataTable::from_columns({{"Length", L}, {"Angle", A}, {"Roughness", R}, {"Signal", S}, {"Note", note}});
}

// Shared, so that the original and the reopened study can run the identical leave-one-out
// analysis.
const PodOptions kLeaveOneOut{.nuisance_cols = {"Angle"}, .n_boot = 20, .n_jobs = 1, .seed = 5, .verbose = false,
                               .bound = "leave-one-out"};

// A study that has done everything a session does: diagnostics, a
// bootstrapped polynomial-or-auto analysis of one PoI, a Kriging analysis
// of two, a threshold spectrum, a classical linear analysis and a
// leave-one-out analysis.
SimulationStudy fitted_study(const DataTable& source) {
  console::ConsoleCapture quiet;
  SimulationStudy s;
  s.add_data(source, {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle", "Roughness"}});
  // An awkward threshold value shows that diagnostic settings are stored exactly, not rounded.
  s.diagnose({.max_gap_ratio = 0.123456789});
  // The Kriging analysis without bootstrap puts a Kriging model into models_cache, which the
  // round-trip test asserts.
  s.pod(std::vector<std::string>{"Length", "Angle"}, 6.0,
        {.nuisance_cols = {}, .n_boot = 0, .model_override = "kriging", .verbose = false});
  s.compute_pod_spectrum("Length", {.nuisance_cols = {"Angle"}});
  s.linear_pod("Length", 6.0, {.n_boot = 40, .seed = 3});
  s.pod("Length", 6.0, kLeaveOneOut);
  s.pod("Length", 6.0,
        {.nuisance_cols = {"Angle"}, .n_boot = 40, .n_jobs = 1, .seed = 11, .verbose = false});
  return s;
}

// Doubles, matrices and curves are compared bitwise. The mean model is compared by key, by its
// predictions on the original's X, and by its cross-validation bookkeeping.
void expect_same_results(const PodResults& a, const PodResults& b) {
  EXPECT_EQ(a.poi_cols, b.poi_cols);
  EXPECT_EQ(a.nuisance_cols, b.nuisance_cols);
  EXPECT_EQ(a.slice_values, b.slice_values);
  EXPECT_TRUE(same(a.threshold, b.threshold));
  EXPECT_EQ(a.n_boot, b.n_boot);
  EXPECT_EQ(a.bound, b.bound);
  // Each scalar pair is checked in one loop that prints both values on a mismatch.
  for (auto [x, y] : {std::pair{a.a90_95, b.a90_95}, {a.a50, b.a50}, {a.a90, b.a90},
                      {a.a90_95_calibrated, b.a90_95_calibrated}, {a.calibrated_level, b.calibrated_level},
                      {a.calibrated_factor, b.calibrated_factor}, {a.bandwidth, b.bandwidth}}) {
    EXPECT_TRUE(same(x, y)) << x << " vs " << y;
  }
  EXPECT_EQ(a.calibration.has_value(), b.calibration.has_value());
  EXPECT_TRUE(same(a.X, b.X));
  EXPECT_TRUE(same(a.y, b.y));
  EXPECT_TRUE(same(a.X_eval, b.X_eval));
  ASSERT_EQ(a.poi_grids.size(), b.poi_grids.size());
  for (std::size_t i = 0; i < a.poi_grids.size(); ++i) EXPECT_TRUE(same(a.poi_grids[i], b.poi_grids[i]));
  EXPECT_EQ(a.mean_model.key(), b.mean_model.key());
  EXPECT_TRUE(same(a.mean_model.predict(a.X), b.mean_model.predict(a.X)));
  EXPECT_EQ(a.mean_model.cv_scores_, b.mean_model.cv_scores_);
  EXPECT_EQ(a.mean_model.cv_winner_, b.mean_model.cv_winner_);
  EXPECT_EQ(a.mean_model.forced_model_, b.mean_model.forced_model_);
  EXPECT_EQ(a.equation, b.equation);
  EXPECT_TRUE(same(a.residuals, b.residuals));
  EXPECT_EQ(a.dist_info, b.dist_info);
  EXPECT_EQ(a.sobol_indices, b.sobol_indices);
  EXPECT_TRUE(same(a.curves.mean_response, b.curves.mean_response));
  EXPECT_TRUE(same(a.curves.pod, b.curves.pod));
  EXPECT_TRUE(same(a.curves.ci_lower, b.curves.ci_lower));
  EXPECT_TRUE(same(a.curves.ci_upper, b.curves.ci_upper));
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.model_override, b.model_override);
}

// Every part and cache entry encodes to the same bytes after the round trip.
template <class Map>
void expect_same_cache(const Map& a, const Map& b) {
  // Entries are compared by their encoded bytes in iteration order. This assumes both maps order
  // equal keys alike.
  ASSERT_EQ(a.size(), b.size());
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end(); ++i, ++j) {
    EXPECT_EQ(project::codec::to_bytes(i->first), project::codec::to_bytes(j->first));
    EXPECT_EQ(project::codec::to_bytes(i->second), project::codec::to_bytes(j->second));
  }
}

TEST(ProjectFile, RoundTripRestoresEveryResultWithoutRefitting) {
  TempDir dir;
  const DataTable source = source_table(60);
  SimulationStudy s = fitted_study(source);
  // These preconditions make sure the fitted study holds every part the round trip must carry, so
  // an empty part cannot pass unnoticed.
  ASSERT_TRUE(s.pod_results && s.pod_results->curves.ci_lower && s.linear_pod_results);
  ASSERT_FALSE(s.removed_data.empty());
  ASSERT_TRUE(s.models_cache.contains(pod::ModelKey::kriging()));
  ASSERT_FALSE(s.threshold_spectrum_cache.empty());

  const fs::path file = dir / "study.tessaron";
  // The extras are stored next to the study: the uploaded table and the application state text,
  // kept verbatim.
  project::save(s, file, {.source_table = source, .app_state_json = R"({"page":"pod"})"});
  SimulationStudy r;
  const project::OpenedProject opened = project::open(file, r);

  EXPECT_EQ(opened.extras.source_table, source);
  EXPECT_EQ(opened.extras.app_state_json, R"({"page":"pod"})");
  EXPECT_EQ(opened.info.n_rows, 60);
  EXPECT_EQ(opened.info.tessaron_version, kVersion);
  // The data hash is stored as 64 hexadecimal characters. read_info returns the same value without
  // loading the study.
  EXPECT_EQ(opened.info.data_sha256.size(), 64U);
  EXPECT_EQ(project::read_info(file).data_sha256, opened.info.data_sha256);

  EXPECT_EQ(r.inputs, s.inputs);
  EXPECT_EQ(r.outcome, s.outcome);
  EXPECT_EQ(r.data, s.data);
  EXPECT_EQ(r.clean_data, s.clean_data);
  EXPECT_EQ(r.removed_data, s.removed_data);
  EXPECT_EQ(r.sufficiency_results, s.sufficiency_results);
  ASSERT_TRUE(r.sufficiency_thresholds);
  EXPECT_EQ(r.sufficiency_thresholds->max_gap_ratio, 0.123456789);
  EXPECT_EQ(r.sufficiency_thresholds->max_max_cv, s.sufficiency_thresholds->max_max_cv);
  expect_same_results(*s.pod_results, *r.pod_results);
  EXPECT_EQ(project::codec::to_bytes(*r.linear_pod_results), project::codec::to_bytes(*s.linear_pod_results));
  EXPECT_EQ(r.linear_pod_results->seed, std::optional<std::uint64_t>(3));
  EXPECT_EQ(r.cv_scores_cache, s.cv_scores_cache);
  EXPECT_EQ(r.cv_winner_key, s.cv_winner_key);
  expect_same_cache(s.models_cache, r.models_cache);
  expect_same_cache(s.variance_cache, r.variance_cache);
  expect_same_cache(s.pod_curves_cache, r.pod_curves_cache);
  expect_same_cache(s.threshold_spectrum_cache, r.threshold_spectrum_cache);

  // The reopened caches answer a slider move as the original does, bit for
  // bit, and without fitting: the model cache is not extended.
  console::ConsoleCapture quiet;
  // If the slider move had to refit, models_cache would grow. Equal size before and after shows
  // the reopened caches answered alone.
  const auto models_before = r.models_cache.size();
  const auto moved_original = s.update_slice({{"Roughness", 0.25}});
  const auto moved_reopened = r.update_slice({{"Roughness", 0.25}});
  ASSERT_TRUE(moved_original && moved_reopened);
  expect_same_results(*moved_original, *moved_reopened);
  EXPECT_EQ(r.models_cache.size(), models_before);

  // The leave-one-out bound's noise model (leverage and scaled residuals)
  // comes back whole, so that analysis answers from it alike.
  expect_same_results(s.pod("Length", 6.0, kLeaveOneOut), r.pod("Length", 6.0, kLeaveOneOut));

  // The figures are drawn again from the stored results.
  r.visualise(false);
  // Plots are not stored; visualise draws them again from the restored results.
  EXPECT_TRUE(r.plots.contains(kPlotPodCurve));
}

TEST(ProjectFile, StudyWithoutResultsAndWrappersRoundTrip) {
  TempDir dir;
  SimulationStudy s;
  {
    console::ConsoleCapture quiet;
    s.add_data(source_table(15), {.outcome_col = "Signal"});
  }
  s.save(dir / "fresh.tessaron");
  // The member save and open wrappers round-trip a study that was only given data. Without
  // diagnose, clean_data stays empty.
  const SimulationStudy r = SimulationStudy::open(dir / "fresh.tessaron");
  EXPECT_EQ(r.data, s.data);
  EXPECT_EQ(r.inputs, s.inputs);
  EXPECT_FALSE(r.pod_results);
  EXPECT_TRUE(r.clean_data.empty());
  EXPECT_EQ(project::read_info(dir / "fresh.tessaron").n_rows, 15);
}

// Loads a 12-row study first, so a refused file can be shown to leave the study untouched. Returns
// the error text, or "<opened>" when nothing was thrown.
std::string open_error(const fs::path& file) {
  SimulationStudy s;
  {
    console::ConsoleCapture quiet;
    s.add_data(source_table(12), {.outcome_col = "Signal"});
  }
  const DataTable before = s.data;
  try {
    project::open(file, s);
  } catch (const project::ProjectError& e) {
    EXPECT_EQ(s.data, before) << "a refused file changed the study";
    return e.what();
  }
  return "<opened>";
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The cases below edit the project as an SQLite database (tables parts and meta, schema number in
// user_version). A failed ASSERT here only leaves this helper.
void sqlite_exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(ProjectFile, DamagedForeignAndNewerFilesAreRefusedWithAMessage) {
  TempDir dir;
  SimulationStudy s;
  {
    console::ConsoleCapture quiet;
    // 300 rows make the file larger than 4096 bytes, giving the truncation and overwrite cases
    // content to damage beyond the start.
    s.add_data(source_table(300), {.outcome_col = "Signal"});
    s.diagnose();
  }
  const fs::path good = dir / "good.tessaron";
  s.save(good);
  const std::string bytes = read_file(good);
  ASSERT_GT(bytes.size(), 4096U);

  std::mt19937 rng(1);
  std::string random(5000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  // Every message must contain its fragment and also the file's path.
  const std::vector<Case> cases = {
      {"empty", [](const fs::path& f) { write_file(f, ""); }, "is not a Tessaron project (the file is empty)"},
      {"random", [&](const fs::path& f) { write_file(f, random); }, "is not a Tessaron project"},
      {"csv", [](const fs::path& f) { write_file(f, "Length,Signal\n1,2\n"); }, "is not a Tessaron project"},
      {"truncated header", [&](const fs::path& f) { write_file(f, bytes.substr(0, 50)); }, "is damaged"},
      {"truncated", [&](const fs::path& f) { write_file(f, bytes.substr(0, bytes.size() / 2)); }, "is damaged"},
      {"overwritten middle",
       [&](const fs::path& f) {
         std::string b = bytes;
         for (std::size_t i = b.size() / 3; i < b.size() / 3 + 3000; ++i) b[i] = static_cast<char>(rng());
         write_file(f, b);
       },
       "is damaged"},
      {"other database", [](const fs::path& f) { sqlite_exec(f, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"); },
       "is not a Tessaron project"},
      {"newer schema",
       [&](const fs::path& f) {
         write_file(f, bytes);
         sqlite_exec(f, "PRAGMA user_version = 99;");
       },
       "was made by a newer Tessaron (schema 99); this version reads up to schema 1"},
      {"missing tables",
       [&](const fs::path& f) {
         write_file(f, bytes);
         sqlite_exec(f, "DROP TABLE parts;");
       },
       "is damaged"},
      {"changed data",
       [&](const fs::path& f) {
         write_file(f, bytes);
         // Changing the recorded hash makes the stored data fail its check even though every table
         // still reads.
         sqlite_exec(f, "UPDATE meta SET value = 'abc' WHERE key = 'data_sha256';");
       },
       "does not match its recorded SHA-256"},
      {"bad blob",
       [&](const fs::path& f) {
         write_file(f, bytes);
         // The columns part is given a body the codec cannot decode.
         sqlite_exec(f, "UPDATE parts SET body = x'ffffffffffffff7f00' WHERE name = 'columns';");
       },
       "is damaged"},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, "not a file"},
      {"absent", [](const fs::path&) {}, "no such file"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / (c.name + ".tessaron");
    c.make(file);
    const std::string message = open_error(file);
    EXPECT_THAT(message, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(message, HasSubstr(file.string())) << c.name;
  }
}

// A study of many rows whose save takes a while.
SimulationStudy big_study(std::size_t rows, unsigned seed) {
  console::ConsoleCapture quiet;
  SimulationStudy s;
  s.add_data(source_table(rows, seed), {.outcome_col = "Signal"});
  return s;
}

TEST(ProjectFile, KilledSaveLeavesThePreviousFileIntact) {
  TempDir dir;
  const fs::path file = dir / "study.tessaron";
  const SimulationStudy old_study = big_study(50, 1);
  old_study.save(file);
  // 200000 rows make the save long enough to be killed at many stages, from 0 to 100 ms after it
  // starts.
  const SimulationStudy new_study = big_study(200000, 2);

  for (int delay_us : {0, 500, 2000, 5000, 10000, 20000, 50000, 100000}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves and leaves through _exit, skipping destructors and exit handlers so the
    // parent's test state is not run twice.
    if (child == 0) {
      try {
        new_study.save(file);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // The file is the old project or, if the save got past its rename, the new one; never a mixture.
    SimulationStudy r;
    ASSERT_NO_THROW(project::open(file, r)) << "after " << delay_us << " us";
    EXPECT_TRUE(r.data == old_study.data || r.data == new_study.data) << "after " << delay_us << " us";
    // When the new file survived, the old one is written back so the next delay again starts from
    // the old project.
    if (r.data == new_study.data) old_study.save(file);
  }
}

// Runs `fn` in a child process and returns its exit status.
int in_child(const std::function<int()>& fn) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(child, &status, 0);
  // A normal exit gives its code; death by a signal gives 100 plus the signal number, so the two
  // cannot be confused.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ProjectFile, FailedSaveReportsTheReasonAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "study.tessaron";
  const SimulationStudy old_study = big_study(30, 1);
  old_study.save(file);
  const std::string old_bytes = read_file(file);
  const SimulationStudy new_study = big_study(20000, 2);

  // A full disk: the file size limit stops the write half-way.
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      new_study.save(file);
    } catch (const project::ProjectError& e) {
      const std::string m = e.what();
      // The child returns 0 only when the message names both the file and the reason, 2 for any
      // other message, and 1 if the save went through.
      return m.find("Cannot save the project " + file.string()) != std::string::npos &&
                     m.find("File too large") != std::string::npos
                 ? 0
                 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file), old_bytes);

  struct Case {
    fs::path target;
    std::string message;
  };
  // A plain file used as a parent folder gives the "is not a folder" case.
  write_file(dir / "plain", "x");
  fs::create_directory(dir / "folder.tessaron");
  std::vector<Case> cases = {
      {dir / "absent" / "study.tessaron", "does not exist"},
      {dir / "plain" / "study.tessaron", "is not a folder"},
      {dir / "folder.tessaron", "exists and is not a file"},
  };
  // Root ignores permission bits, so the locked-folder case is added only for other users.
  if (::geteuid() != 0) {
    // Permissions bind everyone but root.
    fs::create_directory(dir / "locked");
    // Read and search rights without write rights allow listing the folder but not creating a file
    // in it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({dir / "locked" / "study.tessaron", "Permission denied"});
  }
  for (const auto& c : cases) {
    try {
      new_study.save(c.target);
      ADD_FAILURE() << c.target << " was written";
    } catch (const project::ProjectError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.target;
      EXPECT_THAT(e.what(), HasSubstr(c.target.string()));
    }
  }
  // No temporary file is left behind by any failure.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
  }
}

}  // namespace
}  // namespace tessaron
