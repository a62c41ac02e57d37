// The session's analysis stages: the Model Fit tab (fit on a worker thread,
// threshold spectrum, locked model, metrics and export table), the PoD
// Explorer's threshold and slice sliders, and the UQ Analysis tab (bootstrap
// on a worker thread with progress and cancel, metrics, the report
// workbook).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/server/excel_report.hpp"
#include "tessaron/report/report.hpp"
#include "app/server/session.hpp"
#include "figure/figure.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::app {

using ui::el;
using ui::icon;
using ui::styled;

namespace {

// Drives a session's analysis steps: the fit and bootstrap handlers copy the study, run pod() on
// that copy through start_job, and stream progress into pending_ through push_from_worker. Each
// worker returns a closure that installs the copy and whichever metrics, export table and plot
// trigger its stages actually produced. A fit records the chosen model type and degree as the lock
// that the bootstrap then reuses, and the version counters it bumps are stamped as widget keys on
// the inputs that depend on them. The slider handlers re-run pod or update_slice directly on the
// session's study without a worker. Render methods return nullptr to hide a section until its
// prerequisite state exists, and the report methods merge the fit and UQ metrics with the export
// table.
std::string join(const std::vector<std::string>& v, const std::string& none = "") {
  if (v.empty()) return none;
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// "~{s} seconds" below 90 s, else "~{m} minutes".
std::string time_text(double seconds) {
  // Values are truncated rather than rounded, and the seconds form never shows less than 1: for
  // example 0.4 gives "~1 seconds", 89.9 gives "~89 seconds", and 125 gives "~2 minutes" because
  // 125 / 60 = 2.08 is truncated.
  if (seconds < 90) return "~" + std::to_string(std::max<long long>(1, static_cast<long long>(seconds))) + " seconds";
  return "~" + std::to_string(static_cast<long long>(seconds / 60.0)) + " minutes";
}

// An empty optional compares unequal to both labels, so no selection falls through to "auto", as
// does "Auto (Best Fit)" or any other label.
std::string map_override(const std::optional<std::string>& choice) {
  if (choice == "Polynomial") return "polynomial";
  if (choice == "Kriging") return "kriging";
  return "auto";
}

// hardware_concurrency may report 0 when the count is unknown, so at least one core is always
// returned.
int processor_cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// The whole name is lowercased first, so "WEIBULL" and "weibull" both become "Weibull". An empty
// name is returned as is.
std::string capitalised(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Builds a tuple-style string in which each value is rounded to 4 places with round_half_even and
// written through repr. A single value keeps a trailing comma, as in "(1.2346,)", and an empty
// list gives "()".
std::string params_tuple(const std::vector<double>& params) {
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += repr(round_half_even(params[i], 4));
  }
  if (params.size() == 1) out += ",";
  return out + ")";
}

// The export table: the PoI grid (one PoI) or one column per PoI, the PoD,
// and the bounds (missing without a bootstrap).
std::shared_ptr<const DataTable> export_table(const PodResults& res) {
  std::vector<std::pair<std::string, std::vector<Cell>>> cols;
  const auto n = static_cast<std::size_t>(res.X_eval.rows());
  auto column = [&](const Eigen::VectorXd& v) {
    std::vector<Cell> c;
    c.reserve(n);
    for (Eigen::Index i = 0; i < v.size(); ++i) c.emplace_back(v(i));
    return c;
  };
  // A single PoI column is always exported under the fixed header "x_defect_size", whatever its
  // name is. With two PoIs, each column keeps its own name.
  if (res.poi_cols.size() == 1) {
    cols.emplace_back("x_defect_size", column(res.X_eval.col(0)));
  } else {
    for (std::size_t j = 0; j < res.poi_cols.size(); ++j)
      cols.emplace_back(res.poi_cols[j], column(res.X_eval.col(static_cast<Eigen::Index>(j))));
  }
  cols.emplace_back("pod_mean", column(res.curves.pod));
  // With no bootstrap, ci_lower and ci_upper are still written as n missing cells, so the table
  // shape does not depend on n_boot.
  auto bound = [&](const std::optional<Eigen::VectorXd>& b) {
    return b ? column(*b) : std::vector<Cell>(n, Cell::missing());
  };
  cols.emplace_back("ci_lower", bound(res.curves.ci_lower));
  cols.emplace_back("ci_upper", bound(res.curves.ci_upper));
  return std::make_shared<const DataTable>(DataTable::from_columns(std::move(cols)));
}

}  // namespace

// ================================================================ worker plumbing ==

void Session::push_from_worker(json update) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (auto& [k, v] : update.items()) {
    if (v.is_array()) {
      for (auto& e : v) pending_[k].push_back(e);
    } else {
      pending_[k] = v;
    }
  }
  push_event(flush());
}

