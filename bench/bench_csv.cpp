// Reading and writing CSV files of simulation results.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "tessaron/data/csv.hpp"

namespace {

// A 100 000-row by 10-column file of doubles written once per process.
const std::filesystem::path& big_file(std::size_t rows) {
  // The path is cached in a function-local static, so the file is generated only on the first
  // call, while the path is still empty. Later calls return the same file whatever `rows` they
  // pass.
  static std::filesystem::path path;
  if (path.empty()) {
    path = std::filesystem::temp_directory_path() / "tessaron_bench_100k.csv";
    // A fixed seed gives identical file contents in every process, so read times compare across
    // runs.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1000, 1000);
    std::vector<std::pair<std::string, std::vector<double>>> cols;
    for (int c = 0; c < 10; ++c) {
      std::vector<double> v(rows);
      for (auto& x : v) x = u(rng);
      cols.emplace_back("col_" + std::to_string(c), std::move(v));
    }
    tessaron::write_csv(tessaron::DataTable::from_numeric_columns(cols), path);
  }
  return path;
}

void BM_ReadCsv100kBy10(benchmark::State& state) {
  const auto& path = big_file(100000);
  for (auto _ : state) {
    auto t = tessaron::read_csv(path);
    benchmark::DoNotOptimize(t);
  }
  // File size is recorded as a counter next to the time.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadCsv100kBy10)->Unit(benchmark::kMillisecond);

void BM_WriteCsv100kBy10(benchmark::State& state) {
  // The table is loaded before the loop, so only `to_csv` serialization is timed.
  const auto t = tessaron::read_csv(big_file(100000));
  for (auto _ : state) {
    auto text = tessaron::to_csv(t);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteCsv100kBy10)->Unit(benchmark::kMillisecond);

}  // namespace
