// The `tessaron` command-line tool: the study library for shells and scripts.
//
// Each subcommand is a thin adapter: it parses its options, calls the
// library, and turns library errors into one line on stderr with exit
// status 2. Progress lines of the library go to stdout unchanged; every
// write (stdout and files) is checked (cli/output.hpp).
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/version.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Tessaron: simulation-based probability of detection for non-destructive testing"};
  app.name("tessaron");
  app.set_version_flag("--version", std::string(tessaron::kVersion));
  app.require_subcommand(0, 1);

  tessaron::cli::register_commands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive as "errors" with status 0: print them as
    // CLI11 does. Every real parse error is a usage error: one line, status 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "error: " << e.what() << " (see --help)\n";
    return tessaron::cli::kExitUsage;
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    return tessaron::cli::finish_output(0);
  }
  try {
    // Standard output is checked once at the end: any failed write to it
    // turns the command's status into 2.
    return tessaron::cli::finish_output(tessaron::cli::run_selected(app));
  } catch (const tessaron::Error& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 2;
  }
}
