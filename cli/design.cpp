// `tessaron design`: a Latin hypercube design of simulation runs as CSV.
//
//   tessaron design --var Length=0.5:5 --var Angle=0:45 -n 50 --seed 7 -o design.csv
//
// Bounds are handed to the library as text, so a bound that is not a number
// is reported with the library's own message.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/design/sampling.hpp"

namespace tessaron::cli {
namespace {

struct DesignArgs {
  std::vector<std::string> vars;
  std::string n;
  std::uint64_t seed = 0;
  bool seeded = false;
  std::string output;
};

// "NAME=MIN:MAX" -> one row of the ranges table (bounds kept as text).
void add_variable(const std::string& item, std::vector<Cell>& names, std::vector<Cell>& mins, std::vector<Cell>& maxs) {
  const auto eq = item.find('=');
  const auto colon = eq == std::string::npos ? std::string::npos : item.find(':', eq + 1);
  if (eq == std::string::npos || eq == 0 || colon == std::string::npos) {
    throw InvalidArgument(fmt::format("--var expects NAME=MIN:MAX, got '{}'", item));
  }
  names.emplace_back(item.substr(0, eq));
  mins.emplace_back(item.substr(eq + 1, colon - eq - 1));
  maxs.emplace_back(item.substr(colon + 1));
}

int run_design(const DesignArgs& args) {
  const auto n_value = parse_number(args.n);
  if (!n_value) throw InvalidArgument(fmt::format("-n expects a number of design points, got '{}'", args.n));
  const std::int64_t n = sampling::design_count(*n_value);

  std::vector<Cell> names, mins, maxs;
  for (const auto& item : args.vars) add_variable(item, names, mins, maxs);
  const auto ranges =
      DataTable::from_columns({{"Name", std::move(names)}, {"Min", std::move(mins)}, {"Max", std::move(maxs)}});
  const DataTable design =
      sampling::generate_lhs(n, ranges, args.seeded ? std::optional<std::uint64_t>(args.seed) : std::nullopt);
  if (args.output.empty()) {
    std::cout << to_csv(design);
  } else {
    write_csv_file(design, args.output);
  }
  return kExitOk;
}

const CommandRegistrar kRegistrar(
    "design",
    [](CLI::App& app) {
      auto args = std::make_shared<DesignArgs>();
      auto* sub = app.add_subcommand("design", "Generate a Latin hypercube design of simulation runs (CSV)");
      sub->add_option("--var", args->vars, "A variable and its range, NAME=MIN:MAX (repeatable)")->required();
      sub->add_option("-n", args->n, "Number of design points")->required();
      auto* seed = sub->add_option("--seed", args->seed, "Seed for a repeatable design");
      sub->add_option("-o,--output", args->output, "Write the design to this CSV file instead of stdout");
      on_selected(sub, [args, seed] {
        args->seeded = seed->count() > 0;
        return run_design(*args);
      });
    },
    10);

}  // namespace
}  // namespace tessaron::cli
