// guide_figures: draws the figures of the user guide (app/www/guide/img)
// from an example data set, with the same code paths the application uses:
// the coverage and outcome overviews of the diagnostics and the study's
// figure set after a PoD analysis with bootstrap bounds.
//
//   guide_figures DATA.csv OUTCOME POI NUISANCE THRESHOLD OUT_DIR
//
// Figures are written at 100 dpi. Not part of the default build:
// `cmake --build build --target guide_figures`.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/server/diagnostic_plots.hpp"
#include "figure/figure.hpp"
#include "tessaron/tessaron.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: guide_figures DATA.csv OUTCOME POI NUISANCE THRESHOLD OUT_DIR\n";
    return 2;
  }
  const std::string outcome = argv[2];
  const std::filesystem::path out = argv[6];
  std::filesystem::create_directories(out);
  constexpr double kDpi = 100.0;
  try {
    const tessaron::DataTable data = tessaron::read_csv(argv[1]);
    std::vector<std::string> inputs;
    for (const auto& name : data.columns()) {
      if (name != outcome) inputs.push_back(name);
    }
    const tessaron::DataTable report = tessaron::diagnostics::sample_sufficiency(data, inputs, outcome);
    tessaron::app::make_coverage_overview(data, inputs, outcome, 0.2)->save_png((out / "coverage.png").string(), kDpi);
    tessaron::app::make_outcome_overview(data, inputs, outcome, report, 0.5, 0.15, 0.3)
        ->save_png((out / "outcome_overview.png").string(), kDpi);

    // The same runs with a band of the parameter of interest left out: the
    // coverage test's failure as the user would see it.
    const std::vector<double> poi = data.numbers(argv[3]);
    std::vector<bool> keep(poi.size());
    double lo = poi.front(), hi = poi.front();
    for (double v : poi) lo = std::min(lo, v), hi = std::max(hi, v);
    for (std::size_t i = 0; i < poi.size(); ++i) keep[i] = !(poi[i] > lo + 0.35 * (hi - lo) && poi[i] < lo + 0.6 * (hi - lo));
    tessaron::app::make_coverage_overview(data.filter(keep), inputs, outcome, 0.2)
        ->save_png((out / "coverage_gap.png").string(), kDpi);

    tessaron::SimulationStudy study;
    study.add_data(data, {.outcome_col = outcome});
    const auto result =
        study.pod(argv[3], std::atof(argv[5]), {.nuisance_cols = {argv[4]}, .n_boot = 200, .n_jobs = -1});
    std::cout << "a90/95 = " << tessaron::format_number(result.a90_95, ".3f") << '\n';
    study.visualise(false);
    for (const auto& [key, fig] : study.plots) {
      if (fig) fig->save_png((out / (key + ".png")).string(), kDpi);
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 2;
  }
  return 0;
}
