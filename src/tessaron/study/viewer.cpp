/*
 * Puts figures on screen through xdg-open. show_figures first checks that a display is named. When
 * no saved files are given, it writes each figure as {key}.png in a temporary folder named after
 * this process. It then hands the list to open_images, which spawns xdg-open once per file,
 * without a shell, and waits for each child.
 */
#include "tessaron/study/viewer.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// Passed to posix_spawnp so that xdg-open inherits DISPLAY and the rest of this process's
// environment.
extern char** environ;

namespace tessaron::viewer {

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

void open_images(const std::vector<std::filesystem::path>& images) {
  for (const auto& image : images) {
    const std::string path = image.string();
    // A writable array because argv needs char*, not a string literal.
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0) {
      // xdg-open hands the file over and exits at once; reap it.
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
}

void show_figures(const OrderedMap<std::string, std::shared_ptr<figure::Figure>>& figures,
                  const std::vector<std::filesystem::path>& saved) {
  if (!display_available()) return;
  std::vector<std::filesystem::path> images = saved;
  if (images.empty()) {
    std::error_code ec;
    // The process id keeps concurrent runs apart; errors land in ec instead of being thrown.
    const auto dir = std::filesystem::temp_directory_path(ec) / fmt::format("tessaron-figures-{}", ::getpid());
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    for (const auto& [key, fig] : figures) {
      images.push_back(dir / (key + ".png"));
      fig->save_png(images.back().string());
    }
  }
  open_images(images);
}

}  // namespace tessaron::viewer
