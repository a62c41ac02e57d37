// Heteroscedastic noise model: the local standard deviation of the signal.
//
// The scatter of the signal around the mean model is estimated anywhere in
// the input space by Gaussian-kernel (Nadaraya-Watson) smoothing of the mean
// model's squared residuals. A noise model is the triple (data rows,
// residuals, bandwidth); distances are Euclidean in raw input units and one
// bandwidth serves every input. The bandwidth is chosen by leave-one-out
// cross-validation within [0.01 R, 0.5 R] (R the largest per-column range
// of the data), or set as a fixed fraction of R.
//
// Every kernel sum runs through the tiled engine of kernel_tiles.hpp: no
// rows x data matrix is formed, the bandwidth search allocates nothing per
// evaluation, far data past the kernel's exact zero are skipped, and the
// results are the same bits for any thread count.
#pragma once

#include <Eigen/Core>

namespace tessaron::pod {

class MeanModel;

/// In place, every entry x (a non-positive kernel exponent) becomes exp(x),
/// as exact as std::exp: Eigen's vectorised exp clamps below -709 instead of
/// underflowing, so those entries are recomputed by std::exp (subnormal
/// weights down to about -745, exact zeros past that). Runs on the SIMD exp
/// for the rest (a select expression would not).
void kernel_exp_inplace(Eigen::Ref<Eigen::MatrixXd> x);

/// Largest, over the columns, of (column maximum - column minimum); 0 for no rows.
[[nodiscard]] double largest_range(const Eigen::MatrixXd& X);

/// Local standard deviation at each row of X_eval: sqrt(sum_k W_jk r_k^2 / S_j)
/// with Gaussian weights W_jk of standard deviation `bandwidth` and row sums
/// S_j (an exact zero replaced by 1e-10, so a point far from all data gets 0).
/// X and X_eval have the same columns; residuals has one value per row of X.
/// Throws InvalidArgument for a bandwidth that is not a positive number,
/// mismatched shapes, or data rows / residuals that are not finite; an
/// evaluation row holding NaN gives NaN.
[[nodiscard]] Eigen::VectorXd predict_local_std(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals,
                                                const Eigen::MatrixXd& X_eval, double bandwidth);

/// The local standard deviation at each data row with that row's own
/// residual left out of its kernel sum: sqrt(sum_{k != i} W_ik r_k^2 /
/// sum_{k != i} W_ik); where no other row is within reach of the kernel,
/// the value with it. At a data row the plain estimate leans on the row's
/// own squared residual, which pulls a large residual's scale up with it
/// (and so shrinks it once standardised); left out, it does not.
/// Arguments as predict_local_std with X_eval = X.
[[nodiscard]] Eigen::VectorXd local_std_without_own_residual(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals,
                                                             double bandwidth);

struct BandwidthOptions {
  double min_ratio = 0.01;  ///< lower end of the search, as a fraction of the largest range R
  double max_ratio = 0.5;   ///< upper end of the search, as a fraction of R
};

/// Bandwidth minimising the mean squared error of the leave-one-out kernel
/// predictions of the squared residuals, by Brent's method on
/// [min_ratio R, max_ratio R]. Throws InvalidArgument when R is 0 (every
/// input constant), the ratios do not give a positive interval, or the data
/// are not finite.
[[nodiscard]] double optimise_bandwidth(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals,
                                        const BandwidthOptions& options = {});

struct VarianceModelOptions {
  bool auto_bandwidth = true;    ///< choose the bandwidth by leave-one-out cross-validation
  double bandwidth_ratio = 0.1;  ///< fixed bandwidth as a fraction of R when auto_bandwidth is false
};

/// Residuals of a fitted noise model and its bandwidth.
struct VarianceModel {
  Eigen::VectorXd residuals;  ///< y - mean prediction, one per data row
  double bandwidth = 0.0;     ///< kernel standard deviation, in input units
};

/// Residuals of `mean_model` on (X, y) and the bandwidth: by
/// `optimise_bandwidth` (printing "   -> Optimizing bandwidth via LOO-CV...")
/// or as bandwidth_ratio * R without a message. Throws InvalidArgument when
/// the fixed bandwidth is not positive.
[[nodiscard]] VarianceModel fit_variance_model(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                               const MeanModel& mean_model, const VarianceModelOptions& options = {});

}  // namespace tessaron::pod
