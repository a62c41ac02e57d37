// A first analysis with the library: load simulation runs, check that they
// suffice, compute the PoD over flaw length with the angle integrated out,
// and save the three figures.
//
//   build/examples/quickstart examples/data/flaw_simulation.csv Signal Length Angle 18 run1
#include <cstdlib>
#include <iostream>

#include "tessaron/tessaron.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: quickstart DATA.csv OUTCOME POI NUISANCE THRESHOLD FIGURE_PREFIX\n";
    return 2;
  }
  try {
    tessaron::SimulationStudy study;
    study.add_data(tessaron::read_csv(argv[1]), {.outcome_col = argv[2]});
    study.diagnose();
    const auto result =
        study.pod(argv[3], std::atof(argv[5]), {.nuisance_cols = {argv[4]}, .n_boot = 200, .n_jobs = -1});
    std::cout << "a90/95 = " << tessaron::format_number(result.a90_95, ".3f") << '\n';
    study.visualise(false, std::string(argv[6]));
  } catch (const tessaron::Error& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 2;
  }
  return 0;
}
