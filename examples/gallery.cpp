// Gallery: writes every result figure and the model-selection chart, for one
// and two parameters of interest, with and without bootstrap bounds, drawn
// from synthetic data, into a folder given on the command line.
//
//   gallery OUT_DIR
#include <Eigen/Core>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "tessaron/pod/model_selection_chart.hpp"
#include "tessaron/study/plotting.hpp"

namespace {

using tessaron::pod::ModelKey;

// Standard normal CDF written with erfc: Phi(z) = 0.5 * erfc(-z / sqrt(2)), so z = 0 gives 0.5 and
// z = 1.2816 gives about 0.9.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// A crack-length response in dB that saturates, with scatter growing with length.
double mean_signal(double length, double angle = 0.0) {
  // Worked values: length 9 at angle 0 gives 20 * log10(10) + 2 = 22 dB, and each degree of angle
  // takes off 0.04 dB, so 60 degrees lowers it by 2.4 dB.
  return 20.0 * std::log10(1.0 + length) - 0.04 * angle + 2.0;
}
// The scatter grows linearly with length, from 0.8 near zero to 2.0 at length 10.
double noise_sd(double length) { return 0.8 + 0.12 * length; }

// Writes one PNG and reports its path, so the console lists every file the gallery produced.
void save(const std::shared_ptr<tessaron::figure::Figure>& fig, const std::filesystem::path& path) {
  fig->save_png(path.string());
  std::cout << "wrote " << path.string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gallery OUT_DIR\n";
    return 2;
  }
  const std::filesystem::path out(argv[1]);
  // Creates any missing parent folders; an existing folder is not an error.
  std::filesystem::create_directories(out);
  // The fixed seed makes every run draw the same data, so the images can be compared between runs.
  std::mt19937 rng(42);
  std::normal_distribution<double> gauss(0.0, 1.0);
  // With this threshold the PoD is Phi((mean - 15) / sd); the mean reaches 15 dB where 20 *
  // log10(1 + L) = 13, which is about L = 3.47 mm, so the curve passes 0.5 there.
  const double threshold = 15.0;

  // ---- one PoI
  const int n = 80;
  Eigen::VectorXd X(n), y(n);
  std::uniform_real_distribution<double> length_draw(0.2, 10.0);
  for (int i = 0; i < n; ++i) {
    X(i) = length_draw(rng);
    y(i) = mean_signal(X(i)) + noise_sd(X(i)) * gauss(rng);
  }
  const int g = 100;
  Eigen::VectorXd grid(g), mean(g), sd(g), pod(g), lower(g), upper(g);
  for (int i = 0; i < g; ++i) {
    // 100 evenly spaced lengths: i = 0 gives 0.2 and i = 99 gives 10.0.
    grid(i) = 0.2 + 9.8 * i / (g - 1);
    mean(i) = mean_signal(grid(i));
    sd(i) = noise_sd(grid(i));
    pod(i) = normal_cdf((mean(i) - threshold) / sd(i));
    // These bounds are not from a bootstrap: they shift the mean by 0.9 dB down and up before the
    // CDF, giving a band around the curve.
    lower(i) = normal_cdf((mean(i) - threshold - 0.9) / sd(i));
    upper(i) = normal_cdf((mean(i) - threshold + 0.9) / sd(i));
  }
  const std::string poi = "Crack Length (mm)";
  save(tessaron::plotting::plot_signal_model(X, y, grid, mean, threshold, {.local_std = sd, .poi_name = poi})
           ->figure_ptr(),
       out / "signal_model_band.png");
  save(tessaron::plotting::plot_signal_model(X, y, grid, mean, threshold, {.poi_name = poi})->figure_ptr(),
       out / "signal_model_no_band.png");
  save(tessaron::plotting::plot_pod_curve(grid, pod, {.ci_lower = lower, .ci_upper = upper, .poi_name = poi})
           ->figure_ptr(),
       out / "pod_curve_bounds.png");
  save(tessaron::plotting::plot_pod_curve(grid, pod, {.poi_name = poi})->figure_ptr(), out / "pod_curve_no_bounds.png");
  // Rescales the lower bound so that its largest value is exactly 0.85, which keeps it below 0.9
  // at every length.
  Eigen::VectorXd low_never = lower * 0.85 / lower.maxCoeff();
  save(tessaron::plotting::plot_pod_curve(grid, pod, {.ci_lower = low_never, .ci_upper = upper, .poi_name = poi})
           ->figure_ptr(),
       out / "pod_curve_bound_below_target.png");

