// Running the user's simulator: the executors that turn a table of input
// points into the same points with the simulated outcome.
//
// In-process functions, a command line or MATLAB for a whole batch; one
// solver process per point on this machine (several at once, with
// time-outs); or one Slurm job array per batch on a cluster. Child
// processes live in process groups of their own so that a cancelled batch
// leaves nothing running. The adaptive search (design/) drives them.
#pragma once

#include "tessaron/runs/executors.hpp"
#include "tessaron/runs/point_runs.hpp"
#include "tessaron/runs/process.hpp"
#include "tessaron/runs/slurm_executor.hpp"
