/*
 * Each subcommand registers an adder during static initialisation. register_commands sorts the
 * adders by order and then by name, and calls each one on the application. An adder links its
 * subcommand to an action through on_selected. After parsing, run_selected runs the action of the
 * first parsed subcommand that has one.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace tessaron::cli {
namespace {

struct Registered {
  int order;
  std::string name;
  Adder add;
};

// A function-local static exists before its first use, so registrars in other files can push into
// it during static initialisation.
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

std::map<CLI::App*, Action>& actions() {
  static std::map<CLI::App*, Action> a;
  return a;
}

}  // namespace

CommandRegistrar::CommandRegistrar(std::string name, Adder add, int order) {
  registry().push_back({order, std::move(name), std::move(add)});
}

void register_commands(CLI::App& app) {
  auto& r = registry();
  // With equal order, names decide: two commands at the default 100 appear alphabetically.
  std::sort(r.begin(), r.end(), [](const Registered& a, const Registered& b) {
    return std::tie(a.order, a.name) < std::tie(b.order, b.name);
  });
  for (const auto& entry : r) entry.add(app);
}

void on_selected(CLI::App* sub, Action action) { actions()[sub] = std::move(action); }

int run_selected(CLI::App& app) {
  for (auto* sub : app.get_subcommands()) {
    auto it = actions().find(sub);
    if (it != actions().end()) return it->second();
  }
  return kExitOk;
}

}  // namespace tessaron::cli
