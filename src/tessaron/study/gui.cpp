#include "tessaron/study/gui.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tessaron/base/console.hpp"
#include "tessaron/base/format.hpp"

extern char** environ;

#ifndef TESSARON_LIBRARY_DIR
#error "TESSARON_LIBRARY_DIR must name the folder of the built library"
#endif

// The library's folder as a record that the install step can rewrite in the
// installed archive and programs (cmake/relocate_library_dir.cpp): a marker followed by
// the folder, NUL-terminated, in a fixed-size buffer. It is deliberately not
// const, so that the compiler cannot fold the text (or its length) into the
// code that reads it.
namespace tessaron::detail {
char library_dir_record[4096] = "@@TESSARON_LIBRARY_DIR@@" TESSARON_LIBRARY_DIR;
}  // namespace tessaron::detail

namespace tessaron {
namespace {

constexpr std::string_view kRecordMarker = "@@TESSARON_LIBRARY_DIR@@";

// The first place where something of that name exists is the launcher; if
// it cannot be started, the caller hears so rather than being sent on to a
// second, possibly older, copy.
bool is_launcher(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Started, not waited for: a detached thread reaps the launcher when it ends
// so that a long-running caller collects no zombies.
void spawn_detached(const std::filesystem::path& launcher) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, launcher.parent_path().c_str());
  std::string program = launcher.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::filesystem::path library_dir() {
  const char* record = detail::library_dir_record;
  return std::filesystem::path(std::string(record + kRecordMarker.size()));
}

std::filesystem::path launcher_candidate(const std::filesystem::path& library_dir, int which) {
  return which == 0 ? library_dir / "app" / "run_app" : library_dir / ".." / ".." / "app" / "run_app";
}

void tz_ui() { tz_ui(library_dir()); }

void tz_ui(const std::filesystem::path& library_dir) {
  const std::vector<std::filesystem::path> candidates = {launcher_candidate(library_dir, 0),
                                                         launcher_candidate(library_dir, 1)};
  for (const auto& candidate : candidates) {
    if (!is_launcher(candidate)) continue;
    const std::filesystem::path launcher = std::filesystem::absolute(candidate).lexically_normal();
    console::print("🚀 Launching Tessaron GUI from: " + launcher.string());
    spawn_detached(launcher);
    return;
  }
  std::vector<std::string> searched;
  for (const auto& candidate : candidates) searched.push_back(candidate.lexically_normal().string());
  console::print("❌ Critical Error: Could not find 'run_app'.");
  console::print("   Searched in: " + repr(searched));
}

}  // namespace tessaron