// The slice values that the sliders hold, for inputs that are neither PoI
// nor nuisance; inputs without a slider are left to the study's median.
OrderedMap<std::string, Cell> Session::slider_slice_values(const std::vector<std::string>& pois,
                                                           const std::vector<std::string>& nuisances) const {
  OrderedMap<std::string, Cell> out;
  if (!study_instance_) return out;
  for (const auto& name : study_instance_->inputs) {
    if (std::find(pois.begin(), pois.end(), name) != pois.end()) continue;
    if (std::find(nuisances.begin(), nuisances.end(), name) != nuisances.end()) continue;
    if (auto v = input_number("slice_" + name)) out.insert_or_assign(name, Cell(*v));
  }
  return out;
}

// ================================================================ Model Fit ==

void Session::handle_mutual_exclusivity() {
  if (!study_instance_) return;
  const auto pois = input_strings("pod_pois");
  const auto nuis = input_strings("pod_nuisance");
  std::vector<std::string> nuis_choices, poi_choices;
  for (const auto& name : study_instance_->inputs) {
    if (std::find(pois.begin(), pois.end(), name) == pois.end()) nuis_choices.push_back(name);
    if (std::find(nuis.begin(), nuis.end(), name) == nuis.end()) poi_choices.push_back(name);
  }
  std::vector<std::string> nuis_kept, pois_kept;
  for (const auto& n : nuis)
    if (std::find(nuis_choices.begin(), nuis_choices.end(), n) != nuis_choices.end()) nuis_kept.push_back(n);
  for (const auto& p : pois)
    if (std::find(poi_choices.begin(), poi_choices.end(), p) != poi_choices.end()) pois_kept.push_back(p);
  update_input("pod_nuisance", {{"choices", nuis_choices}, {"value", nuis_kept}});
  update_input("pod_pois", {{"choices", poi_choices}, {"value", pois_kept}});
}

