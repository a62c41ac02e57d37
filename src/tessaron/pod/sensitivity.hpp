// Total-order Sobol' sensitivity indices of a mean model.
//
// Which inputs drive the signal? For a fitted mean model, the total-order
// index of an input is the share of the variance of the mean response due to
// that input, its interactions included, when every input varies uniformly
// and independently over the range it covers in the data. It is estimated by
// Monte Carlo on Saltelli's scheme (no second-order terms) drawn from an
// unscrambled Sobol' sequence, with Jansen's estimator. First-order indices
// and confidence intervals are left out: the workbench shows only the total
// order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/data/table.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {

struct SobolOptions {
  int n_samples = 1024;  ///< base sample size N (a power of two balances the sequence best)
};

/// Total-order index of every input, in the order of `feature_names` (the
/// model's column order), the bounds being each column's minimum and
/// maximum in `data_df`. Costs N * (D + 2) model evaluations, one predict
/// call per sample matrix. A constant mean response gives NaN indices; an
/// input with a zero-width range gets exactly 0. The result is always
/// present in this build (the Sobol' generator is part of the library);
/// the optional mirrors builds without a sensitivity facility, which write
/// a warning and return nothing. Throws InvalidArgument for a missing
/// column, a column without numbers or n_samples < 1.
[[nodiscard]] std::optional<OrderedMap<std::string, double>> calculate_sobol_indices(
    const MeanModel& mean_model, const std::vector<std::string>& feature_names, const DataTable& data_df,
    const SobolOptions& options = {});

}  // namespace tessaron::pod
