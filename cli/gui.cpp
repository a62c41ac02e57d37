// `tessaron gui`: opens the desktop application (run_app) in a process of
// its own and returns at once; prints where it was started from, or where
// it was looked for.
#include <memory>

#include "cli/commands.hpp"
#include "tessaron/study/gui.hpp"

namespace tessaron::cli {
namespace {

const CommandRegistrar kRegistrar(
    "gui",
    [](CLI::App& app) {
      auto* sub = app.add_subcommand("gui", "Open the desktop application");
      on_selected(sub, [] {
        tz_ui();
        return kExitOk;
      });
    },
    90);

}  // namespace
}  // namespace tessaron::cli
