// Test harness for the `tessaron` binary: runs it in a fresh temporary
// folder per test and captures its exit status, stdout and stderr.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessaron/data/csv.hpp"

namespace tessaron::testing {

namespace fs = std::filesystem;

/// The example data set shipped in examples/data.
inline const fs::path kExampleData = fs::path(TESSARON_TEST_DATA_DIR).parent_path().parent_path() / "examples" /
                                     "data" / "flaw_simulation.csv";

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessaron_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Arguments are written by the tests themselves (no user text reaches a shell).
  CliRun run(const std::string& args) const {
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    const std::string cmd = std::string("'") + TESSARON_CLI_PATH + "' " + args + " >'" + out.string() + "' 2>'" +
                            err.string() + "'";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  }

  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  // The example data without the runs whose Length lies in (3, 7): a data
  // set with a coverage gap.
  fs::path gapped_example() const {
    const DataTable df = read_csv(kExampleData);
    std::vector<bool> keep;
    for (double l : df.numbers("Length")) keep.push_back(l <= 3.0 || l >= 7.0);
    const fs::path p = dir_ / "gapped.csv";
    write_csv(df.filter(keep), p);
    return p;
  }

  fs::path dir_;
};

}  // namespace tessaron::testing
