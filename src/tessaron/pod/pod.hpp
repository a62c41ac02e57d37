// The PoD statistics engine: one header for all of it.
//
// Mean models (polynomial and Kriging) and their selection by
// cross-validation, the equation text of a polynomial, the noise model, the
// error distributions, the bootstrap bounds, the Sobol' sensitivity indices
// and the model-selection chart. Programs that use several of them include
// this header rather than the individual ones.
#pragma once

#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/equation.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/model_key.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/pod/model_selection_chart.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/pod/polynomial.hpp"
#include "tessaron/pod/sensitivity.hpp"
