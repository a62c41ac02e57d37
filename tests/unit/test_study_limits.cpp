// The first PoD analysis of a study refuses, before any work, more valid
// rows than its fit can hold within its memory budget, and accepts a study
// at the limit (which then goes on to fit its mean models).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/study/core.hpp"

namespace {

tessaron::DataTable rows(std::size_t n) {
  std::vector<double> len(n), ang(n), sig(n);
  for (std::size_t i = 0; i < n; ++i) {
    len[i] = 0.5 + static_cast<double>((i * 37) % 1000) / 100.0;
    ang[i] = static_cast<double>((i * 53) % 600) / 10.0;
    sig[i] = 2 * len[i] + 0.05 * ang[i] + 0.01 * static_cast<double>(i % 7);
  }
  return tessaron::DataTable::from_numeric_columns({{"Length", len}, {"Angle", ang}, {"Signal", sig}});
}

// What pod() does with `n` valid rows when the fit's first progress report
// stops it: the refusal's text, or "fit started".
std::string first_analysis(std::size_t n) {
  tessaron::SimulationStudy study;
  study.add_data(rows(n), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  try {
    (void)study.pod("Length", 10.0, {.n_boot = 0, .fit_progress = [](std::size_t, std::size_t) {
                                       throw std::runtime_error("fit started");
                                     }});
  } catch (const tessaron::InvalidArgument& e) {
    return e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "finished";
}

TEST(StudyLimits, TheFirstAnalysisRefusesMoreRowsThanItsFitCanHold) {
  EXPECT_EQ(first_analysis(100'001),
            "Cannot run PoD analysis: the mean-model fit takes at most 100000 valid rows (its limit for a 4 GB memory "
            "budget); this study has 100001. Fit a random subset of the rows.");
  EXPECT_EQ(first_analysis(100'000), "fit started");
}

}  // namespace