void Session::on_run_fit() {
  // Earlier results are cleared and versions bumped before any check, so even a rejected or failed
  // fit leaves no stale metrics or lock behind. lock_version_ moves only when a lock existed, so
  // the UQ inputs keyed on it are rebuilt.
  fit_metrics_.reset();
  fit_sobol_.reset();
  uq_metrics_.reset();
  if (locked_model_type_) ++lock_version_;
  locked_model_type_.reset();
  ++fit_version_;
  if (!study_instance_) return;
  const auto pois = input_strings("pod_pois");
  const auto nuis = input_strings("pod_nuisance");
  if (pois.empty() || pois.size() > 2) {
    notify("Select 1 or 2 Parameters to visualise.", "error");
    return;
  }
  // A degree is forced only for the Polynomial override, defaulting to 3 when the slider has no
  // value. Auto and Kriging leave degree selection to pod().
  const std::string model = map_override(input_string("pod_model_override"));
  std::optional<int> degree;
  if (model == "polynomial") degree = static_cast<int>(input_number("pod_poly_degree").value_or(3));
  const auto slices = slider_slice_values(pois, nuis);
  // The estimate assumes no bootstrap (0) and a single job, matching the fit run below.
  const double estimate =
      study_instance_->estimate_compute_time(model, 0, static_cast<int>(nuis.size()), 1);
  notify("Fitting Models (Cross-Validation)... Estimated time: " + time_text(estimate), "message", std::nullopt,
         "fit_toast");
  // Queues an indeterminate bar on the fit toast. The worker's progress callback later replaces it
  // with done and total counts.
  pending_["progress"].push_back({{"id", "fit_toast"}, {"indeterminate", true}});
  set_busy("btn_run_fit", true);

  // Each flag records how far the worker got, so the closure can apply partial results from the
  // stages that completed before an exception.
  struct Outcome {
    bool pod_done = false, spectrum_done = false, visualised = false;
    std::optional<std::string> lock_type;
    std::optional<int> lock_degree;
    std::optional<MetricMap> metrics;
    std::optional<OrderedMap<std::string, double>> sobol;
    std::shared_ptr<const DataTable> exported;
    std::optional<std::string> error;
  };
  // The worker mutates this copy, not the live study_instance_. The copy replaces the session's
  // study only once pod() has succeeded.
  auto copy = std::make_shared<SimulationStudy>(*study_instance_);
  Job job{"fit", analysis_epoch_, std::make_shared<std::atomic<bool>>(false), "fit_toast", "btn_run_fit"};
  start_job(
      job,
      [this, pois, nuis, model, degree, slices, copy](SimulationStudy& st) -> std::function<void()> {
        auto out = std::make_shared<Outcome>();
        try {
          // The fit uses the outcome's median as its detection threshold; the Explorer's threshold
          // slider changes it later.
          const double threshold = st.get_data_summary(st.outcome).at("median");
          auto report = [this](std::size_t scored, std::size_t total) {
            push_from_worker(json{{"progress",
                                   {{{"id", "fit_toast"}, {"done", scored}, {"total", total},
                                     {"text", "Candidate models scored: " + std::to_string(scored) + " of " +
                                                  std::to_string(total)}}}}});
          };
          // n_boot is 0, so the fit produces no confidence bounds, and the export table gets
          // missing ci columns.
          PodResults res = st.pod(pois, threshold,
                                  {.nuisance_cols = nuis, .slice_values = slices, .n_boot = 0,
                                   .model_override = model, .force_degree = degree, .fit_progress = report});
          out->pod_done = true;
          push_from_worker(json{{"notifications",
                                 {{{"text", "Generating Instant Threshold Spectrum..."}, {"type", "default"},
                                   {"duration", nullptr}, {"id", "spec_toast"}}}}});
          // The spectrum runs only after pod() succeeds, with the same PoIs, nuisances, slices,
          // model and degree over 100 threshold points. Its toast is shown just before and removed
          // right after.
          st.compute_pod_spectrum(pois, {.nuisance_cols = nuis, .slice_values = slices, .n_threshold_points = 100,
                                         .model_override = model, .force_degree = degree});
          out->spectrum_done = true;
          push_from_worker(json{{"remove_notifications", {"spec_toast"}}});
          // Becomes the lock that on_run_uq reuses. A missing model type is treated as Polynomial,
          // and a degree is recorded only when the model parameters hold an int, so Kriging leaves
          // lock_degree empty.
          out->lock_type = res.mean_model.model_type_.value_or("Polynomial");
          if (out->lock_type == "Polynomial" && res.mean_model.model_params_ &&
              std::holds_alternative<int>(*res.mean_model.model_params_))
            out->lock_degree = std::get<int>(*res.mean_model.model_params_);

          const bool kriging = out->lock_type == "Kriging";
          MetricMap m;
          m.reserve(16);
          m.emplace_back("Parameter(s) of Interest", Cell(join(pois)));
          m.emplace_back("Nuisance Parameter(s)", Cell(join(nuis, "None")));
          m.emplace_back("Sliced Parameter(s)", Cell(join(st.get_unassigned_parameters(pois, nuis), "None")));
          m.emplace_back("Total Samples (N)", Cell(static_cast<std::int64_t>(st.clean_data.n_rows())));
          // A Polynomial lock with no recorded degree is shown as "Degree 0".
          m.emplace_back("Selected Model", Cell(kriging ? std::string("Kriging (Gaussian Process)")
                                                        : "Polynomial (Degree " +
                                                              std::to_string(out->lock_degree.value_or(0)) + ")"));
          const std::string eq = res.equation.empty() ? "Equation Not Available" : res.equation;
          m.emplace_back("Model Equation", Cell(kriging ? std::string("Gaussian Process (Non-parametric)") : eq));
          m.emplace_back("LaTeX Equation", Cell(kriging ? std::string("$$ \\text{Gaussian Process (Non-parametric)} $$")
                                                        : "$$ " + eq + " $$"));
          // The score stays NaN unless cv_scores_ holds an entry for exactly the locked model key.
          // It is then formatted with ".2e".
          double score = std::numeric_limits<double>::quiet_NaN();
          if (res.mean_model.cv_scores_) {
            auto key = kriging ? pod::ModelKey::kriging() : pod::ModelKey::polynomial(out->lock_degree.value_or(0));
            auto it = res.mean_model.cv_scores_->find(key);
            if (it != res.mean_model.cv_scores_->end()) score = it->second;
          }
          m.emplace_back("Model Fit (CV MSE)", Cell(format_number(score, ".2e")));
          m.emplace_back("Smoothing Bandwidth", Cell(format_number(res.bandwidth, ".4f")));
          m.emplace_back("Error Distribution", Cell(capitalised(res.dist_info.name) + " (Params: " +
                                                    params_tuple(res.dist_info.params) + ")"));
          // The whole Sobol map goes into one row, plus one percentage row per input, so 0.4567
          // shows as "45.67%". Without indices the row is missing and no sensitivity rows are
          // added.
          m.emplace_back("Sobol Indices", res.sobol_indices ? Cell(repr(*res.sobol_indices)) : Cell::missing());
          if (res.sobol_indices)
            for (const auto& [name, value] : *res.sobol_indices)
              m.emplace_back("Sensitivity (" + name + ")", Cell(format_number(value * 100.0, ".2f") + "%"));
          out->metrics = std::move(m);
          out->sobol = res.sobol_indices;
          out->exported = export_table(res);
          // visualise runs last. If it throws, the metrics and export table are already set and
          // are still applied, but the plot trigger is not bumped.
          st.visualise(false);
          out->visualised = true;
        } catch (const std::exception& e) {
          out->error = e.what();
        }
        // Only this closure writes the session fields. The worker body touches just its study and
        // push_from_worker.
        return [this, out, copy] {
          // The work ran on a copy; it becomes the session's study, with
          // whatever the analysis stored before any failure.
          if (out->pod_done) {
            // The same study, carried on: outputs keyed on the study's identity stay.
            study_instance_ = copy;
          }
          // ++lock_version_ rekeys the UQ inputs so they reset for the newly locked model.
          if (out->lock_type) {
            locked_model_type_ = out->lock_type;
            locked_model_degree_ = out->lock_degree;
            ++lock_version_;
          }
          if (out->metrics) {
            fit_metrics_ = out->metrics;
            fit_sobol_ = out->sobol;
            ++fit_version_;
          }
          if (out->exported) pod_export_data_ = out->exported;
          if (out->visualised) ++global_plot_trigger_;
          if (out->spectrum_done || !out->pod_done) remove_notification("spec_toast");
          if (out->error) {
            notify("Fit Failed: " + *out->error, "error");
          } else {
            notify("Model Fit Complete. Proceed to Uncertainty Quantification.", "success");
          }
          remove_notification("fit_toast");
          set_busy("btn_run_fit", false);
          // fit_metrics_ was reset at the start, so this runs only when this fit produced metrics.
          // It reapplies the current slice sliders to the freshly installed study.
          if (fit_metrics_) realtime_slice_update();
        };
      },
      copy);
}

