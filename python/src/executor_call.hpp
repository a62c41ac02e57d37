// One call of an executor from Python (a batch, an adaptive search, a
// study's optimise): for the call's duration the executor listens to the
// call's cancel flag, and an executor that runs one process per point
// reports its batch progress to its Python `progress` callable.
//
// The library runs the batch on a worker thread without the GIL. The
// progress callable is called there with the GIL taken for each call; an
// exception it raises is kept by the call's context, whose cancel flag then
// stops the batch (local solver processes are killed, a Slurm array is
// cancelled) before the exception reaches the caller. Ctrl-C raises the same
// flag (see run_released in common.hpp).
#pragma once

#include <atomic>

#include "common.hpp"
#include "tessaron/runs/executors.hpp"

namespace tessaron::python {

class ExecutorCall {
 public:
  /// Binds `executor` (may be null: a command text) to `context`. Needs the GIL.
  ExecutorCall(executors::Executor* executor, CallContext& context);
  /// Restores the executor's previous cancel flag and drops the progress
  /// binding. Needs the GIL.
  ~ExecutorCall();
  ExecutorCall(const ExecutorCall&) = delete;
  ExecutorCall& operator=(const ExecutorCall&) = delete;

 private:
  executors::Executor* executor_;
  const std::atomic<bool>* previous_cancel_;
  bool progress_bound_ = false;
};

/// Adds BatchProgress, PointExecutor and SlurmExecutor to the module
/// tessaron.executors.
void register_point_executors(py::module_& executors);

}  // namespace tessaron::python
