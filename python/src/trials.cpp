// The module trials for Python: classical PoD from inspection trials
// (censored signal response, hit/miss, false calls, demonstrations) and
// their figures. Fits and PoD models are objects with their fields; whole
// analyses are dicts.
#include <fmt/format.h>

#include "common.hpp"
#include "figure/figure.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/trials/trials.hpp"

namespace tessaron::python {

namespace {

using namespace tessaron::trials;

// Maps None to an empty optional and anything else through pybind's cast to double, which throws
// on a non-numeric object. This lets the left and right censoring limits be omitted from Python
// and reach the options as std::nullopt.
std::optional<double> optional_double(const py::object& obj) {
  if (obj.is_none()) return std::nullopt;
  return obj.cast<double>();
}

// Packs a curve as three parallel numpy arrays under size, pod and pod_lower. curve_from_python
// reads back these same keys, so a curve returned by an analysis can be passed straight to
// plot_hit_miss or plot_trials_pod.
py::dict curve_to_python(const PodCurve& c) {
  py::dict out;
  out["size"] = to_numpy(c.size);
  out["pod"] = to_numpy(c.pod);
  out["pod_lower"] = to_numpy(c.pod_lower);
  return out;
}

// Rejects anything that is not a dict with WrongType before any key is looked up. Each array is
// then converted by vector_from_python under a name that quotes its key. The three lengths are not
// compared here.
PodCurve curve_from_python(const py::handle& obj) {
  if (!py::isinstance<py::dict>(obj)) throw WrongType("curve must be a dict with size, pod and pod_lower");
  auto d = obj.cast<py::dict>();
  return {vector_from_python(d["size"], "curve['size']"), vector_from_python(d["pod"], "curve['pod']"),
          vector_from_python(d["pod_lower"], "curve['pod_lower']")};
}

py::dict points_to_python(const PodPoints& p) {
  py::dict out;
  out["a50"] = p.a50;
  out["a90"] = p.a90;
  out["a90_95"] = p.a90_95;
  return out;
}

// Each value goes through cast<double>, so a non-numeric entry raises from the cast rather than
// from WrongType.
PodPoints points_from_python(const py::handle& obj) {
  if (!py::isinstance<py::dict>(obj)) throw WrongType("points must be a dict with a50, a90 and a90_95");
  auto d = obj.cast<py::dict>();
  return {d["a50"].cast<double>(), d["a90"].cast<double>(), d["a90_95"].cast<double>()};
}

// Builds the plotting options the figure functions take. A None ax is handed to axes_from_python
// like any other object. The hit/miss and PoD figures pass a fixed "Signal" for signal_name
// because they have no signal axis of their own.
TrialsPlotOptions plot_options(const std::string& size_name, const std::string& signal_name, const py::object& ax) {
  return {.size_name = size_name, .signal_name = signal_name, .ax = axes_from_python(ax)};
}

}  // namespace

// Registers the classes before the functions. The analyse_* functions wrap their fit and model
// with py::cast, which only works once those types are registered. Fits and models reach Python as
// read-only objects; whole analyses, curves and points go out as dicts.
void register_trials(py::module_& m) {
  auto t = m.def_submodule("trials", "Classical PoD from inspection trials: censored signal response, hit/miss, "
                                     "false calls and demonstrations.");

  // Covariance is copied into a dense Eigen::MatrixXd before conversion, so Python gets a numpy
  // matrix of the stored estimates. The link is exposed by name through link_name rather than as
  // the enum.
  py::class_<PodModel>(t, "PodModel", "PoD(a) = F((a' - mu) / sigma), a' = ln a with xlog, with the covariance of (mu, sigma).")
      .def_property_readonly("link", [](const PodModel& p) { return std::string(link_name(p.link)); }, "The link: 'logit', 'probit', 'loglog' or 'cloglog' (a signal-response model is 'probit').")
      .def_readonly("xlog", &PodModel::xlog, "True when sizes are analysed on a natural-log scale.")
      .def_readonly("mu", &PodModel::mu, "Location of the PoD curve (analysis scale): the size of 50 % PoD there.")
      .def_readonly("sigma", &PodModel::sigma, "Scale of the PoD curve (analysis scale).")
      .def_property_readonly("covariance", [](const PodModel& p) { return to_numpy(Eigen::MatrixXd(p.covariance)); }, "Covariance matrix of the estimates.")
      .def("pod", [](const PodModel& p, const py::object& a) {
        // Converts the sizes to an Eigen vector, then overwrites each entry in place with its PoD.
        // The result has the input's length, one PoD per size.
        Eigen::VectorXd v = vector_from_python(a, "a");
        for (Eigen::Index i = 0; i < v.size(); ++i) v(i) = p.pod(v(i));
        return to_numpy(v);
      }, py::arg("a"), "The PoD at each size.")
      .def("a_p", &PodModel::a_p, py::arg("p"), "The size detected with probability p.")
      .def("a_p_upper_wald", &PodModel::a_p_upper_wald, py::arg("p"), py::arg("confidence") = 0.95, "The Wald upper confidence bound on the size detected with probability p.")
      .def("pod_lower_wald", &PodModel::pod_lower_wald, py::arg("a"), py::arg("confidence") = 0.95, "The Wald lower confidence bound on the PoD at size a.")
      .def("__repr__", [](const PodModel& p) {
        // a50 and a90 are recomputed through a_p(0.5) and a_p(0.9) on every repr. The " xlog"
        // suffix appears only for log-scale models.
        return fmt::format("<PodModel link={} mu={} sigma={} a50={} a90={}{}>", link_name(p.link),
                           format_number(p.mu, ".4g"), format_number(p.sigma, ".4g"), format_number(p.a_p(0.5), ".4g"),
                           format_number(p.a_p(0.9), ".4g"), p.xlog ? " xlog" : "");
      });

  // xlog and ylog are not stored on the fit itself; they are read back from the options the fit
  // was made with.
  py::class_<SignalResponseFit>(t, "SignalResponseFit", "A maximum-likelihood signal-response fit (transformed units).")
      .def_readonly("beta0", &SignalResponseFit::beta0, "Intercept of the fit (analysis scale).")
      .def_readonly("beta1", &SignalResponseFit::beta1, "Slope of the fit (analysis scale).")
      .def_readonly("tau", &SignalResponseFit::tau, "Maximum-likelihood standard deviation of the scatter about the line.")
      .def_readonly("tau_unbiased", &SignalResponseFit::tau_unbiased, "The scatter's standard deviation with the n - 2 divisor.")
      .def_property_readonly("covariance", [](const SignalResponseFit& f) { return to_numpy(Eigen::MatrixXd(f.covariance)); }, "Covariance matrix of the estimates.")
      .def_readonly("log_likelihood", &SignalResponseFit::log_likelihood, "Log-likelihood at the estimates.")
      .def_readonly("n", &SignalResponseFit::n, "Number of observations.")
      .def_readonly("n_left", &SignalResponseFit::n_left, "Observations censored at the recording floor.")
      .def_readonly("n_right", &SignalResponseFit::n_right, "Observations censored at saturation.")
      .def_readonly("iterations", &SignalResponseFit::iterations, "Iterations the maximisation took.")
      .def_property_readonly("xlog", [](const SignalResponseFit& f) { return f.options.xlog; }, "True when sizes are analysed on a natural-log scale.")
      .def_property_readonly("ylog", [](const SignalResponseFit& f) { return f.options.ylog; }, "True when signals are analysed on a natural-log scale.")
      .def("__repr__", [](const SignalResponseFit& f) {
        // Censored counts print as left+right; for example, 3 floor and 1 saturated observations
        // show as censored=3+1.
        return fmt::format("<SignalResponseFit beta0={} beta1={} tau={} n={} censored={}+{} log_likelihood={}>",
                           format_number(f.beta0, ".4g"), format_number(f.beta1, ".4g"), format_number(f.tau, ".4g"),
                           f.n, f.n_left, f.n_right, format_number(f.log_likelihood, ".6g"));
      });

  // Like SignalResponseFit, xlog and the link come from the stored fit options, and the link is
  // given by name.
  py::class_<HitMissFit>(t, "HitMissFit", "A maximum-likelihood hit/miss fit (analysis scale).")
      .def_readonly("beta0", &HitMissFit::beta0, "Intercept of the fit (analysis scale).")
      .def_readonly("beta1", &HitMissFit::beta1, "Slope of the fit (analysis scale).")
      .def_property_readonly("covariance", [](const HitMissFit& f) { return to_numpy(Eigen::MatrixXd(f.covariance)); }, "Covariance matrix of the estimates.")
      .def_readonly("log_likelihood", &HitMissFit::log_likelihood, "Log-likelihood at the estimates.")
      .def_readonly("n", &HitMissFit::n, "Number of observations.")
      .def_readonly("n_hits", &HitMissFit::n_hits, "Number of hits.")
      .def_readonly("iterations", &HitMissFit::iterations, "Iterations the maximisation took.")
      .def_property_readonly("xlog", [](const HitMissFit& f) { return f.options.xlog; }, "True when sizes are analysed on a natural-log scale.")
      .def_property_readonly("link", [](const HitMissFit& f) { return std::string(link_name(f.options.link)); }, "The link: 'logit', 'probit', 'loglog' or 'cloglog' (a signal-response model is 'probit').")
      .def("__repr__", [](const HitMissFit& f) {
        return fmt::format("<HitMissFit link={} beta0={} beta1={} n={} hits={} log_likelihood={}>",
                           link_name(f.options.link), format_number(f.beta0, ".4g"), format_number(f.beta1, ".4g"),
                           f.n, f.n_hits, format_number(f.log_likelihood, ".6g"));
      });

  // The noise fit is consumed by false_call_rate, false_call_tradeoff and tradeoff_decisions.
  py::class_<NoiseFit>(t, "NoiseFit", "The normal fit of noise signals (transformed units).")
      .def_readonly("mean", &NoiseFit::mean, "Mean of the noise signals (analysis scale).")
      .def_readonly("sd", &NoiseFit::sd, "Standard deviation of the noise signals (analysis scale).")
      .def_readonly("n", &NoiseFit::n, "Number of observations.")
      .def_readonly("ylog", &NoiseFit::ylog, "True when signals are analysed on a natural-log scale.")
      .def("__repr__", [](const NoiseFit& f) {
        return fmt::format("<NoiseFit mean={} sd={} n={}>", format_number(f.mean, ".4g"), format_number(f.sd, ".4g"), f.n);
      });

  t.def(
      "fit_signal_response",
      [](const py::object& size, const py::object& signal, bool xlog, bool ylog, const py::object& left,
         const py::object& right) {
        // The censoring limits are in signal units as given; None for either leaves that side
        // uncensored in the options.
        const SignalResponseOptions o{.xlog = xlog, .ylog = ylog, .left = optional_double(left), .right = optional_double(right)};
        return fit_signal_response(vector_from_python(size, "size"), vector_from_python(signal, "signal"), o);
      },
      py::arg("size"), py::arg("signal"), py::arg("xlog") = false, py::arg("ylog") = false,
      py::arg("left") = py::none(), py::arg("right") = py::none(),
      "The censored (Tobit) fit; left: recording floor, right: saturation (signal units).");
  // Bound directly, so pybind converts the fit argument and returns the PoDModel object.
  t.def("signal_response_pod", &signal_response_pod, py::arg("fit"), py::arg("decision"), "The PoD model of a signal-response fit at a decision threshold.");
  t.def(
      "analyse_signal_response",
      [](const py::object& size, const py::object& signal, double decision, bool xlog, bool ylog,
         const py::object& left, const py::object& right, double confidence, int grid_points) {
        // The analysis options nest the fit options with the confidence level and the number of
        // grid points for the curve.
        const SignalResponseAnalysisOptions o{
            .fit = {.xlog = xlog, .ylog = ylog, .left = optional_double(left), .right = optional_double(right)},
            .confidence = confidence,
            .grid_points = grid_points};
        // Both arrays are converted here, while Python objects are still in hand. The lambda given
        // to run_released then captures only the C++ vectors and options.
        const Eigen::VectorXd a = vector_from_python(size, "size");
        const Eigen::VectorXd s = vector_from_python(signal, "signal");
        auto r = run_released([&] { return analyse_signal_response(a, s, decision, o); });
        py::dict out;
        // fit and model become instances of the registered classes, while points and curve become
        // plain dicts. The result is a mixed dict.
        out["fit"] = py::cast(r.fit);
        out["model"] = py::cast(r.model);
        out["points"] = points_to_python(r.points);
        out["curve"] = curve_to_python(r.curve);
        return out;
      },
      py::arg("size"), py::arg("signal"), py::arg("decision"), py::arg("xlog") = false, py::arg("ylog") = false,
      py::arg("left") = py::none(), py::arg("right") = py::none(), py::arg("confidence") = 0.95,
      py::arg("grid_points") = 100, "{fit, model, points (a50, a90, a90_95), curve (size, pod, pod_lower)}.");
  t.def(
      "fit_noise",
      [](const py::object& noise, bool ylog) { return fit_noise(vector_from_python(noise, "noise"), ylog); },
      py::arg("noise"), py::arg("ylog") = false, "The normal fit of noise signals (signals recorded without a flaw).");
  // Unpacks the rate result into a two-key dict: the point probability of a false call and its
  // upper confidence bound.
  t.def(
      "false_call_rate",
      [](const NoiseFit& noise, double decision, double confidence) {
        const auto r = false_call_rate(noise, decision, confidence);
        py::dict out;
        out["pfp"] = r.pfp;
        out["pfp_upper"] = r.pfp_upper;
        return out;
      },
      py::arg("noise"), py::arg("decision"), py::arg("confidence") = 0.95, "{'pfp', 'pfp_upper'}: the probability that noise exceeds the decision threshold (a false call), with its upper confidence bound.");
  t.def(
      "false_call_tradeoff",
      [](const SignalResponseFit& fit, const NoiseFit& noise, const py::object& decisions, double confidence) {
        // Builds one dict per row in the order false_call_tradeoff returns them. The six keys are
        // exactly those plot_false_call_tradeoff reads back.
        py::list rows;
        for (const auto& r : false_call_tradeoff(fit, noise, vector_from_python(decisions, "decisions"), confidence)) {
          py::dict row;
          row["decision"] = r.decision;
          row["pfp"] = r.pfp;
          row["pfp_upper"] = r.pfp_upper;
          row["a50"] = r.a50;
          row["a90"] = r.a90;
          row["a90_95"] = r.a90_95;
          rows.append(row);
        }
        return rows;
      },
      py::arg("fit"), py::arg("noise"), py::arg("decisions"), py::arg("confidence") = 0.95,
      "One dict per decision threshold: decision, pfp, pfp_upper, a50, a90, a90_95.");
  t.def(
      "tradeoff_decisions",
      [](const SignalResponseFit& fit, const NoiseFit& noise, double decision, int n) {
        // Returns the thresholds as a numpy array; n defaults to 12.
        return to_numpy(tradeoff_decisions(fit, noise, decision, n));
      },
      py::arg("fit"), py::arg("noise"), py::arg("decision"), py::arg("n") = 12, "n decision thresholds around decision, spanning the trade-off between a90/95 and false calls (an array).");
  t.def(
      "fit_hit_miss",
      [](const py::object& size, const py::object& hit, bool xlog, const std::string& link) {
        // The link name is turned into the enum by parse_link before the fit. Any unknown name is
        // handled there, before fitting starts.
        return fit_hit_miss(vector_from_python(size, "size"), vector_from_python(hit, "hit"),
                            {.xlog = xlog, .link = parse_link(link)});
      },
      py::arg("size"), py::arg("hit"), py::arg("xlog") = false, py::arg("link") = "logit",
      "link: logit, probit, cloglog or loglog.");
  t.def("hit_miss_pod", &hit_miss_pod, py::arg("fit"), "The PoD model of a hit/miss fit.");
  t.def(
      "lr_pod_lower",
      [](const HitMissFit& fit, const py::object& sizes, double confidence) {
        // As in the analyses, the sizes are converted before run_released so the bound computation
        // touches only C++ values.
        const Eigen::VectorXd s = vector_from_python(sizes, "sizes");
        return to_numpy(run_released([&] { return lr_pod_lower(fit, s, confidence); }));
      },
      py::arg("fit"), py::arg("sizes"), py::arg("confidence") = 0.95, "Likelihood-ratio lower confidence bounds on the PoD at each size.");
  t.def("lr_a_p_upper", &lr_a_p_upper, py::arg("fit"), py::arg("p"), py::arg("confidence") = 0.95, "The likelihood-ratio upper confidence bound on the size detected with probability p.");
  t.def(
      "analyse_hit_miss",
      [](const py::object& size, const py::object& hit, bool xlog, const std::string& link, const std::string& bound,
         double confidence, int grid_points) {
        // The bound string is parsed up front, alongside the link, so a bad name fails before any
        // data is converted.
        const HitMissAnalysisOptions o{.fit = {.xlog = xlog, .link = parse_link(link)},
                                       .bound = parse_bound(bound),
                                       .confidence = confidence,
                                       .grid_points = grid_points};
        const Eigen::VectorXd a = vector_from_python(size, "size");
        const Eigen::VectorXd h = vector_from_python(hit, "hit");
        // Conversion of size and hit happens above, outside run_released. The result is packed
        // into Python only after it returns.
        auto r = run_released([&] { return analyse_hit_miss(a, h, o); });
        py::dict out;
        out["fit"] = py::cast(r.fit);
        out["model"] = py::cast(r.model);
        // Reports the bound from the result via bound_name, not the caller's string, so the name
        // is the canonical one.
        out["bound"] = std::string(bound_name(r.bound));
        out["a50"] = r.a50;
        out["a90"] = r.a90;
        out["a90_95"] = r.a90_95;
        // Both the Wald and likelihood-ratio a90/95 are returned whichever bound was chosen, so
        // they can be compared. The chosen one is also in a90_95.
        out["a90_95_wald"] = r.a90_95_wald;
        out["a90_95_lr"] = r.a90_95_lr;
        out["curve"] = curve_to_python(r.curve);
        return out;
      },
      py::arg("size"), py::arg("hit"), py::arg("xlog") = false, py::arg("link") = "logit", py::arg("bound") = "lr",
      py::arg("confidence") = 0.95, py::arg("grid_points") = 100,
      "{fit, model, bound, a50, a90, a90_95, a90_95_wald, a90_95_lr, curve (size, pod, pod_lower)}.");
  t.def(
      "size_grid",
      [](double lo, double hi, bool xlog, int n) { return to_numpy(size_grid(lo, hi, xlog, n)); }, py::arg("lo"),
      py::arg("hi"), py::arg("xlog") = false, py::arg("n") = 100, "n sizes from lo to hi, evenly spaced (on a log scale with xlog).");
  t.def(
      "wald_pod_curve",
      [](const PodModel& model, const py::object& sizes, double confidence) {
        // The sizes are converted inline and the curve is returned in the same dict layout as the
        // analyses produce.
        return curve_to_python(wald_pod_curve(model, vector_from_python(sizes, "sizes"), confidence));
      },
      py::arg("model"), py::arg("sizes"), py::arg("confidence") = 0.95, "PoD and its Wald lower bound at each size (a dict of arrays).");
  t.def(
      "wald_pod_points", [](const PodModel& model, double confidence) { return points_to_python(wald_pod_points(model, confidence)); },
      py::arg("model"), py::arg("confidence") = 0.95, "a50, a90 and the Wald a90/95 of a PoD model (a dict).");
  // Bound directly: hits and trials are converted by pybind, with confidence defaulting to 0.95.
  t.def("clopper_pearson_lower", &clopper_pearson_lower, py::arg("hits"), py::arg("trials"), py::arg("confidence") = 0.95, "The Clopper-Pearson lower confidence bound on a detection probability from hits of trials.");
  t.def("zero_miss_trials", &zero_miss_trials, py::arg("target_pod"), py::arg("confidence") = 0.95, "The fewest trials without a miss that demonstrate target_pod at the given confidence.");

  t.def(
      "plot_signal_response",
      [](const py::object& size, const py::object& signal, const SignalResponseFit& fit, double decision,
         const std::string& size_name, const std::string& signal_name, const py::object& ax) {
        // The sizes and signals plotted here are converted separately from those that made the
        // fit. Keeping them consistent is up to the caller.
        return plot_signal_response(vector_from_python(size, "size"), vector_from_python(signal, "signal"), fit, decision,
                                    plot_options(size_name, signal_name, ax));
      },
      py::arg("size"), py::arg("signal"), py::arg("fit"), py::arg("decision"), py::arg("size_name") = "Size",
      py::arg("signal_name") = "Signal", py::arg("ax") = py::none(), "Draws signal against size with the fitted line and the decision threshold; returns the Axes.");
  t.def(
      "plot_hit_miss",
      [](const py::object& size, const py::object& hit, const py::object& curve, bool xlog, const std::string& size_name,
         const py::object& ax) {
        // The curve must be a dict with size, pod and pod_lower, as analyse_hit_miss returns under
        // "curve".
        return plot_hit_miss(vector_from_python(size, "size"), vector_from_python(hit, "hit"), curve_from_python(curve),
                             xlog, plot_options(size_name, "Signal", ax));
      },
      py::arg("size"), py::arg("hit"), py::arg("curve"), py::arg("xlog") = false, py::arg("size_name") = "Size",
      py::arg("ax") = py::none(), "Draws hits and misses against size with the fitted PoD curve; returns the Axes.");
  t.def(
      "plot_trials_pod",
      [](const py::object& curve, const py::object& points, bool xlog, const std::string& bound_label,
         const std::string& size_name, const py::object& ax) {
        // Takes the curve and points dicts produced by the analyses. A signal-response analysis's
        // points dict and a hit/miss result carry the same a50/a90/a90_95 keys.
        return plot_trials_pod(curve_from_python(curve), points_from_python(points), xlog, bound_label,
                               plot_options(size_name, "Signal", ax));
      },
      py::arg("curve"), py::arg("points"), py::arg("xlog") = false, py::arg("bound_label") = "95% lower bound",
      py::arg("size_name") = "Size", py::arg("ax") = py::none(), "Draws a trials PoD curve with its lower bound and the a90 and a90/95 marks; returns the Axes.");
  t.def(
      "plot_false_call_tradeoff",
      [](const py::object& rows, double decision, const std::string& size_name) {
        // Rebuilds TradeoffRow values from the dicts of false_call_tradeoff. Every item must be a
        // dict with all six keys, or the cast throws.
        std::vector<TradeoffRow> table;
        for (py::handle item : rows) {
          auto d = item.cast<py::dict>();
          // Fills TradeoffRow positionally as decision, pfp, pfp_upper, a50, a90, a90_95. This
          // order has to stay in step with the struct's members.
          table.push_back({d["decision"].cast<double>(), d["pfp"].cast<double>(), d["pfp_upper"].cast<double>(),
                           d["a50"].cast<double>(), d["a90"].cast<double>(), d["a90_95"].cast<double>()});
        }
        // No ax argument is accepted here, so the options always carry None.
        return plot_false_call_tradeoff(table, decision, plot_options(size_name, "Signal", py::none()));
      },
      py::arg("rows"), py::arg("decision"), py::arg("size_name") = "Size",
      "The false-call trade-off figure from the rows of false_call_tradeoff.");
}

}  // namespace tessaron::python