// The checks run in order (data uploaded, diagnostics run, validation passed), and only the first
// unmet one is shown. nullptr means no warning.
json Session::render_fit_warnings() {
  if (!uploaded_data_) return warning_card("Please upload data in the 'Simulation Diagnostics' tab.");
  if (!diagnostic_table_)
    return ui::row({-1, 10, -1},
                   {el("p", "text-center p-4 text-muted bg-light rounded border",
                       {"Please run diagnostics in the 'Simulation Diagnostics' tab before configuring your model."})},
                   "mt-3");
  if (!validation_passed_)
    return ui::row(
        {-1, 10, -1},
        {el("div", "alert alert-warning shadow-sm",
            {el("h5", "", {icon("triangle-exclamation"), " Caution: Validation Issues"}),
             el("p", "mb-0", {"The diagnostic tests found potential issues. Results may be unreliable."})})},
        "mt-3");
  return nullptr;
}

// Kriging is offered only when the study has at most 1000 rows. All four inputs share a key built
// from the report version, study version and selected inputs, so they rebuild with defaults when
// any of these change.
json Session::render_fit_main() {
  if (!diagnostic_table_) return nullptr;
  std::vector<std::string> choices;
  if (study_instance_) choices = study_instance_->inputs;
  std::vector<std::string> overrides = {"Auto (Best Fit)", "Polynomial"};
  if (study_instance_ && study_instance_->data.n_rows() <= 1000) overrides.push_back("Kriging");
  const json key = {report_version_, study_version_, repr(selected_inputs())};
  json pois = ui::multiselect("pod_pois", "Parameters to plot (Select 1 or 2)", choices, {});
  json nuis = ui::multiselect("pod_nuisance", "Parameters to integrate over (Max 2)", choices, {});
  json model = ui::select("pod_model_override", "Model Override", overrides, std::string("Auto (Best Fit)"));
  json degree = ui::slider("pod_poly_degree", "Polynomial Degree", 1, 10, 3, 1);
  for (json* w : {&pois, &nuis, &model, &degree}) (*w)["key"] = key;
  json degree_box = el("div", "", {degree});
  // The degree slider is shown on the client only while the override equals "Polynomial".
  degree_box["showIf"] = {{"input", "pod_model_override"}, {"equals", "Polynomial"}};
  return ui::row({-1, 10, -1},
                 {ui::card("Model Configuration",
                           {ui::el_id("div", "model_context_note"),
                            ui::row({6, 6}, {el("div", "", {pois, nuis}), el("div", "", {model, degree_box})}),
                            ui::button("btn_run_fit", "Step 1: Fit Physics Model", "bolt", "btn-primary w-100", true)})},
                 "mt-3");
}

// Lists every initialised input, since the surrogate is trained on all of them whatever is
// selected below.
json Session::render_context_note() {
  if (!diagnostic_table_ || !study_instance_) return nullptr;
  const auto& ins = study_instance_->inputs;
  return el("div", "bg-light border rounded p-2 mb-4",
            {el("p", "small text-muted mb-0",
                {icon("circle-info", "text-primary me-2"), el("b", "", {"Global Model Fit: "}),
                 "The underlying surrogate model is always trained on all " + std::to_string(ins.size()) +
                     " initialized parameters (" + join(ins) +
                     "). Use the controls below to dictate how this multi-dimensional surface is sliced and "
                     "projected for visualisation."})});
}

json Session::render_fit_results() {
  if (!fit_metrics_) return nullptr;
  // Two PoIs from the last pod() result switch the signal card to a surface heading.
  const bool two = study_instance_ && study_instance_->pod_results && study_instance_->pod_results->poi_cols.size() > 1;
  const std::string signal_header = two ? selected_outcome() + " Surface" : "Model Fit";
  return ui::row({-1, 10, -1},
                 {el("div", "",
                     {ui::row({6, 6},
                              {ui::card("Model Selection", {study_plot_node("plot_model_selection", kPlotModelSelection, 400)},
                                        "", true),
                               ui::card(signal_header, {study_plot_node("plot_signal", kPlotSignalModel, 400)}, "", true)}),
                      ui::card("Fit Statistics",
                               {ui::el_id("div", "sobol_indices_ui"), ui::el_id("div", "mathjax_equation_ui"),
                                ui::el_id("div", "fit_stats_table")})})},
                 "mt-3");
}

