#include "tessaron/pod/sensitivity.hpp"

#include <boost/random/sobol.hpp>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::pod {

std::optional<OrderedMap<std::string, double>> calculate_sobol_indices(const MeanModel& mean_model,
                                                                      const std::vector<std::string>& feature_names,
                                                                      const DataTable& data_df,
                                                                      const SobolOptions& options) {
  if (options.n_samples < 1) {
    throw InvalidArgument(fmt::format("n_samples must be at least 1, got {}", options.n_samples));
  }
  const auto d = static_cast<Eigen::Index>(feature_names.size());
  const Eigen::Index n = options.n_samples;
  OrderedMap<std::string, double> indices;
  if (d == 0) return indices;

  Eigen::VectorXd lower(d), width(d);
  for (Eigen::Index i = 0; i < d; ++i) {
    const auto& name = feature_names[static_cast<std::size_t>(i)];
    const auto stats = data_df.describe(name);
    if (stats.count == 0) {
      throw InvalidArgument(fmt::format("Column {} holds no numbers to bound its sensitivity range", tessaron::repr(name)));
    }
    lower(i) = stats.min;
    width(i) = stats.max - stats.min;
  }

  // Saltelli's base matrices from one 2D-dimensional Sobol' sequence: the
  // first D coordinates of each point form A, the last D form B.
  boost::random::sobol sequence(static_cast<unsigned>(2 * d));
  Eigen::MatrixXd A(n, d), B(n, d);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < 2 * d; ++i) {
      const double u = std::ldexp(static_cast<double>(sequence()), -64);
      (i < d ? A(j, i) : B(j, i - d)) = lower(i % d) + u * width(i % d);
    }
  }

  // Matrices 0 = A, 1 = B, 2 + i = A with column i taken from B.
  std::vector<Eigen::VectorXd> outputs(static_cast<std::size_t>(d + 2));
  tbb::parallel_for(Eigen::Index{0}, d + 2, [&](Eigen::Index k) {
    if (k == 0) {
      outputs[0] = mean_model.predict(A);
    } else if (k == 1) {
      outputs[1] = mean_model.predict(B);
    } else {
      Eigen::MatrixXd AB = A;
      AB.col(k - 2) = B.col(k - 2);
      outputs[static_cast<std::size_t>(k)] = mean_model.predict(AB);
    }
  });

  const Eigen::VectorXd& fa = outputs[0];
  const Eigen::VectorXd& fb = outputs[1];
  // Population variance of f(A) and f(B) together, shifted by the first
  // output: exact 0 for a constant response, and no cancellation when the
  // response has a large offset.
  const double shift = fa(0);
  const double count = static_cast<double>(2 * n);
  const double s1 = ((fa.array() - shift).sum() + (fb.array() - shift).sum()) / count;
  const double s2 = ((fa.array() - shift).square().sum() + (fb.array() - shift).square().sum()) / count;
  const double variance = std::max(s2 - s1 * s1, 0.0);
  for (Eigen::Index i = 0; i < d; ++i) {
    // Jansen: half the mean squared change when input i alone is redrawn.
    // A zero variance gives 0/0, a NaN index, by design.
    const double jansen = (fa - outputs[static_cast<std::size_t>(i + 2)]).squaredNorm() / static_cast<double>(2 * n);
    indices.insert_or_assign(feature_names[static_cast<std::size_t>(i)], jansen / variance);
  }
  return indices;
}

}  // namespace tessaron::pod
