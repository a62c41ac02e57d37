// The command-line tool checks every write: standard output, -o, --json,
// --curve-csv and figures on a full disk (/dev/full) or an unwritable path
// are one line on stderr and exit status 2. A file that is not text is
// refused at once as "not a CSV file", before it is read whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
  double seconds = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliOutput : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tessaron_cli_output_" + std::to_string(::getpid()));
  fs::path data = fs::path(TESSARON_TEST_DATA_DIR).parent_path().parent_path() / "examples" / "data";

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool with stdout going to `stdout_path`.
  Outcome run(std::vector<std::string> args, const std::string& stdout_path) {
    args.insert(args.begin(), TESSARON_CLI_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path err = dir / "err.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.err = slurp(err);
    return o;
  }
};

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

struct WriteCase {
  const char* name;
  std::vector<std::string> args;  // after the data file; "FULL" marks where /dev/full goes
  bool stdout_full;
  const char* message;
};

TEST_F(CliOutput, EveryFailedWriteIsOneLineOnStderrAndStatus2) {
  const std::string runs = (data / "flaw_simulation.csv").string();
  ASSERT_TRUE(fs::exists(runs)) << runs;
  const std::string unwritable = "/dev/full/plots/run";
  const std::vector<WriteCase> cases = {
      {"diagnose stdout", {"diagnose", runs, "--outcome", "Signal"}, true, "cannot write to standard output"},
      {"diagnose -o", {"diagnose", runs, "--outcome", "Signal", "-o", "/dev/full"}, false, "/dev/full"},
      {"design stdout", {"design", "--var", "Length=0.5:5", "-n", "20"}, true, "cannot write to standard output"},
      {"design -o", {"design", "--var", "Length=0.5:5", "-n", "20", "-o", "/dev/full"}, false, "/dev/full"},
      {"pod --json", {"pod", runs, "--outcome", "Signal", "--poi", "Length", "--nboot", "0", "--model", "polynomial",
                      "--degree", "1", "--json", "/dev/full"}, false, "/dev/full"},
      {"pod --curve-csv", {"pod", runs, "--outcome", "Signal", "--poi", "Length", "--nboot", "0", "--model",
                           "polynomial", "--degree", "1", "--curve-csv", "/dev/full"}, false, "/dev/full"},
      {"pod figures", {"pod", runs, "--outcome", "Signal", "--poi", "Length", "--nboot", "0", "--model", "polynomial",
                       "--degree", "1", "--save-plots", unwritable}, false, unwritable.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.args, c.stdout_full ? "/dev/full" : (dir / "out.txt").string());
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
}

TEST_F(CliOutput, AFileThatIsNotTextIsRefusedAtOnce) {
  // A 2 GB file of NUL bytes (sparse: it takes no disk), a file of NULs
  // inside a CSV, and a megabyte without a line break.
  const fs::path sparse = dir / "sparse2G.csv";
  { std::ofstream(sparse) << ""; }
  fs::resize_file(sparse, std::uintmax_t{2} << 30);
  const fs::path nul_inside = dir / "nul.csv";
  { std::ofstream(nul_inside, std::ios::binary) << "Length,Signal\n1,2\n" << std::string(3, '\0') << "\n3,4\n"; }
  const fs::path one_line = dir / "one_line.csv";
  { std::ofstream(one_line, std::ios::binary) << std::string((1u << 20) + 10, 'a'); }
  const std::vector<std::pair<fs::path, const char*>> cases = {
      {sparse, "not a CSV file (it holds NUL bytes)"},
      {nul_inside, "not a CSV file (it holds NUL bytes)"},
      {one_line, "not a CSV file (no line break in its first megabyte)"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.filename().string());
    const Outcome o = run({"diagnose", path.string(), "--outcome", "Signal"}, (dir / "out.txt").string());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "error: " + path.string() + ": " + message + "\n");
    // At once: the 2 GB file is not read (that took over a minute).
    EXPECT_LT(o.seconds, 20.0);
  }
}

}  // namespace
