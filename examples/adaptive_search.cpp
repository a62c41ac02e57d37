// The adaptive search with a simulator inside this program: a toy
// eddy-current model of a surface-breaking crack, called point by point
// through a FunctionExecutor. The study starts cold (no data), runs an
// initial Latin hypercube design, and adds targeted batches until the
// sufficiency diagnostics pass or the budget is spent; then it fits the
// PoD over the crack length with the angle integrated out.
//
//   build/examples/adaptive_search [final_runs.csv]
//
// Points where the model "fails" (short, steeply tilted cracks) return NaN:
// only those runs fail, they go to the search's graveyard, and later
// batches keep away from them.
#include <cmath>
#include <iostream>
#include <numbers>

#include "tessaron/tessaron.hpp"

namespace {

double crack_signal(double length, double angle_deg) {
  if (length < 1.0 && angle_deg > 50.0) return std::nan("");  // the model cannot resolve this crack
  return 4.0 * std::pow(length, 1.1) * std::pow(std::cos(angle_deg * std::numbers::pi / 180.0), 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    tessaron::executors::FunctionExecutor simulator(
        [](const tessaron::executors::SolverRow& row) { return crack_signal(row["Length"], row["Angle"]); },
        "Signal");

    tessaron::SimulationStudy study;
    study.optimise(simulator, {{"Length", {0.5, 10.0}}, {"Angle", {0.0, 60.0}}},
                   {.outcome_col = "Signal",
                    .n_start = 12,
                    .n_step = 6,
                    .max_iter = 4,
                    .thresholds = {.max_gap_ratio = 0.1}});
    if (argc > 1) tessaron::write_csv(study.data, argv[1]);

    study.diagnose();
    const auto result = study.pod("Length", 10.0, {.nuisance_cols = {"Angle"}, .n_boot = 0});
    std::cout << "Runs: " << study.data.n_rows()
              << ", a90 = " << tessaron::format_number(result.a90_95, ".3f") << '\n';
    return study.data.n_rows() >= 10 ? 0 : 1;
  } catch (const tessaron::Error& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 2;
  }
}