// Shown only after a fit that produced Sobol indices. Values are percentages with one decimal, so
// 0.1234 shows as "12.3%".
json Session::render_sobol() {
  if (!fit_metrics_ || !fit_sobol_) return nullptr;
  std::vector<json> lines = {
      el("h6", "text-primary mb-1 fw-bold", {icon("chart-pie"), " Parameter Sensitivity (Total Effect)"}),
      el("p", "small text-muted mb-2 fst-italic", {"Percentage of output variance driven by each parameter."})};
  for (const auto& [name, value] : *fit_sobol_)
    lines.push_back(el("div", "d-flex justify-content-between align-items-center border-bottom py-2 text-muted small",
                       {el("b", "", {name + ": "}),
                        el("span", "badge bg-primary rounded-pill fs-6", {format_number(value * 100.0, ".1f") + "%"})}));
  return el("div", "mb-3 p-3 bg-light rounded border shadow-sm", std::move(lines));
}

// The equation is found by its metric name. If no "LaTeX Equation" row exists, nothing is
// rendered.
json Session::render_equation() {
  if (!fit_metrics_) return nullptr;
  for (const auto& [k, v] : *fit_metrics_)
    if (k == "LaTeX Equation")
      return styled(el("div", "text-center mb-3 px-2 py-2 bg-light rounded border",
                       {ui::math(v.to_text(), "", "font-size: 1.15em; padding: 10px 0;")}),
                    "overflow-x: auto;");
  return nullptr;
}

// The two equation rows and the raw Sobol map are left out, because render_equation and
// render_sobol show them.
json Session::render_fit_stats() {
  if (!fit_metrics_) return nullptr;
  std::vector<std::pair<std::string, Cell>> rows;
  for (const auto& [k, v] : *fit_metrics_)
    if (k != "LaTeX Equation" && k != "Model Equation" && k != "Sobol Indices") rows.emplace_back(k, v);
  return ui::grid_of("fit_stats_grid", DataTable::from_pairs(rows));
}

// ================================================================ PoD Explorer ==

void Session::realtime_slice_update() {
  // PoIs and nuisances come from the last pod() result rather than the current inputs, so the
  // slice matches the fitted projection.
  if (!study_instance_ || !fit_metrics_) return;
  std::vector<std::string> pois, nuis;
  if (study_instance_->pod_results) {
    pois = study_instance_->pod_results->poi_cols;
    nuis = study_instance_->pod_results->nuisance_cols;
  }
  const auto sliced = study_instance_->get_unassigned_parameters(pois, nuis);
  // Returns early when nothing is sliced, and in that case the UQ metrics are kept.
  if (sliced.empty()) return;
  OrderedMap<std::string, Cell> values;
  for (const auto& name : sliced) {
    // An input whose slider has no value yet is held at the data median.
    if (auto v = input_number("slice_" + name)) values.insert_or_assign(name, Cell(*v));
    else values.insert_or_assign(name, Cell(study_instance_->get_data_summary(name).at("median")));
  }
  try {
    study_instance_->update_slice(values);
    study_instance_->visualise(false);
    ++global_plot_trigger_;
  } catch (const std::exception& e) {
    notify(std::string("Slice update failed: ") + e.what(), "error");
  }
  // Cleared even when the update failed, since bootstrap metrics computed for another slice no
  // longer apply.
  uq_metrics_.reset();
}

void Session::realtime_threshold_update() {
  // Needs a fit and an existing pod() result, because the model type, degree and slices are all
  // read from that result.
  if (!study_instance_ || !fit_metrics_ || !study_instance_->pod_results) return;
  auto threshold = input_number("pod_threshold_slider");
  if (!threshold) return;
  const PodResults& last = *study_instance_->pod_results;
  // Any model type other than "Polynomial" is re-run as kriging. Forcing the fitted type and
  // degree avoids a fresh model selection on every slider move.
  const bool poly = last.mean_model.model_type_ == "Polynomial";
  std::optional<int> degree;
  if (poly && last.mean_model.model_params_ && std::holds_alternative<int>(*last.mean_model.model_params_))
    degree = std::get<int>(*last.mean_model.model_params_);
  OrderedMap<std::string, Cell> slices;
  for (const auto& [k, v] : last.slice_values) slices.insert_or_assign(k, Cell(v));
  try {
    // n_boot is 0, so a threshold change drops any confidence bounds that a previous bootstrap
    // produced.
    study_instance_->pod(input_strings("pod_pois"), *threshold,
                         {.nuisance_cols = input_strings("pod_nuisance"), .slice_values = slices, .n_boot = 0,
                          .model_override = poly ? "polynomial" : "kriging", .force_degree = degree});
    study_instance_->visualise(false);
    ++global_plot_trigger_;
  } catch (const std::exception& e) {
    notify(std::string("Threshold update failed: ") + e.what(), "error");
  }
}

json Session::render_explorer_warnings() {
  if (!fit_metrics_) return warning_card("Please fit a model in the 'Model Fit' tab first.");
  return nullptr;
}

