// The parts of the Slurm executor that need no cluster: the array index
// list given to sbatch, the reading of squeue's lines, and the options'
// checks. The executor itself runs against a real one-node Slurm in
// tests/slurm.
#include <gtest/gtest.h>

#include "tessaron/runs/slurm_executor.hpp"

namespace tessaron::executors {
namespace {

// One case: the run indices, the limit on simultaneous tasks (0 adds no "%" suffix), and the
// expected sbatch array string.
struct SpecCase {
  const char* name;
  std::vector<std::size_t> indices;
  std::int64_t max;
  const char* spec;
};

class ArraySpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ArraySpec, RunsBecomeRanges) {
  EXPECT_EQ(slurm_array_spec(GetParam().indices, GetParam().max), GetParam().spec);
}

// Consecutive indices collapse into "lo-hi", isolated ones stay single, parts are joined by
// commas, and a nonzero limit adds "%max" to the whole spec; for example {0,1,2,3,5,7,8,9} gives
// "0-3,5,7-9".
INSTANTIATE_TEST_SUITE_P(Cases, ArraySpec,
                         ::testing::Values(SpecCase{"WholeBatch", {0, 1, 2, 3, 4, 5, 6, 7}, 2, "0-7%2"},
                                           SpecCase{"NoLimit", {0, 1, 2}, 0, "0-2"}, SpecCase{"One", {5}, 1, "5%1"},
                                           SpecCase{"Gaps", {0, 1, 2, 3, 5, 7, 8, 9}, 0, "0-3,5,7-9"},
                                           SpecCase{"Singles", {2, 5}, 2, "2,5%2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSqueue, OneTaskPerLineAndPendingRangesExpanded) {
  // Each line is "job_task STATE"; pending tasks can appear as a bracketed list of indices and
  // ranges with an optional "%limit".
  const std::string text =
      "41_3 RUNNING\n"
      "41_[4-6%2] PENDING\n"
      "41_[8,10-11] PENDING\n"
      "411_1 RUNNING\n"  // another job whose id starts alike
      "42_0 RUNNING\n"
      "garbage\n"
      "41_2 COMPLETING\n";
  const std::vector<SlurmTaskState> expected = {{3, "RUNNING"}, {4, "PENDING"},  {5, "PENDING"},  {6, "PENDING"},
                                                {8, "PENDING"}, {10, "PENDING"}, {11, "PENDING"}, {2, "COMPLETING"}};
  // Only lines whose job id is exactly "41" count, so 411 and 42 are skipped; unreadable lines are
  // dropped, bracket ranges expand, the limit is discarded, and the order follows the text; empty
  // text yields no tasks.
  EXPECT_EQ(parse_squeue(text, "41"), expected);
  EXPECT_TRUE(parse_squeue("", "41").empty());
}

TEST(SlurmOptionsCheck, NamesTheFieldOutOfRange) {
  // Returns validate()'s message, or "valid" if nothing is thrown.
  const auto error = [](SlurmOptions o) {
    try {
      o.validate();
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string("valid");
  };
  // Designated initialisers leave every other field at its default; outcome_col alone passes
  // validation.
  EXPECT_EQ(error({.outcome_col = "S"}), "valid");
  EXPECT_EQ(error({.outcome_col = "S", .cpus_per_task = 0}), "cpus_per_task must be at least 1, got 0");
  EXPECT_EQ(error({.outcome_col = "S", .max_simultaneous = -1}),
            "max_simultaneous must be 0 (no limit) or more, got -1");
  EXPECT_EQ(error({.outcome_col = "S", .retries = -2}), "retries must be 0 or more, got -2");
  EXPECT_EQ(error({.outcome_col = "S", .poll_seconds = 0.0}), "poll_seconds must be a positive number, got 0.0");
}

}  // namespace
}  // namespace tessaron::executors
