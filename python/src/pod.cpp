// The modules pod, integration, ahat and plotting for Python, and the
// Figure and Axes classes through which every figure reaches Python (PNG
// bytes, files, inline display in notebooks).
#include <fmt/format.h>

#include "common.hpp"
#include "figure/figure.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/pod.hpp"
#include "tessaron/study/plotting.hpp"

namespace tessaron::python {

namespace {

using figure::Axes;
using figure::Figure;

// Renders inside run_released and copies the byte buffer into a Python bytes object. data() is
// reinterpreted as char because py::bytes takes a char pointer and a length. Because the bytes
// object holds its own copy, the local vector can be dropped when the function returns.
py::bytes png_bytes(const Figure& fig, std::optional<double> dpi) {
  const auto bytes = run_released([&] { return fig.to_png(dpi); });
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Forwards to names_from_python. The argument name is passed on so that conversion errors name the
// Python parameter the caller gave.
std::vector<std::string> optional_names(const py::object& obj, const char* argument) {
  return names_from_python(obj, argument);
}

// None means no job count was given and becomes an empty optional, which leaves the choice to the
// callee's options. Any other object goes through pybind11's int cast, which raises when it cannot
// convert.
std::optional<int> optional_jobs(const py::object& n_jobs) {
  if (n_jobs.is_none()) return std::nullopt;
  return n_jobs.cast<int>();
}

// None becomes an empty optional, so the plot options can tell "not given" apart from a vector.
// Anything else is converted, with errors naming the argument.
std::optional<Eigen::VectorXd> optional_vector(const py::object& obj, const char* argument) {
  if (obj.is_none()) return std::nullopt;
  return vector_from_python(obj, argument);
}

// Accepts any Python iterable and converts each element to a vector, so a list of arrays gives one
// grid per element. An empty iterable gives an empty vector. Every conversion error names
// poi_grids, whichever element failed.
std::vector<Eigen::VectorXd> grids_from_python(const py::object& obj) {
  std::vector<Eigen::VectorXd> out;
  for (py::handle g : obj) out.push_back(vector_from_python(g, "poi_grids"));
  return out;
}

// The type check comes before the cast, so a wrong object raises WrongType naming its Python type
// rather than pybind11's generic cast error. The returned reference points into the Python object,
// so it is valid only while obj is alive. Each caller here keeps obj as a lambda parameter for the
// whole call.
const pod::MeanModel& mean_model_arg(const py::object& obj, const char* argument) {
  if (!py::isinstance<pod::MeanModel>(obj)) {
    throw WrongType(fmt::format("{} must be a MeanModel, not {}", argument,
                                std::string(py::str(py::type::of(obj).attr("__name__")))));
  }
  return obj.cast<const pod::MeanModel&>();
}

// Packs a PoD curve as the Python tuple (pod, mean), with both arrays converted to numpy.
py::object pod_pair(const integration::PodCurve& c) { return py::make_tuple(to_numpy(c.pod), to_numpy(c.mean)); }

}  // namespace

// Casting a shared_ptr relies on the Figure class registered in register_figures with a shared_ptr
// holder. Python then shares ownership with the C++ side.
py::object figure_to_python(const std::shared_ptr<Figure>& figure) { return py::cast(figure); }
// Same as figure_to_python, relying on the Axes class registered with a shared_ptr holder.
py::object axes_to_python(const std::shared_ptr<Axes>& axes) { return py::cast(axes); }
// None maps to nullptr, which the plot options read as "draw into a new figure". Any other object
// must be a registered Axes. The returned raw pointer is owned by the Python object's shared_ptr
// holder, so it stays valid only while that object lives.
figure::Axes* axes_from_python(const py::handle& obj) {
  if (obj.is_none()) return nullptr;
  if (!py::isinstance<Axes>(obj)) {
    throw WrongType(fmt::format("ax must be an Axes returned by a plotting function, not {}",
                                std::string(py::str(py::type::of(obj).attr("__name__")))));
  }
  return obj.cast<Axes*>();
}

// Both classes use std::shared_ptr holders, so a Figure or Axes returned from C++ and a Python
// reference to it share one owner. register_pod later reads these class objects from m, so this
// registration must run first.
void register_figures(py::module_& m) {
  py::class_<Figure, std::shared_ptr<Figure>>(m, "Figure",
                                              "A rendered figure: to_png() gives PNG bytes, save(path) writes a PNG "
                                              "or SVG file; notebooks show it inline.")
      .def_property_readonly("width", &Figure::width, "Width in inches.")
      .def_property_readonly("height", &Figure::height, "Height in inches.")
      .def_property_readonly("dpi", &Figure::dpi, "Resolution in dots per inch.")
      .def(
          "to_png", [](const Figure& f, const py::object& dpi) {
            // A dpi of None becomes an empty optional, so to_png uses the figure's own resolution.
            // Any number that pybind11 can cast to double, an int included, overrides it.
            return png_bytes(f, dpi.is_none() ? std::nullopt : std::optional<double>(dpi.cast<double>()));
          },
          py::arg("dpi") = py::none(), "The figure as PNG bytes.")
      .def("to_svg", [](const Figure& f) { return run_released([&] { return f.to_svg(); }); }, "The figure as SVG text.")
      .def(
          "save",
          [](const Figure& f, const py::object& path) {
            // os.fspath turns a str or a path-like object such as pathlib.Path into a plain path
            // before it is converted to std::string. The conversion happens outside run_released,
            // where Python objects are still touched.
            const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
            // Only the C++ save runs inside run_released; the path has already been copied into a
            // std::string.
            run_released([&] { f.save(p); });
          },
          py::arg("path"), "Writes a PNG or SVG file, by the file's extension.")
      .def("_repr_png_", [](const Figure& f) { return png_bytes(f, std::nullopt); })
      .def("__repr__", [](const Figure& f) {
        // Width and height go through repr so they print as Python would show them. The panel
        // count is the number of axes the figure holds.
        return fmt::format("<Figure {}x{} in, {} panel(s)>", repr(f.width()), repr(f.height()), f.axes().size());
      });
  // The figure property returns the shared_ptr from figure_ptr, so Python can keep the figure
  // alive through an Axes alone. _repr_png_ renders the whole figure holding this panel, not only
  // the panel.
  py::class_<Axes, std::shared_ptr<Axes>>(m, "Axes", "A drawing area; .figure is the figure that holds it.")
      .def_property_readonly("figure", [](const Axes& a) { return a.figure_ptr(); }, "The Figure that holds this drawing area.")
      .def("_repr_png_", [](const Axes& a) { return png_bytes(a.figure(), std::nullopt); });
}

// Builds four submodules under m. The plotting submodule re-exports Figure and Axes from m, so
// register_figures must have run on the same module first; otherwise the attribute lookups near
// the end raise.
void register_pod(py::module_& m) {
  // --- pod ---------------------------------------------------------------------
  auto p = m.def_submodule("pod", "The PoD statistics engine.");
  // No constructor is bound, so Python cannot build a MeanModel itself. Instances reach Python
  // only as results of the C++ functions below, such as fit_all_robust_mean_models.
  py::class_<pod::MeanModel>(p, "MeanModel",
                             "A fitted mean model (polynomial or Kriging); predict(X) gives mean responses.")
      .def(
          "predict",
          [](const pod::MeanModel& model, const py::object& X) {
            // matrix_from_python appears to give one column for a flat sequence; the check below
            // relies on that.
            const Eigen::MatrixXd x = matrix_from_python(X, "X");
            // With more than one input, a single column whose row count equals n_inputs cannot be
            // a valid set of rows, so it is read as one point. For example, with 3 inputs, [1, 2,
            // 3] arrives as 3×1, is transposed to 1×3 and gives one prediction. With one input, a
            // flat sequence stays a column of separate points.
            if (model.n_inputs() > 1 && x.cols() == 1 && x.rows() == model.n_inputs()) {
              // A single point given as a flat sequence.
              return to_numpy(model.predict(x.transpose()));
            }
            // Every other shape is passed on as is, so the model's predict decides what happens on
            // a column-count mismatch.
            return to_numpy(model.predict(x));
          },
          py::arg("X"), "Mean responses at the rows of X (one column per input, in fitting order).")
      .def_property_readonly("key", [](const pod::MeanModel& model) { return model_key_to_python(model.key()); }, "The model's cache key: (family, degree or None).")
      .def_property_readonly("n_inputs", &pod::MeanModel::n_inputs, "Number of inputs the model was fitted on.")
      .def_property_readonly("model_type_",
                             [](const pod::MeanModel& model) -> py::object {
                               // The selection attributes are optional, and each getter below maps
                               // an unset value to None instead of a default.
                               return model.model_type_ ? py::object(py::str(*model.model_type_)) : py::object(py::none());
                             }, "'Polynomial' or 'Kriging' (None for a model not fitted by the selection).")
      .def_property_readonly("model_params_",
                             [](const pod::MeanModel& model) -> py::object {
                               // model_params_ is a variant; model_params_to_python gives either a
                               // degree or a kernel dict.
                               return model.model_params_ ? model_params_to_python(*model.model_params_)
                                                          : py::object(py::none());
                             }, "The polynomial's degree, or the Kriging kernel as a dict (constant, length_scale, noise_ratio).")
      .def_property_readonly("cv_scores_",
                             [](const pod::MeanModel& model) -> py::object {
                               // Set only when the model came out of the cross-validated
                               // selection; otherwise None.
                               return model.cv_scores_ ? py::object(scores_to_python(*model.cv_scores_))
                                                       : py::object(py::none());
                             }, "Cross-validated mean squared error of every candidate, by key (set by pod).")
      .def_property_readonly("cv_winner_",
                             [](const pod::MeanModel& model) -> py::object {
                               // Converted with the same key format as the key property, so
                               // cv_winner_ can be compared with key directly in Python.
                               return model.cv_winner_ ? model_key_to_python(*model.cv_winner_) : py::object(py::none());
                             }, "The candidate key with the lowest score (set by pod).")
      .def_property_readonly("forced_model_",
                             [](const pod::MeanModel& model) -> py::object {
                               // Wrapped in py::bool_ so Python sees True or False, and None when
                               // the flag was never set.
                               return model.forced_model_ ? py::object(py::bool_(*model.forced_model_))
                                                          : py::object(py::none());
                             }, "True when this model was chosen by model_override instead of the cross-validation.")
      .def_property_readonly("coefficients",
                             [](const pod::MeanModel& model) -> py::object {
                               // polynomial() gives nullptr for a model that is not a polynomial,
                               // such as Kriging, and that case returns None.
                               const auto* poly = model.polynomial();
                               if (!poly) return py::none();
                               double intercept = 0.0;
                               // raw_coefficients returns the term coefficients and writes the
                               // intercept through its reference argument, which is why intercept
                               // is declared first.
                               const Eigen::VectorXd c = poly->raw_coefficients(intercept);
                               return py::make_tuple(intercept, to_numpy(c));
                             },
                             "(intercept, coefficients per term in raw units) of a polynomial; None for Kriging.")
      .def("__repr__", [](const pod::MeanModel& model) {
        // The numbers a reader compares models by: the cross-validated
        // error, whether it won, and the kernel of a Kriging model.
        std::string text = fmt::format("<MeanModel {}", pod::repr(model.key()));
        // The error is shown only when the score map holds an entry for this model's own key. A
        // model fitted outside the selection therefore prints no cv_mse.
        if (model.cv_scores_) {
          if (auto it = model.cv_scores_->find(model.key()); it != model.cv_scores_->end()) {
            text += fmt::format(" cv_mse={}", format_number(it->second, ".4g"));
          }
        }
        // The winner tag is added only when this model's key equals the stored winner key, so a
        // losing candidate prints nothing here.
        if (model.cv_winner_) text += model.key() == *model.cv_winner_ ? " cv_winner" : "";
        // The flag must be both set and true; a false flag adds nothing.
        if (model.forced_model_ && *model.forced_model_) text += " forced";
        // Only a Kriging kernel adds numbers. A polynomial's degree is already part of the key
        // printed above.
        if (model.model_params_) {
          if (const auto* k = std::get_if<pod::KrigingKernel>(&*model.model_params_)) {
            text += fmt::format(" constant={} length_scale={} noise_ratio={}", format_number(k->constant, ".4g"),
                                format_number(k->length_scale, ".4g"), format_number(k->noise_ratio, ".4g"));
          }
        }
        // The closing bracket is added last, so every optional part above lands inside <MeanModel
        // ...>.
        return text + ">";
      });

  // Python arguments are converted to Eigen before run_released, and the Python dict and tuple are
  // built after it returns. Only C++ values cross into the released call.
  p.def(
      "fit_all_robust_mean_models",
      [](const py::object& X, const py::object& y, int max_degree, int n_folds) {
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        const Eigen::VectorXd yy = vector_from_python(y, "y");
        auto r = run_released(
            [&] { return pod::fit_all_robust_mean_models(x, yy, {.max_degree = max_degree, .n_folds = n_folds}); });
        py::dict models;
        // Each fitted model becomes a value in the dict, keyed by the same key format that key and
        // cv_winner_ use.
        for (const auto& [k, v] : r.fitted_models) models[model_key_to_python(k)] = py::cast(v);
        return py::make_tuple(models, scores_to_python(r.cv_scores), model_key_to_python(r.cv_winner_key));
      },
      py::arg("X"), py::arg("y"), py::arg("max_degree") = 10, py::arg("n_folds") = 10,
      "(fitted_models, cv_scores, cv_winner_key): every candidate scored by k-fold cross-validation and fitted.");
  p.def(
      "generate_latex_equation",
      [](const py::object& model, const py::object& feature_names, const std::string& outcome_name) {
        // Runs directly, without run_released. The model argument is type-checked first, so a
        // wrong object raises WrongType before any names are converted.
        return pod::generate_latex_equation(mean_model_arg(model, "model"), names_from_python(feature_names, "feature_names"),
                                            pod::EquationOptions{.outcome_name = outcome_name});
      },
      py::arg("model"), py::arg("feature_names"), py::arg("outcome_name") = "y", "The model as a LaTeX equation text in the named inputs and outcome.");
  p.def(
      "predict_local_std",
      [](const py::object& X, const py::object& residuals, const py::object& X_eval, double bandwidth) {
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        const Eigen::VectorXd r = vector_from_python(residuals, "residuals");
        const Eigen::MatrixXd e = matrix_from_python(X_eval, "X_eval");
        // All three conversions finish before run_released, and the result comes back as a numpy
        // array with one value per row of X_eval.
        return to_numpy(run_released([&] { return pod::predict_local_std(x, r, e, bandwidth); }));
      },
      py::arg("X"), py::arg("residuals"), py::arg("X_eval"), py::arg("bandwidth"), "Kernel-smoothed local standard deviation of the residuals at the rows of X_eval.");
  p.def(
      "optimise_bandwidth",
      [](const py::object& X, const py::object& residuals, double min_ratio, double max_ratio) {
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        const Eigen::VectorXd r = vector_from_python(residuals, "residuals");
        // The ratios are forwarded unchecked as the search range options, and the result is a
        // plain float bandwidth.
        return run_released([&] { return pod::optimise_bandwidth(x, r, {.min_ratio = min_ratio, .max_ratio = max_ratio}); });
      },
      py::arg("X"), py::arg("residuals"), py::arg("min_ratio") = 0.01, py::arg("max_ratio") = 0.5, "The kernel bandwidth chosen by leave-one-out cross-validation of the squared residuals.");
  p.def(
      "fit_variance_model",
      [](const py::object& X, const py::object& y, const py::object& mean_model, bool auto_bandwidth,
         double bandwidth_ratio) {
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        const Eigen::VectorXd yy = vector_from_python(y, "y");
        // The reference stays valid because mean_model is held for the whole lambda call.
        const pod::MeanModel& model = mean_model_arg(mean_model, "mean_model");
        auto r = run_released([&] {
          return pod::fit_variance_model(x, yy, model, {.auto_bandwidth = auto_bandwidth, .bandwidth_ratio = bandwidth_ratio});
        });
        // The bandwidth returned is the one the fit used: searched when auto_bandwidth is true,
        // otherwise taken from bandwidth_ratio by the callee.
        return py::make_tuple(to_numpy(r.residuals), r.bandwidth);
      },
      py::arg("X"), py::arg("y"), py::arg("mean_model"), py::arg("auto_bandwidth") = true,
      py::arg("bandwidth_ratio") = 0.1, "(residuals, bandwidth) of the noise model.");
  p.def(
      "infer_best_distribution",
      [](const py::object& residuals, const py::object& X, double bandwidth) {
        const Eigen::VectorXd r = vector_from_python(residuals, "residuals");
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        // The chosen distribution comes back through dist_info_to_python, which produces the form
        // that dist_info_from_python reads in bootstrap_pod_ci and compute_pod_curve.
        return dist_info_to_python(run_released([&] { return pod::infer_best_distribution(r, x, bandwidth); }));
      },
      py::arg("residuals"), py::arg("X"), py::arg("bandwidth"), "{'name': ..., 'params': [...]} with the lowest AIC.");
  p.def(
      "bootstrap_pod_ci",
      [](const py::object& X, const py::object& y, const py::object& X_eval, double threshold,
         const std::string& model_type, const py::object& model_params, double bandwidth, const py::object& dist_info,
         int n_boot, const py::object& nuisance_ranges, const py::object& n_jobs, const py::object& feature_names,
         const py::object& poi_names, const py::object& progress, const py::object& seed, const py::object& scheme) {
        // The context lives on this stack frame for the whole call. The progress callback and the
        // cancel pointer set below refer to it, so the options must not outlive this lambda.
        CallContext context;
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        const Eigen::VectorXd yy = vector_from_python(y, "y");
        const Eigen::MatrixXd e = matrix_from_python(X_eval, "X_eval");
        const pod::ModelParams params = model_params_from_python(model_params);
        const pod::DistributionInfo dist = dist_info_from_python(dist_info);
        pod::BootstrapOptions o;
        o.n_boot = n_boot;
        o.nuisance_ranges = ranges_from_python(nuisance_ranges, "nuisance_ranges");
        o.n_jobs = optional_jobs(n_jobs);
        o.feature_names = optional_names(feature_names, "feature_names");
        o.poi_names = optional_names(poi_names, "poi_names");
        // The progress callback is tied to the same context, so reports and cancellation share one
        // state during the run.
        o.progress = progress_callback(progress, context);
        // The cancel pointer goes into the context passed to run_released below, which is how an
        // interrupt reaches the bootstrap loop.
        o.cancel = &context.cancel;
        // Without a seed, o.seed keeps its default and the bounds are not repeatable. A given seed
        // goes through pybind11's unsigned 64-bit cast.
        if (!seed.is_none()) o.seed = seed.cast<std::uint64_t>();
        o.scheme = scheme_from_python(scheme);
        // This is the only call here that passes the context to run_released, so only this
        // bootstrap gets progress and cancellation.
        auto b = run_released(context,
                              [&] { return pod::bootstrap_pod_ci(x, yy, e, threshold, model_type, params, bandwidth, dist, o); });
        return py::make_tuple(to_numpy(b.lower), to_numpy(b.upper));
      },
      py::arg("X"), py::arg("y"), py::arg("X_eval"), py::arg("threshold"), py::arg("model_type"),
      py::arg("model_params"), py::arg("bandwidth"), py::arg("dist_info"), py::arg("n_boot") = 1000,
      py::arg("nuisance_ranges") = py::none(), py::arg("n_jobs") = py::none(), py::arg("feature_names") = py::none(),
      py::arg("poi_names") = py::none(), py::kw_only(), py::arg("progress") = py::none(), py::arg("seed") = py::none(),
      py::arg("scheme") = py::none(),
      "(lower, upper) 95 % bounds per grid point; a seed makes them repeat; Ctrl-C cancels (KeyboardInterrupt).");
  p.def(
      "clopper_pearson",
      [](int k, int n, double confidence) {
        // Runs directly with plain ints. Invalid k, n or confidence values are left to
        // pod::clopper_pearson.
        const auto i = pod::clopper_pearson(k, n, confidence);
        return py::make_tuple(i.lower, i.upper);
      },
      py::arg("k"), py::arg("n"), py::arg("confidence") = 0.95,
      "The exact two-sided interval (lower, upper) of k successes in n trials.");
  p.def(
      "calculate_reliability_point",
      [](const py::object& X_eval, const py::object& ci_lower, double target_pod) {
        // Both inputs become plain double sequences rather than Eigen vectors. Their lengths are
        // not compared here, so pod::calculate_reliability_point is left to handle a mismatch.
        const auto x = doubles_from_python(X_eval, "X_eval");
        const auto c = doubles_from_python(ci_lower, "ci_lower");
        return pod::calculate_reliability_point(x, c, target_pod);
      },
      py::arg("X_eval"), py::arg("ci_lower"), py::arg("target_pod") = 0.9,
      "Where the running maximum of ci_lower first reaches target_pod; nan when it never does.");
  p.def(
      "calculate_sobol_indices",
      [](const py::object& mean_model, const py::object& feature_names, const py::object& data_df, int n_samples) {
        const pod::MeanModel& model = mean_model_arg(mean_model, "mean_model");
        const auto names = names_from_python(feature_names, "feature_names");
        // data_df is read into a DataTable, which gives the sampler the values of the named
        // inputs.
        const DataTable table = table_from_python(data_df, "data_df");
        // The result map becomes a Python dict keyed by input name through
        // optional_number_map_to_python.
        return optional_number_map_to_python(
            run_released([&] { return pod::calculate_sobol_indices(model, names, table, {.n_samples = n_samples}); }));
      },
      py::arg("mean_model"), py::arg("feature_names"), py::arg("data_df"), py::arg("n_samples") = 1024, "Total-order Sobol' sensitivity index of each input (a dict), from a Saltelli sample of n_samples.");
  p.def(
      "compute_pod_curve",
      [](const py::object& X_eval, const py::object& mean_model, const py::object& X, const py::object& residuals,
         double bandwidth, const py::object& dist_info, double threshold) {
        const Eigen::MatrixXd e = matrix_from_python(X_eval, "X_eval");
        const pod::MeanModel& model = mean_model_arg(mean_model, "mean_model");
        const Eigen::MatrixXd x = matrix_from_python(X, "X");
        const Eigen::VectorXd r = vector_from_python(residuals, "residuals");
        const pod::DistributionInfo dist = dist_info_from_python(dist_info);
        // The distribution and bandwidth must be the ones fitted for the same residuals; nothing
        // here checks that they match.
        return pod_pair(run_released([&] { return pod::compute_pod_curve(e, model, x, r, bandwidth, dist, threshold); }));
      },
      py::arg("X_eval"), py::arg("mean_model"), py::arg("X"), py::arg("residuals"), py::arg("bandwidth"),
      py::arg("dist_info"), py::arg("threshold"), "(PoD, mean) at fully specified points.");
  p.def(
      "plot_model_selection",
      [](const py::object& cv_scores, const py::object& used_key, const py::object& cv_winner_key) {
        // used and winner stay empty when their arguments are None, so the chart marks only the
        // keys it was given.
        const auto scores = scores_from_python(cv_scores);
        std::optional<pod::ModelKey> used, winner;
        if (!used_key.is_none()) used = model_key_from_python(used_key);
        if (!cv_winner_key.is_none()) winner = model_key_from_python(cv_winner_key);
        // The Figure is returned directly; pybind11 wraps it with the class registered in
        // register_figures.
        return pod::plot_model_selection(scores, used, winner);
      },
      py::arg("cv_scores"), py::arg("used_key") = py::none(), py::arg("cv_winner_key") = py::none(),
      "The model-selection chart (a Figure).");

  // --- integration ------------------------------------------------------------------
  auto i = m.def_submodule("integration", "PoD over a grid of the parameters of interest, nuisances integrated out.");
  i.def(
      "compute_multi_dim_pod",
      [](const py::object& poi_grid, const py::object& nuisance_ranges, const py::object& model,
         const py::object& X_train, const py::object& residuals, double bandwidth, const py::object& dist_info,
         const py::object& thresholds, int n_mc_samples, const py::object& feature_names,
         const py::object& poi_names) -> py::object {
        const Eigen::MatrixXd grid = matrix_from_python(poi_grid, "poi_grid");
        const auto ranges = ranges_from_python(nuisance_ranges, "nuisance_ranges");
        const pod::MeanModel& mean = mean_model_arg(model, "model");
        const Eigen::MatrixXd x = matrix_from_python(X_train, "X_train");
        const Eigen::VectorXd r = vector_from_python(residuals, "residuals");
        const pod::DistributionInfo dist = dist_info_from_python(dist_info);
        // The options are built once and shared by both threshold paths below.
        const integration::MultiDimPodOptions o{.n_mc_samples = n_mc_samples,
                                                .feature_names = optional_names(feature_names, "feature_names"),
                                                .poi_names = optional_names(poi_names, "poi_names")};
        // The Python type picks the overload. A float or an int, including a bool since bool
        // subclasses int, takes the scalar path and returns one PoD per grid point. Any other
        // object is read as a sequence of thresholds.
        if (PyFloat_Check(thresholds.ptr()) || PyLong_Check(thresholds.ptr())) {
          const double t = thresholds.cast<double>();
          return pod_pair(run_released(
              [&] { return integration::compute_multi_dim_pod(grid, ranges, mean, x, r, bandwidth, dist, t, o); }));
        }
        // For a sequence, each threshold gets its own column in the result, so the arrays come
        // back as grid points × thresholds.
        const auto ts = doubles_from_python(thresholds, "thresholds");
        auto s = run_released(
            [&] { return integration::compute_multi_dim_pod(grid, ranges, mean, x, r, bandwidth, dist, ts, o); });
        // Unlike the scalar path this builds the tuple by hand, because the result type here holds
        // matrices rather than a PodCurve.
        return py::make_tuple(to_numpy(s.pod), to_numpy(s.mean));
      },
      py::arg("poi_grid"), py::arg("nuisance_ranges"), py::arg("model"), py::arg("X_train"), py::arg("residuals"),
      py::arg("bandwidth"), py::arg("dist_info"), py::arg("thresholds"), py::arg("n_mc_samples") = 3000,
      py::arg("feature_names") = py::none(), py::arg("poi_names") = py::none(),
      "(PoD, mean): one PoD per grid point for a number, a grid x thresholds matrix for a sequence.");

  // --- ahat ----------------------------------------------------------------------------
  auto h = m.def_submodule("ahat", "The classical linear a-hat versus a analysis.");
  // An aggregate built from intercept and slope. Both fields can be written from Python, so a
  // model can be edited after fitting.
  py::class_<ahat::LinearModel>(h, "LinearModel", "The line a-hat' = intercept + slope * a'.")
      .def(py::init([](double intercept, double slope) { return ahat::LinearModel{intercept, slope}; }),
           py::arg("intercept"), py::arg("slope"))
      .def_readwrite("intercept", &ahat::LinearModel::intercept, "Intercept of the line (transformed units).")
      .def_readwrite("slope", &ahat::LinearModel::slope, "Slope of the line (transformed units).")
      .def("predict", [](const ahat::LinearModel& model, const py::object& a) {
        // The input is converted once and then overwritten in place, point by point, with the
        // line's prediction. An empty input gives an empty array.
        Eigen::VectorXd v = vector_from_python(a, "a");
        for (Eigen::Index k = 0; k < v.size(); ++k) v(k) = model.predict(v(k));
        return to_numpy(v);
      }, py::arg("a"), "The line's a-hat at each size a (untransformed units).")
      .def("__repr__", [](const ahat::LinearModel& model) {
        // Both numbers go through repr, so they print with full precision.
        return fmt::format("<LinearModel intercept={} slope={}>", repr(model.intercept), repr(model.slope));
      });
  h.def(
      "fit_linear_a_hat_model",
      [](const py::object& X, const py::object& y, bool xlog, bool ylog) {
        // xlog and ylog choose the transforms that the intercept and slope refer to. The same
        // flags must be given again to compute_linear_pod_curve for the line to be read the same
        // way.
        const auto fit = ahat::fit_linear_a_hat_model(vector_from_python(X, "X"), vector_from_python(y, "y"),
                                                      {.xlog = xlog, .ylog = ylog});
        // The model goes to Python through the registered LinearModel class, and tau is a plain
        // float.
        return py::make_tuple(fit.model, fit.tau);
      },
      py::arg("X"), py::arg("y"), py::arg("xlog") = false, py::arg("ylog") = false, "(model, tau).");
  h.def(
      "compute_linear_pod_curve",
      [](const py::object& X_eval, const ahat::LinearModel& model, double tau, double threshold, bool xlog, bool ylog) {
        const auto c = ahat::compute_linear_pod_curve(vector_from_python(X_eval, "X_eval"), model, tau, threshold,
                                                      {.xlog = xlog, .ylog = ylog});
        return py::make_tuple(to_numpy(c.pod), to_numpy(c.mean));
      },
      py::arg("X_eval"), py::arg("model"), py::arg("tau"), py::arg("threshold"), py::arg("xlog") = false,
      py::arg("ylog") = false, "(PoD, mean) over the grid.");
  h.def(
      "bootstrap_linear_pod_ci",
      [](const py::object& X, const py::object& y, const py::object& X_eval, double threshold, bool xlog, bool ylog,
         int n_boot, const py::object& n_jobs, const py::object& seed) {
        const Eigen::VectorXd x = vector_from_python(X, "X");
        const Eigen::VectorXd yy = vector_from_python(y, "y");
        const Eigen::VectorXd e = vector_from_python(X_eval, "X_eval");
        // No CallContext is set up here, so this bootstrap has no progress callback or cancel
        // pointer, unlike bootstrap_pod_ci.
        ahat::LinearBootstrapOptions o{.xlog = xlog, .ylog = ylog, .n_boot = n_boot, .n_jobs = optional_jobs(n_jobs)};
        // Without a seed, o.seed keeps its default.
        if (!seed.is_none()) o.seed = seed.cast<std::uint64_t>();
        auto b = run_released([&] { return ahat::bootstrap_linear_pod_ci(x, yy, e, threshold, o); });
        return py::make_tuple(to_numpy(b.lower), to_numpy(b.upper));
      },
      py::arg("X"), py::arg("y"), py::arg("X_eval"), py::arg("threshold"), py::arg("xlog") = false,
      py::arg("ylog") = false, py::arg("n_boot") = 1000, py::arg("n_jobs") = py::none(), py::kw_only(),
      py::arg("seed") = py::none(), "(lower, upper) 95 % bounds per grid point.");
  h.def(
      "plot_linear_signal_model",
      [](const py::object& X, const py::object& y, const py::object& X_eval, const ahat::LinearModel& model,
         double threshold, double tau, bool xlog, bool ylog, const std::string& poi_name, const py::object& ax) {
        // A None ax gives a null pointer, which tells the plot to make its own figure.
        const ahat::LinearSignalOptions o{.xlog = xlog, .ylog = ylog, .poi_name = poi_name, .ax = axes_from_python(ax)};
        return ahat::plot_linear_signal_model(vector_from_python(X, "X"), vector_from_python(y, "y"),
                                              vector_from_python(X_eval, "X_eval"), model, threshold, tau, o);
      },
      py::arg("X"), py::arg("y"), py::arg("X_eval"), py::arg("model"), py::arg("threshold"), py::arg("tau"),
      py::arg("xlog") = false, py::arg("ylog") = false, py::arg("poi_name") = "Parameter of Interest",
      py::arg("ax") = py::none(), "Draws the data, the fitted line with its +-tau band and the threshold; returns the Axes.");

  // --- plotting -----------------------------------------------------------------------
  auto g = m.def_submodule("plotting", "The result figures of a PoD analysis.");
  // Sets the same class objects on the plotting submodule, so plotting.Figure is m.Figure and
  // isinstance checks agree across modules.
  g.attr("Figure") = m.attr("Figure");
  g.attr("Axes") = m.attr("Axes");
  g.def(
      "plot_signal_model",
      [](const py::object& X, const py::object& y, const py::object& X_eval, const py::object& mean_curve,
         double threshold, const py::object& local_std, const std::string& poi_name, const py::object& ax) {
        // A None local_std leaves the optional empty, and the plot then draws no band.
        const plotting::SignalModelOptions o{.local_std = optional_vector(local_std, "local_std"),
                                             .poi_name = poi_name,
                                             .ax = axes_from_python(ax)};
        return plotting::plot_signal_model(vector_from_python(X, "X"), vector_from_python(y, "y"),
                                           vector_from_python(X_eval, "X_eval"),
                                           vector_from_python(mean_curve, "mean_curve"), threshold, o);
      },
      py::arg("X"), py::arg("y"), py::arg("X_eval"), py::arg("mean_curve"), py::arg("threshold"),
      py::arg("local_std") = py::none(), py::arg("poi_name") = "Parameter of Interest", py::arg("ax") = py::none(), "Draws the data, the mean response and its +-2 local-std band against the PoI, with the threshold; returns the Axes.");
  g.def(
      "plot_pod_curve",
      [](const py::object& X_eval, const py::object& pod_curve, const py::object& ci_lower, const py::object& ci_upper,
         double target_pod, const std::string& poi_name, const py::object& ax) {
        // Each bound is optional on its own; passing only one is forwarded unchanged.
        const plotting::PodCurveOptions o{.ci_lower = optional_vector(ci_lower, "ci_lower"),
                                          .ci_upper = optional_vector(ci_upper, "ci_upper"),
                                          .target_pod = target_pod,
                                          .poi_name = poi_name,
                                          .ax = axes_from_python(ax)};
        return plotting::plot_pod_curve(vector_from_python(X_eval, "X_eval"), vector_from_python(pod_curve, "pod_curve"), o);
      },
      py::arg("X_eval"), py::arg("pod_curve"), py::arg("ci_lower") = py::none(), py::arg("ci_upper") = py::none(),
      py::arg("target_pod") = 0.9, py::arg("poi_name") = "Parameter of Interest", py::arg("ax") = py::none(), "Draws the PoD curve with its confidence band and the a90/95 mark; returns the Axes.");
  g.def(
      "plot_pod_surface",
      [](const py::object& poi_grids, const py::object& pod_curve, const py::object& poi_names,
         const py::object& ci_lower, const py::object& ax) {
        // A None ci_lower leaves the optional empty, and no contour of it is drawn.
        const plotting::PodSurfaceOptions o{.ci_lower = optional_vector(ci_lower, "ci_lower"), .ax = axes_from_python(ax)};
        // poi_grids is read as one vector per grid, and the PoD values are matched to them by the
        // plotting code.
        return plotting::plot_pod_surface(grids_from_python(poi_grids), vector_from_python(pod_curve, "pod_curve"),
                                          names_from_python(poi_names, "poi_names"), o);
      },
      py::arg("poi_grids"), py::arg("pod_curve"), py::arg("poi_names"), py::arg("ci_lower") = py::none(),
      py::arg("ax") = py::none(), "Draws the PoD over two PoIs as filled contours (with the 0.9 contour of ci_lower when given); returns the Axes.");
  g.def(
      "plot_signal_surface",
      [](const py::object& poi_grids, const py::object& mean_curve, const py::object& X_raw, const py::object& y_raw,
         double threshold, const py::object& poi_names, const std::string& outcome_name,
         const py::object& ax) -> std::shared_ptr<Axes> {
        // axes_from_python has already rejected anything that is not an Axes, so only the 2-D or
        // 3-D distinction is left to check.
        figure::Axes* panel = axes_from_python(ax);
        // dynamic_cast returns nullptr for an Axes that is not an Axes3D. For a None ax both
        // pointers are null.
        auto* panel3d = dynamic_cast<figure::Axes3D*>(panel);
        // This throws only when a panel was given and it is not 3-D. For a None ax both pointers
        // are null, so the check passes and a new 3-D figure is drawn.
        if (panel != nullptr && panel3d == nullptr) throw WrongType("ax must be a 3-D drawing area");
        // Passes the 3-D pointer, which is null when ax was None.
        const plotting::SignalSurfaceOptions o{.outcome_name = outcome_name, .ax = panel3d};
        return plotting::plot_signal_surface(grids_from_python(poi_grids), vector_from_python(mean_curve, "mean_curve"),
                                             matrix_from_python(X_raw, "X_raw"), vector_from_python(y_raw, "y_raw"),
                                             threshold, names_from_python(poi_names, "poi_names"), o);
      },
      py::arg("poi_grids"), py::arg("mean_curve"), py::arg("X_raw"), py::arg("y_raw"), py::arg("threshold"),
      py::arg("poi_names"), py::arg("outcome_name") = "Signal Response", py::arg("ax") = py::none(), "Draws the mean response over two PoIs as a 3-D surface with the data; returns the Axes.");
}

}  // namespace tessaron::python