json Session::render_explorer_main() {
  if (!fit_metrics_) return nullptr;
  // Defaults used when no study or outcome is set.
  double lo = 0, hi = 100, value = 50, step = 0.1;
  std::string outcome;
  if (study_instance_) {
    outcome = study_instance_->outcome;
    if (!outcome.empty()) {
      auto s = study_instance_->get_data_summary(outcome);
      const double mn = s.at("min"), mx = s.at("max"), md = s.at("median");
      // The step is one hundredth of the outcome's range: min 0 and max 5 give a step of 0.05. A
      // constant outcome falls back to 0.001.
      step = mx != mn ? (mx - mn) / 100.0 : 0.001;
      lo = round_half_even(mn, 4);
      hi = round_half_even(mx, 4);
      value = round_half_even(md, 4);
      step = round_half_even(step, 4);
      // A very narrow range rounds the step to 0; the slider needs a positive one.
      if (!(step > 0)) step = 0.0001;
    }
  }
  json slider = ui::slider("pod_threshold_slider", "Detection Threshold (" + outcome + ")", lo, hi, value, step);
  // Keyed on fit_version_ and study_version_, so the slider resets to the median after each fit or
  // study change.
  slider["key"] = {fit_version_, study_version_};
  return ui::row({-1, 10, -1},
                 {el("div", "",
                     {ui::card("Real-Time Reliability Configuration",
                               {el("p", "small text-muted mb-3",
                                   {"Adjust the detection threshold to see the impact on reliability across the "
                                    "parameter space."}),
                                slider}),
                      ui::el_id("div", "dynamic_slice_sliders")})},
                 "mt-3");
}

// Uses the current PoI and nuisance inputs, and the key includes both lists, so the slider set
// rebuilds when the selection changes.
json Session::render_slice_sliders() {
  if (!study_instance_ || !fit_metrics_) return nullptr;
  const auto pois = input_strings("pod_pois");
  const auto nuis = input_strings("pod_nuisance");
  const auto sliced = study_instance_->get_unassigned_parameters(pois, nuis);
  if (sliced.empty()) return nullptr;
  const json key = {fit_version_, study_version_, repr(pois), repr(nuis)};
  std::vector<json> sliders;
  for (const auto& name : sliced) {
    auto s = study_instance_->get_data_summary(name);
    // An input whose min, max or median is NaN gets no slider, and realtime_slice_update then
    // holds it at the median.
    if (std::isnan(s.at("min")) || std::isnan(s.at("max")) || std::isnan(s.at("median"))) continue;
    const double mn = round_half_even(s.at("min"), 3), mx = round_half_even(s.at("max"), 3),
                 md = round_half_even(s.at("median"), 3);
    // Bounds and step are rounded to 3 decimals. For min 2 and max 2.04 the step 0.0004 rounds to
    // 0 and is replaced by 0.001.
    double step = round_half_even((mx - mn) / 100.0, 3);
    if (step == 0) step = 0.001;
    json slider = ui::slider("slice_" + name, name, mn, mx, md, step);
    slider["key"] = key;
    sliders.push_back(el("div", "col-sm-6", {slider}));
  }
  return ui::card_nodes({icon("sliders", "text-primary me-2"), el("span", "", {"Real-Time Slice Explorer"})},
                        {el("p", "small text-muted mb-3",
                            {"Adjust these constant parameters to instantly update the surface plot below. There is "
                             "no need to re-fit the model."}),
                         el("div", "row", std::move(sliders))},
                        "mt-3 shadow-sm");
}

json Session::render_explorer_results() {
  if (!fit_metrics_) return nullptr;
  const bool two = study_instance_ && study_instance_->pod_results && study_instance_->pod_results->poi_cols.size() > 1;
  return ui::row({-1, 5, 5, -1},
                 {ui::card(two ? selected_outcome() + " Surface" : "Model Fit",
                           {study_plot_node("plot_signal_explorer", kPlotSignalModel, 450)}, "mt-3", true),
                  ui::card(two ? "PoD Surface Heatmap" : "PoD Reliability Curve",
                           {study_plot_node("plot_explorer", kPlotPodCurve, 450)}, "mt-3", true)});
}

// ================================================================ UQ Analysis ==

