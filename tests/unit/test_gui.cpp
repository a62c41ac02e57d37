// tz_ui: where it looks for the launcher, what it prints, and how the
// launcher process is started (own folder as working directory, inherited
// environment, not waited for). A fake launcher script records what it saw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/study/gui.hpp"
#include "tessaron/tessaron.hpp"

namespace fs = std::filesystem;

namespace {

class TzUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaron_tz_ui_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The library folder L mirrors a build tree: ROOT/build/src/tessaron.
    library_ = root_ / "build" / "src" / "tessaron";
    fs::create_directories(library_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A launcher that writes its working directory and two variables of its
  // environment into `marker` in its working directory.
  static void write_fake_launcher(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "#!/bin/sh\n"
           "printf '%s\\n%s\\n%s\\n' \"$(pwd -P)\" \"${TESSARON_IS_SPAWNED-unset}\" \"${TZ_UI_TEST_VALUE-unset}\" "
           "> marker.tmp && mv marker.tmp marker\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
  }

  // The launcher runs on its own; wait until it has written its marker.
  static std::string wait_for_marker(const fs::path& marker) {
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  fs::path library_;
};

TEST_F(TzUiTest, MissingLauncherPrintsBothPlacesInOrder) {
  tessaron::console::ConsoleCapture capture;
  tessaron::tz_ui(library_);
  const std::string first = (library_ / "app" / "run_app").string();
  const std::string second = (root_ / "build" / "app" / "run_app").string();
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0], "❌ Critical Error: Could not find 'run_app'.");
  EXPECT_EQ(capture.lines()[1], "   Searched in: ['" + first + "', '" + second + "']");
}

TEST_F(TzUiTest, FirstPlaceThatExistsIsUsedEvenWhenItCannotBeStarted) {
  // A folder named run_app in the first place shadows a working launcher in
  // the second: starting it fails, and the caller gets the error.
  fs::create_directories(library_ / "app" / "run_app");
  write_fake_launcher(root_ / "build" / "app" / "run_app");
  tessaron::console::ConsoleCapture capture;
  EXPECT_THROW(tessaron::tz_ui(library_), std::system_error);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"🚀 Launching Tessaron GUI from: " + (library_ / "app" / "run_app").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(root_ / "build" / "app" / "marker"));
}

TEST_F(TzUiTest, LauncherBesideTheSourceFolderIsStartedInItsOwnFolder) {
  const fs::path launcher = root_ / "build" / "app" / "run_app";
  write_fake_launcher(launcher);
  ::setenv("TZ_UI_TEST_VALUE", "inherited value", 1);
  ::unsetenv("TESSARON_IS_SPAWNED");
  tessaron::console::ConsoleCapture capture;
  tessaron::tz_ui(library_);
  ::unsetenv("TZ_UI_TEST_VALUE");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"🚀 Launching Tessaron GUI from: " + launcher.string()});
  const std::string seen = wait_for_marker(launcher.parent_path() / "marker");
  EXPECT_EQ(seen, fs::canonical(launcher.parent_path()).string() + "\nunset\ninherited value\n");
}

TEST_F(TzUiTest, LauncherInsideTheLibraryFolderWinsAndSeesTheSpawnedMark) {
  const fs::path inner = library_ / "app" / "run_app";
  const fs::path outer = root_ / "build" / "app" / "run_app";
  write_fake_launcher(inner);
  write_fake_launcher(outer);
  ::setenv("TESSARON_IS_SPAWNED", "1", 1);
  tessaron::console::ConsoleCapture capture;
  tessaron::tz_ui(library_);
  ::unsetenv("TESSARON_IS_SPAWNED");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"🚀 Launching Tessaron GUI from: " + inner.string()});
  const std::string seen = wait_for_marker(inner.parent_path() / "marker");
  EXPECT_EQ(seen, fs::canonical(inner.parent_path()).string() + "\n1\nunset\n");
  EXPECT_FALSE(fs::exists(outer.parent_path() / "marker"));
}

TEST_F(TzUiTest, LauncherThatCannotBeExecutedIsAnError) {
  // Executable by its mode bits but not a program the system can start.
  const fs::path launcher = library_ / "app" / "run_app";
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "\x7f" "ELF garbage";
  fs::permissions(launcher, fs::perms::owner_all);
  EXPECT_THROW(tessaron::tz_ui(library_), std::system_error);
}

TEST(TzUiLibraryDir, BuildTreeFolderHoldsTheLibrary) {
  // The folder compiled into the library is the build folder of libtessaron,
  // which mirrors src/tessaron; its second candidate is the launcher of the
  // same build tree.
  const fs::path dir = tessaron::library_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir.filename(), "tessaron");
  EXPECT_EQ(dir.parent_path().filename(), "src");
  EXPECT_EQ(tessaron::launcher_candidate(dir, 1).lexically_normal(),
            (dir.parent_path().parent_path() / "app" / "run_app"));
}

TEST(TzUiLibraryDir, UmbrellaHeaderCarriesTheVersion) { EXPECT_STREQ(tessaron::kVersion, "0.20.5"); }

}  // namespace
