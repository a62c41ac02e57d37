// Registration of the command-line tool's subcommands.
//
// Each subcommand lives in its own cli/<name>.cpp and registers itself with a
// file-scope `CommandRegistrar`, so adding a command touches no other file:
//
//   static tessaron::cli::CommandRegistrar reg("design", [](CLI::App& app) {
//     auto* sub = app.add_subcommand("design", "...");
//     ...options bound to a shared_ptr<Options>...
//     tessaron::cli::on_selected(sub, [opts] { return run_design(*opts); });
//   });
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace tessaron::cli {

/// Exit statuses shared by the subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;  ///< unusable data or arguments
inline constexpr int kExitChecksFailed = 3;

using Adder = std::function<void(CLI::App&)>;

/// Registers a subcommand adder at start-up. `order` is the place of the
/// command in the help text (commands with equal order by name).
struct CommandRegistrar {
  CommandRegistrar(std::string name, Adder add, int order = 100);
};

/// Adds every registered subcommand to the application.
void register_commands(CLI::App& app);

/// Runs the subcommand the user chose; returns the process exit status.
int run_selected(CLI::App& app);

/// A subcommand's action.
using Action = std::function<int()>;

/// Remembers the action to run when `sub` is selected.
void on_selected(CLI::App* sub, Action action);

}  // namespace tessaron::cli