void Session::on_run_uq() {
  // Saves the current results before clearing them, so an invalid input or a cancel can restore
  // them.
  uq_backup_ = uq_metrics_;
  export_backup_ = pod_export_data_;
  uq_metrics_.reset();
  if (!study_instance_) return;
  const auto pois = input_strings("pod_pois");
  const auto nuis = input_strings("pod_nuisance");
  const bool parallel = input("pod_parallel").is_boolean() ? input("pod_parallel").get<bool>() : true;
  // One core is left free: 8 reported cores give 7. The count only feeds the message, since pod()
  // receives n_jobs = -1 when parallel.
  const int cores = parallel ? std::max(1, processor_cores() - 1) : 1;
  const auto slices = slider_slice_values(pois, nuis);
  // Any lock other than Polynomial, including no lock at all, runs as kriging.
  const bool poly = locked_model_type_ == "Polynomial";
  const std::string model = poly ? "polynomial" : "kriging";
  std::optional<double> n_boot_in = input_number("pod_n_boot");
  // Rejects a missing value, a fraction such as 250.5, or a magnitude above 1e9, so the cast to
  // int below cannot overflow.
  if (!n_boot_in || *n_boot_in != std::floor(*n_boot_in) || std::fabs(*n_boot_in) > 1e9) {
    notify("Bootstrap Iterations must be a whole number (for example 1000); nothing was run.", "error");
    uq_metrics_ = uq_backup_;
    return;
  }
  const int n_boot = static_cast<int>(*n_boot_in);
  const std::optional<int> n_jobs = parallel ? -1 : 1;
  // The threshold comes from the Explorer slider, else the last pod() threshold, else the outcome
  // median. The median is looked up only when there is no previous result.
  double threshold = input_number("pod_threshold_slider")
                         .value_or(study_instance_->pod_results ? study_instance_->pod_results->threshold
                                                                : study_instance_->get_data_summary(
                                                                      study_instance_->outcome).at("median"));
  const double estimate =
      study_instance_->estimate_compute_time(model, n_boot, static_cast<int>(nuis.size()), n_jobs);
  notify("Running Bootstrap on " + std::to_string(cores) + " core(s). Estimated time: " + time_text(estimate) + "...",
         "message", std::nullopt, "uq_toast", n_boot > 0);
  // The bar starts at 0 of n_boot. A negative n_boot is clamped to a total of 0.
  pending_["progress"].push_back({{"id", "uq_toast"}, {"done", 0}, {"total", std::max(n_boot, 0)}});
  set_busy("btn_run_uq", true);

  struct Outcome {
    std::optional<MetricMap> metrics;
    std::shared_ptr<const DataTable> exported;
    bool visualised = false, pod_done = false, cancelled = false;
    std::optional<std::string> error;
  };
  auto copy = std::make_shared<SimulationStudy>(*study_instance_);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Job job{"uq", analysis_epoch_, cancel, "uq_toast", "btn_run_uq"};
  // Reuses the degree locked by the fit. Kriging forces none.
  const std::optional<int> degree = poly ? locked_model_degree_ : std::nullopt;
  start_job(
      job,
      [=, this](SimulationStudy& st) -> std::function<void()> {
        auto out = std::make_shared<Outcome>();
        auto last_percent = std::make_shared<std::atomic<int>>(-1);
        try {
          PodResults res =
              st.pod(pois, threshold,
                     {.nuisance_cols = nuis, .slice_values = slices, .n_boot = n_boot, .model_override = model,
                      .force_degree = degree, .n_jobs = n_jobs,
                      .progress =
                          [this, last_percent](std::size_t done, std::size_t total) {
                            // Throttles updates to whole-percent changes: with a total of 1000, at
                            // most 101 distinct percentages are pushed. A total of 0 counts as
                            // 100.
                            const int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
                            // exchange returns the previous percentage, so a repeat is skipped
                            // without a separate read.
                            if (last_percent->exchange(pct) == pct) return;
                            push_from_worker(json{{"progress", {{{"id", "uq_toast"}, {"done", done}, {"total", total}}}}});
                          },
                      .cancel = cancel.get()});
          out->pod_done = true;
          MetricMap m;
          m.reserve(16);
          m.emplace_back("Detection Threshold", Cell(res.threshold));
          m.emplace_back("Bootstrap Iterations", Cell(static_cast<std::int64_t>(res.n_boot)));
          // A surface has no single a90/95. A NaN value means the 90/95 level was not reached, and
          // any other value is shown with 3 decimals.
          std::string a9095 = res.poi_cols.size() > 1 ? std::string("N/A (Surface)")
                              : std::isnan(res.a90_95) ? std::string("Not Reached")
                                                       : format_number(res.a90_95, ".3f");
          m.emplace_back("a90/95 Reliability Index", Cell(a9095));
          out->metrics = std::move(m);
          out->exported = export_table(res);
          st.visualise(false);
          out->visualised = true;
        } catch (const std::exception& e) {
          // Any exception thrown after the cancel flag was set is treated as a cancellation, not
          // an error.
          if (cancel->load()) out->cancelled = true;
          else out->error = e.what();
        }
        return [this, out, copy] {
          // On cancel the worker's copy is discarded and both backups are restored.
          if (out->cancelled) {
            // Cancelled: the study and every earlier result stay as they were.
            uq_metrics_ = uq_backup_;
            pod_export_data_ = export_backup_;
            notify("Bootstrap cancelled. The earlier results are unchanged.", "message");
          } else {
            if (out->pod_done) {
              // The same study, carried on: outputs keyed on the study's identity stay.
              study_instance_ = copy;
            }
            // On error, the previous metrics stay cleared unless this run produced new ones.
            if (out->metrics) uq_metrics_ = out->metrics;
            if (out->exported) pod_export_data_ = out->exported;
            if (out->visualised) ++global_plot_trigger_;
            if (out->error) notify("UQ Failed: " + *out->error, "error");
            else notify("Uncertainty Quantification Complete!", "success");
          }
          remove_notification("uq_toast");
          set_busy("btn_run_uq", false);
        };
      },
      copy);
}

