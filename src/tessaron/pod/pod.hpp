// The PoD statistics engine: one header for all of it.
//
// Mean models (polynomial and Kriging) and their selection by
// cross-validation, the equation text of a polynomial, the noise model, the
// error distributions, the PoD integration over nuisance inputs, the
// bootstrap bounds and their coverage check, the Sobol' sensitivity
// indices, the model-selection chart and the classical linear a-hat versus
// a analysis. It works on plain vectors, Eigen matrices and DataTables and
// knows nothing of studies or files. Programs that use several of them
// include this header rather than the individual ones.
#pragma once

#include "tessaron/pod/ahat.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/equation.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/model_key.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/pod/model_selection_chart.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/pod/polynomial.hpp"
#include "tessaron/pod/sensitivity.hpp"