  // ---- two PoIs
  const int p = 30, q = 30;
  // A 30 by 30 grid: lengths 0.2 to 10 along the first axis, angles 0 to 60 degrees along the
  // second.
  std::vector<Eigen::VectorXd> grids{Eigen::VectorXd::LinSpaced(p, 0.2, 10.0), Eigen::VectorXd::LinSpaced(q, 0.0, 60.0)};
  Eigen::VectorXd mean2(p * q), pod2(p * q), lower2(p * q);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < q; ++j) {
      const double m = mean_signal(grids[0](i), grids[1](j));
      const double s = noise_sd(grids[0](i));
      // Flat index with the angle varying fastest: length index 1 and angle index 2 land at 1 * 30
      // + 2 = 32.
      mean2(i * q + j) = m;
      pod2(i * q + j) = normal_cdf((m - threshold) / s);
      lower2(i * q + j) = normal_cdf((m - threshold - 1.0) / s);
    }
  }
  const std::vector<std::string> names{"Crack Length (mm)", "Angle (deg)"};
  Eigen::MatrixXd X_raw(n, 2);
  X_raw.col(0) = X;
  // The angle column is evenly spaced from 0 to 60 across the 80 rows, not drawn at random.
  X_raw.col(1) = Eigen::VectorXd::LinSpaced(n, 0.0, 60.0);
  save(tessaron::plotting::plot_pod_surface(grids, pod2, names, {.ci_lower = lower2})->figure_ptr(),
       out / "pod_surface_bounds.png");
  save(tessaron::plotting::plot_pod_surface(grids, pod2, names)->figure_ptr(), out / "pod_surface_no_bounds.png");
  // A lower bound of 7 zeros, whose length does not match the 900 grid cells of the surface.
  save(tessaron::plotting::plot_pod_surface(grids, pod2, names, {.ci_lower = Eigen::VectorXd::Zero(7)})->figure_ptr(),
       out / "pod_surface_bad_bound.png");
  auto surface = tessaron::plotting::plot_signal_surface(grids, mean2, X_raw, y, threshold, names);
  save(surface->figure_ptr(), out / "signal_surface.png");
  // Also writes the same surface as SVG, through the figure object rather than the shared pointer.
  surface->figure().save_svg((out / "signal_surface.svg").string());

  // ---- model-selection chart
  tessaron::OrderedMap<ModelKey, double> scores;
  // Cross-validation scores for polynomial degrees 1 to 10; degree 4 has the smallest, 3.21e-3.
  const double mse[] = {4.1e-2, 9.5e-3, 3.3e-3, 3.21e-3, 3.4e-3, 3.9e-3, 5.2e-3, 8.8e-3, 1.6e-2, 2.6e-2};
  for (int d = 1; d <= 10; ++d) scores.insert_or_assign(ModelKey::polynomial(d), mse[d - 1]);
  // Copied before kriging is added, so the third chart shows only the polynomials.
  auto no_kriging = scores;
  // Kriging scores 3.0e-3, below the best polynomial's 3.21e-3.
  scores.insert_or_assign(ModelKey::kriging(), 3.0e-3);
  save(tessaron::pod::plot_model_selection(scores), out / "model_selection_winner.png");
  save(tessaron::pod::plot_model_selection(scores, ModelKey::polynomial(2), ModelKey::kriging()),
       out / "model_selection_override.png");
  save(tessaron::pod::plot_model_selection(no_kriging), out / "model_selection_no_kriging.png");
  tessaron::pod::plot_model_selection(scores)->save_svg((out / "model_selection_winner.svg").string());
  return 0;
}