// Shows the locked shape. A Polynomial lock without a degree is shown as Degree 0.
json Session::render_uq_warnings() {
  if (!locked_model_type_) return warning_card("Please fit a model in the 'Model Fit' tab first.");
  const std::string model_str = *locked_model_type_ == "Polynomial"
                                    ? "Polynomial (Degree " + std::to_string(locked_model_degree_.value_or(0)) + ")"
                                    : std::string("Kriging");
  return ui::row(
      {-1, 10, -1},
      {el("div", "alert alert-info shadow-sm",
          {el("h5", "", {icon("lock"), " Structural Shape Locked: " + model_str}),
           el("p", "small mb-0",
              {"Note: The confidence bounds generated here reflect parameter uncertainty assuming the mathematical "
               "shape chosen in Tab 4 is correct. If you add more data later, the 'Auto' selector may choose a "
               "different shape, causing new curves to fall outside these bounds."})})},
      "mt-3");
}

json Session::render_uq_main() {
  if (!locked_model_type_) return nullptr;
  json n_boot = ui::numeric("pod_n_boot", "Bootstrap Iterations", 1000, 10, 100);
  json parallel = ui::checkbox("pod_parallel", "Enable Parallel Compute (Faster)", true);
  // Keyed on lock_version_, so both inputs reset whenever a fit sets or clears the lock.
  n_boot["key"] = lock_version_;
  parallel["key"] = lock_version_;
  return ui::row({-1, 10, -1},
                 {ui::card("Bootstrap Configuration",
                           {ui::row({6, 6}, {n_boot, el("div", "pt-4", {parallel})}),
                            ui::button("btn_run_uq", "Run Uncertainty Quantification", "layer-group",
                                       "btn-danger w-100", true)})},
                 "mt-3");
}

json Session::render_uq_results() {
  if (!uq_metrics_) return nullptr;
  // Two PoIs from the last pod() result switch both cards to their surface variants.
  const bool two = study_instance_ && study_instance_->pod_results && study_instance_->pod_results->poi_cols.size() > 1;
  return ui::row(
      {-1, 10, -1},
      {el("div", "",
          {ui::row({6, 6},
                   {ui::card(two ? selected_outcome() + " Surface" : "Model Fit",
                             {study_plot_node("plot_signal_uq", kPlotSignalModel, 400)}, "mt-3", true),
                    ui::card(two ? "PoD Surface Heatmap" : "PoD Curve (95% CI)",
                             {study_plot_node("plot_curve", kPlotPodCurve, 400)}, "mt-3", true)}),
           ui::row({8, 4},
                   {ui::card("Reliability Metrics", {ui::el_id("div", "uq_stats_table")}),
                    ui::card("Export Results",
                             {el("p", "small text-muted mb-3",
                                 {"Download a comprehensive Excel workbook containing all configuration metrics and "
                                  "full curve data across separate tabs."}),
                              ui::download("download_excel_report", url("download/download_excel_report"),
                                           "Download Excel Report", "file-excel", "btn-success w-100"),
                              ui::download("download_pdf_report", url("download/download_pdf_report"),
                                           "Download Report (PDF)", "file-pdf", "btn-outline-danger w-100 mt-2")},
                             "text-center")})})},
      "mt-3");
}

json Session::render_uq_stats() {
  // An empty metric map is hidden as well as a missing one.
  if (!uq_metrics_ || uq_metrics_->empty()) return nullptr;
  return ui::grid_of("uq_stats_grid", DataTable::from_pairs(*uq_metrics_));
}

// Fit metrics come first, without the LaTeX row, followed by the UQ metrics. Without an export
// table, a null pointer is passed to write_pod_report.
std::optional<DownloadFile> Session::excel_report() const {
  std::vector<std::pair<std::string, Cell>> combined;
  if (fit_metrics_)
    for (const auto& [k, v] : *fit_metrics_)
      if (k != "LaTeX Equation") combined.emplace_back(k, v);
  if (uq_metrics_)
    for (const auto& kv : *uq_metrics_) combined.push_back(kv);
  auto bytes = write_pod_report(combined, pod_export_data_ ? pod_export_data_.get() : nullptr);
  return DownloadFile{"tessaron_pod_report.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                      std::string(bytes.begin(), bytes.end())};
}

// The study is copied under mu_ and the PDF is rendered after the lock is released, so rendering
// does not block other session calls. Without UQ metrics or a study, nothing is returned.
std::optional<DownloadFile> Session::pdf_report() {
  std::optional<SimulationStudy> study;
  report::ReportOptions options;
  std::string name = report::kDefaultFileName;
  {
    std::lock_guard lock(mu_);
    touch();
    if (!uq_metrics_ || !study_instance_) return std::nullopt;
    study = *study_instance_;
    options.study_name = project_name_;
    if (project_path_) {
      options.project_file = project_path_->filename().string();
      // With a project file "wing.proj", the download is named "wing_report.pdf". Otherwise
      // report::kDefaultFileName is used.
      name = project_path_->stem().string() + "_report.pdf";
    }
  }
  auto bytes = report::report_pdf(*study, options);
  return DownloadFile{name, "application/pdf", std::string(bytes.begin(), bytes.end())};
}

}  // namespace tessaron::app
