// `tessaron signal-response`, `tessaron hit-miss` and `tessaron demonstrate`:
// classical PoD from inspection trials on specimens with known flaws.
//
//   tessaron signal-response DATA.csv --size A --signal AHAT --decision T
//       [--xlog] [--ylog] [--left L] [--right R] [--noise NOISE.csv --noise-col C]
//       [--json out.json] [--save-plots PREFIX]
//   tessaron hit-miss DATA.csv --size A --hit H [--xlog]
//       [--link logit|probit|cloglog|loglog] [--bound lr|wald]
//       [--json out.json] [--save-plots PREFIX]
//   tessaron demonstrate --hits K --trials N [--confidence 0.95] [--target 0.9]
//
// Rows missing the size or the outcome are left out and counted in the
// summary. Exit status 0 on success, 2 for unusable data or arguments.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/trials/trials.hpp"

namespace tessaron::cli {
namespace {

using Eigen::VectorXd;

// NaN and infinities become JSON null, because JSON has no number for them. Finite values pass
// through unchanged.
nlohmann::json number_json(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Applies the same finite-or-null rule to each element, keeping the order.
nlohmann::json vector_json(const VectorXd& v) {
  nlohmann::json out = nlohmann::json::array();
  for (double x : v) out.push_back(number_json(x));
  return out;
}

template <class M>
nlohmann::json matrix_json(const M& m) {
  nlohmann::json rows = nlohmann::json::array();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    nlohmann::json row = nlohmann::json::array();
    for (Eigen::Index j = 0; j < m.cols(); ++j) row.push_back(number_json(m(i, j)));
    rows.push_back(row);
  }
  return rows;
}

// The curve's size, pod and lower-bound vectors go in as three parallel arrays.
nlohmann::json curve_json(const trials::PodCurve& c) {
  return {{"size", vector_json(c.size)}, {"pod", vector_json(c.pod)}, {"pod_lower", vector_json(c.pod_lower)}};
}

// Finite values print with four significant digits; a non-finite one prints as "not reached".
std::string number(double v) { return std::isfinite(v) ? format_number(v, ".4g") : std::string("not reached"); }

// Two numeric columns of a CSV file, without the rows missing either.
struct Columns {
  // x and y hold the same number of kept rows. skipped counts the rows dropped for a NaN in either
  // column.
  VectorXd x, y;
  int skipped = 0;
};

// Throws InvalidArgument naming the column and the file when the column is absent. Otherwise it
// returns the column's numbers, whose NaN entries callers treat as missing.
std::vector<double> column_of(const DataTable& t, const std::string& name, const std::string& path) {
  if (!t.has_column(name)) throw InvalidArgument(fmt::format("Column '{}' not found in {}.", name, path));
  return t.numbers(name);
}

// Reads the CSV once and keeps a row only when both values are non-NaN. Example: 10 rows, two
// without a size, give 8 pairs with skipped = 2. If no row keeps both values, ValidationError is
// thrown, so the analyses never get empty vectors.
Columns read_columns(const std::string& path, const std::string& x_col, const std::string& y_col) {
  const DataTable t = read_csv(path);
  const auto x = column_of(t, x_col, path);
  const auto y = column_of(t, y_col, path);
  std::vector<double> kx, ky;
  Columns c;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) {
      ++c.skipped;
      continue;
    }
    kx.push_back(x[i]);
    ky.push_back(y[i]);
  }
  if (kx.empty()) throw ValidationError(fmt::format("{} has no rows with both '{}' and '{}'.", path, x_col, y_col));
  // The Map only views the vectors' storage. Assigning it to a VectorXd copies the values, so `c`
  // stays valid after kx and ky are destroyed.
  c.x = Eigen::Map<const VectorXd>(kx.data(), static_cast<Eigen::Index>(kx.size()));
  c.y = Eigen::Map<const VectorXd>(ky.data(), static_cast<Eigen::Index>(ky.size()));
  return c;
}

// Writes the JSON with one-space indentation and a final newline.
void write_json(const std::string& path, const nlohmann::json& j) { write_text_file(path, j.dump(1) + '\n'); }

// Label of a possibly log-scaled variable: "Signal" becomes "ln(Signal)" when log is set.
std::string scaled(const std::string& name, bool log) { return log ? fmt::format("ln({})", name) : name; }

// ---- signal response ---------------------------------------------------------

struct SignalArgs {
  std::string data_path, size_col, signal_col;
  double decision = 0.0;
  bool xlog = false, ylog = false;
  // The two bounds stay empty unless given on the command line, and are passed to the fit as they
  // stand.
  std::optional<double> left, right;
  std::string noise_path, noise_col;
  std::string json_path, plots_prefix;
};

// Reads the size/signal pairs, fits the censored signal response and, with --noise, fits the noise
// and its false-call figures. It prints the summary, then writes the JSON and the plots if asked.
// Each later step reuses the fit and the curve from here.
int run_signal_response(const SignalArgs& args) {
  const Columns data = read_columns(args.data_path, args.size_col, args.signal_col);
  const trials::SignalResponseAnalysis r = trials::analyse_signal_response(
      data.x, data.y, args.decision,
      {.fit = {.xlog = args.xlog, .ylog = args.ylog, .left = args.left, .right = args.right}});
  const auto& f = r.fit;

  std::optional<trials::NoiseFit> noise;
  std::optional<trials::FalseCallRate> rate;
  std::vector<trials::TradeoffRow> tradeoff;
  if (!args.noise_path.empty()) {
    // With no --noise-col, the noise file is read from a column with the same name as the signal
    // column.
    const std::string col = args.noise_col.empty() ? args.signal_col : args.noise_col;
    const DataTable t = read_csv(args.noise_path);
    std::vector<double> values;
    // NaN noise values are dropped here and, unlike skipped trial rows, are not counted anywhere.
    for (double v : column_of(t, col, args.noise_path)) {
      if (!std::isnan(v)) values.push_back(v);
    }
    // The noise fit gets args.ylog, the same flag the signal fit received.
    noise = trials::fit_noise(Eigen::Map<const VectorXd>(values.data(), static_cast<Eigen::Index>(values.size())),
                              args.ylog);
    rate = trials::false_call_rate(*noise, args.decision);
    // tradeoff_decisions chooses a set of decision levels from the fit, the noise and the chosen
    // decision. Each tradeoff row then pairs one level with its false-call rate and the size
    // points reached at it.
    tradeoff = trials::false_call_tradeoff(f, *noise, trials::tradeoff_decisions(f, *noise, args.decision));
  }

  std::string out = "\nSummary\n";
  out += fmt::format("  Model          : {} = {} + {} * {}\n", scaled(args.signal_col, args.ylog),
                     format_number(f.beta0, ".4g"), format_number(f.beta1, ".4g"), scaled(args.size_col, args.xlog));
  // The label is chosen by whether tau_unbiased is NaN: a NaN prints only the maximum-likelihood
  // scatter with "censored fit"; otherwise both values are printed.
  out += fmt::format("  Scatter (tau)  : {}{}\n", format_number(f.tau, ".4g"),
                     std::isnan(f.tau_unbiased)
                         ? std::string(" (maximum likelihood, censored fit)")
                         : fmt::format(" (maximum likelihood; with N - 2: {})", format_number(f.tau_unbiased, ".4g")));
  // Example: 40 rows with 3 left-censored, none right-censored and 2 skipped print "40 (3
  // left-censored, 0 right-censored, 2 skipped for missing values)". The skipped part is left out
  // when nothing was skipped.
  out += fmt::format("  Rows           : {} ({} left-censored, {} right-censored{})\n", f.n, f.n_left, f.n_right,
                     data.skipped ? fmt::format(", {} skipped for missing values", data.skipped) : std::string());
  out += fmt::format("  Decision       : {}\n", format_number(args.decision, ".4g"));
  out += fmt::format("  a50            : {}\n", number(r.points.a50));
  out += fmt::format("  a90            : {}\n", number(r.points.a90));
  out += fmt::format("  a90/95         : {}\n", number(r.points.a90_95));
  if (rate) {
    out += fmt::format("  False calls    : {} (95% upper bound {}; {} noise values)\n", format_number(rate->pfp, ".4g"),
                       format_number(rate->pfp_upper, ".4g"), noise->n);
  }
  if (!tradeoff.empty()) {
    out += "\nFalse-call trade-off\n";
    // Five right-aligned columns, each 12 wide. The decision prints with five significant digits,
    // the rest with four, and an unreached size prints as "not reached".
    out +=
        fmt::format("  {:>12}  {:>12}  {:>12}  {:>12}  {:>12}\n", "decision", "P(false)", "95% upper", "a90", "a90/95");
    for (const auto& t : tradeoff) {
      out +=
          fmt::format("  {:>12}  {:>12}  {:>12}  {:>12}  {:>12}\n", format_number(t.decision, ".5g"),
                      format_number(t.pfp, ".4g"), format_number(t.pfp_upper, ".4g"), number(t.a90), number(t.a90_95));
    }
  }
  std::cout << out << std::flush;

  // The JSON is written only after the summary has reached stdout, so a failed write still leaves
  // the printed summary.
  if (!args.json_path.empty()) {
    nlohmann::json j = nlohmann::json::object();
    j["size_col"] = args.size_col;
    j["signal_col"] = args.signal_col;
    j["xlog"] = args.xlog;
    j["ylog"] = args.ylog;
    // An absent censoring bound is written as null.
    j["left"] = args.left ? nlohmann::json(*args.left) : nlohmann::json(nullptr);
    j["right"] = args.right ? nlohmann::json(*args.right) : nlohmann::json(nullptr);
    j["decision"] = args.decision;
    j["n"] = f.n;
    j["n_left"] = f.n_left;
    j["n_right"] = f.n_right;
    j["n_skipped"] = data.skipped;
    j["beta0"] = f.beta0;
    j["beta1"] = f.beta1;
    j["tau"] = f.tau;
    // tau_unbiased goes through number_json, so a NaN from a censored fit is written as null.
    j["tau_unbiased"] = number_json(f.tau_unbiased);
    j["log_likelihood"] = f.log_likelihood;
    j["covariance"] = matrix_json(f.covariance);
    j["mu"] = r.model.mu;
    j["sigma"] = r.model.sigma;
    j["a50"] = number_json(r.points.a50);
    j["a90"] = number_json(r.points.a90);
    j["a90_95"] = number_json(r.points.a90_95);
    j["curves"] = curve_json(r.curve);
    if (noise) {
      nlohmann::json rows = nlohmann::json::array();
      // Besides the columns of the printed table, each JSON row also carries a50.
      for (const auto& t : tradeoff) {
        rows.push_back({{"decision", t.decision},
                        {"pfp", t.pfp},
                        {"pfp_upper", t.pfp_upper},
                        {"a50", number_json(t.a50)},
                        {"a90", number_json(t.a90)},
                        {"a90_95", number_json(t.a90_95)}});
      }
      j["noise"] = {{"mean", noise->mean},          {"sd", noise->sd}, {"n", noise->n}, {"pfp", rate->pfp},
                    {"pfp_upper", rate->pfp_upper}, {"tradeoff", rows}};
    } else {
      // Without --noise the key is still written, as null.
      j["noise"] = nullptr;
    }
    write_json(args.json_path, j);
  }
  if (!args.plots_prefix.empty()) {
    const trials::TrialsPlotOptions po{.size_name = args.size_col, .signal_name = args.signal_col};
    // Each plot is saved as a PNG named by the prefix and a fixed suffix. The false-call plot is
    // saved straight from the object the call returns, not through figure().
    trials::plot_signal_response(data.x, data.y, f, args.decision, po)
        ->figure()
        .save_png(args.plots_prefix + "_signal_response.png");
    trials::plot_trials_pod(r.curve, r.points, args.xlog, "95% Lower Bound (Wald)", po)
        ->figure()
        .save_png(args.plots_prefix + "_pod.png");
    if (noise)
      trials::plot_false_call_tradeoff(tradeoff, args.decision, po)->save_png(args.plots_prefix + "_false_calls.png");
    // Printed only after every PNG has been saved.
    std::cout << fmt::format("Plots saved to {}_*.png\n", args.plots_prefix) << std::flush;
  }
  return kExitOk;
}

// ---- hit/miss ------------------------------------------------------------------

struct HitMissArgs {
  std::string data_path, size_col, hit_col;
  bool xlog = false;
  std::string link = "logit", bound = "lr";
  std::string json_path, plots_prefix;
};

// Reads the size/outcome pairs, parses the bound and the link, fits, prints the summary, then
// writes the JSON and the plots if asked.
int run_hit_miss(const HitMissArgs& args) {
  const Columns data = read_columns(args.data_path, args.size_col, args.hit_col);
  // --link and --bound were already checked by IsMember at parse time, before these parsers see
  // them.
  const trials::Bound bound = trials::parse_bound(args.bound);
  const trials::HitMissAnalysis r = trials::analyse_hit_miss(
      data.x, data.y, {.fit = {.xlog = args.xlog, .link = trials::parse_link(args.link)}, .bound = bound});
  const auto& f = r.fit;

  std::string out = "\nSummary\n";
  out += fmt::format("  Model          : P(hit) = F({} + {} * {}), F = {}\n", format_number(f.beta0, ".4g"),
                     format_number(f.beta1, ".4g"), scaled(args.size_col, args.xlog), args.link);
  // Misses are not counted separately; they are derived as n minus n_hits.
  out += fmt::format("  Rows           : {} ({} hits, {} misses{})\n", f.n, f.n_hits, f.n - f.n_hits,
                     data.skipped ? fmt::format(", {} skipped for missing values", data.skipped) : std::string());
  out += fmt::format("  a50            : {}\n", number(r.a50));
  out += fmt::format("  a90            : {}\n", number(r.a90));
  // Both bounds are always printed. The star marks the one selected by --bound.
  out += fmt::format("  a90/95 (LR)    : {}{}\n", number(r.a90_95_lr), bound == trials::Bound::lr ? " *" : "");
  out += fmt::format("  a90/95 (Wald)  : {}{}\n", number(r.a90_95_wald), bound == trials::Bound::wald ? " *" : "");
  std::cout << out << std::flush;

  if (!args.json_path.empty()) {
    nlohmann::json j = nlohmann::json::object();
    j["size_col"] = args.size_col;
    j["hit_col"] = args.hit_col;
    j["xlog"] = args.xlog;
    j["link"] = args.link;
    j["bound"] = args.bound;
    j["n"] = f.n;
    j["n_hits"] = f.n_hits;
    j["n_skipped"] = data.skipped;
    j["beta0"] = f.beta0;
    j["beta1"] = f.beta1;
    j["log_likelihood"] = f.log_likelihood;
    j["covariance"] = matrix_json(f.covariance);
    j["mu"] = r.model.mu;
    j["sigma"] = r.model.sigma;
    j["a50"] = number_json(r.a50);
    j["a90"] = number_json(r.a90);
    // a90_95 is written beside both bound-specific values.
    j["a90_95"] = number_json(r.a90_95);
    j["a90_95_wald"] = number_json(r.a90_95_wald);
    j["a90_95_lr"] = number_json(r.a90_95_lr);
    j["curves"] = curve_json(r.curve);
    write_json(args.json_path, j);
  }
  if (!args.plots_prefix.empty()) {
    const trials::TrialsPlotOptions po{.size_name = args.size_col};
    trials::plot_hit_miss(data.x, data.y, r.curve, args.xlog, po)
        ->figure()
        .save_png(args.plots_prefix + "_hit_miss.png");
    // The legend label follows the same --bound choice as the star in the summary.
    const std::string label = bound == trials::Bound::lr ? "95% Lower Bound (LR)" : "95% Lower Bound (Wald)";
    // The points are given to the plot in the order a50, a90, a90/95.
    trials::plot_trials_pod(r.curve, {r.a50, r.a90, r.a90_95}, args.xlog, label, po)
        ->figure()
        .save_png(args.plots_prefix + "_pod.png");
    std::cout << fmt::format("Plots saved to {}_*.png\n", args.plots_prefix) << std::flush;
  }
  return kExitOk;
}

// ---- demonstration ---------------------------------------------------------------

struct DemonstrateArgs {
  int hits = 0, trials = 0;
  double confidence = 0.95;
  double target = 0.9;
  std::string json_path;
};

int run_demonstrate(const DemonstrateArgs& args) {
  // The lower bound depends on the counts and the confidence. The zero-miss trial count depends
  // only on the target and the confidence, not on the counts.
  const double lower = trials::clopper_pearson_lower(args.hits, args.trials, args.confidence);
  const int needed = trials::zero_miss_trials(args.target, args.confidence);
  std::string out = "\nDemonstration\n";
  out += fmt::format("  Detections     : {} of {}\n", args.hits, args.trials);
  out += fmt::format("  PoD lower bound: {} (one-sided {}, Clopper-Pearson)\n", format_number(lower, ".4f"),
                     format_number(args.confidence, "g"));
  out += fmt::format("  Zero-miss trials to demonstrate PoD {}: {}\n", format_number(args.target, "g"), needed);
  std::cout << out << std::flush;
  if (!args.json_path.empty()) {
    // The inputs are kept beside both results, so the file alone shows what was asked.
    write_json(args.json_path, {{"hits", args.hits},
                                {"trials", args.trials},
                                {"confidence", args.confidence},
                                {"pod_lower", lower},
                                {"target", args.target},
                                {"zero_miss_trials", needed}});
  }
  return kExitOk;
}

// Each of the three registrars makes its own shared argument struct, so the callback keeps it
// alive after registration. The numbers 46, 47 and 48 are passed to CommandRegistrar as they
// stand.
const CommandRegistrar kSignalResponse(
    "signal-response",
    [](CLI::App& app) {
      auto args = std::make_shared<SignalArgs>();
      auto* sub =
          app.add_subcommand("signal-response", "PoD from inspection trials: censored signal response (a-hat vs a)");
      sub->add_option("data", args->data_path, "CSV file of trial results")->required();
      sub->add_option("--size", args->size_col, "Flaw size column")->required();
      sub->add_option("--signal", args->signal_col, "Signal (a-hat) column")->required();
      // The decision is required and has no default, unlike the censoring bounds.
      sub->add_option("--decision", args->decision, "Decision threshold in signal units")->required();
      sub->add_flag("--xlog", args->xlog, "Use the natural logarithm of the size");
      sub->add_flag("--ylog", args->ylog, "Use the natural logarithm of the signal");
      sub->add_option("--left", args->left, "Recording floor: signals at or below it are left-censored");
      sub->add_option("--right", args->right, "Saturation level: signals at or above it are right-censored");
      sub->add_option("--noise", args->noise_path, "CSV file of signals from flaw-free sites (false calls)");
      sub->add_option("--noise-col", args->noise_col, "Noise column (default: the signal column's name)");
      sub->add_option("--json", args->json_path, "Write the result as JSON");
      sub->add_option("--save-plots", args->plots_prefix,
                      "Save PREFIX_signal_response.png, PREFIX_pod.png (and PREFIX_false_calls.png with --noise)");
      on_selected(sub, [args] { return run_signal_response(*args); });
    },
    46);

const CommandRegistrar kHitMiss(
    "hit-miss",
    [](CLI::App& app) {
      auto args = std::make_shared<HitMissArgs>();
      auto* sub = app.add_subcommand("hit-miss", "PoD from inspection trials: hit/miss outcomes");
      sub->add_option("data", args->data_path, "CSV file of trial results")->required();
      sub->add_option("--size", args->size_col, "Flaw size column")->required();
      sub->add_option("--hit", args->hit_col, "Outcome column: 1 for a hit, 0 for a miss")->required();
      sub->add_flag("--xlog", args->xlog, "Use the natural logarithm of the size");
      // Unlike --paper, these IsMember checks are case-sensitive, so "Logit" is refused.
      sub->add_option("--link", args->link, "Link function")
          ->check(CLI::IsMember({"logit", "probit", "cloglog", "loglog"}))
          ->capture_default_str();
      sub->add_option("--bound", args->bound, "Lower bound: likelihood ratio (lr) or Wald")
          ->check(CLI::IsMember({"lr", "wald"}))
          ->capture_default_str();
      sub->add_option("--json", args->json_path, "Write the result as JSON");
      sub->add_option("--save-plots", args->plots_prefix, "Save PREFIX_hit_miss.png and PREFIX_pod.png");
      on_selected(sub, [args] { return run_hit_miss(*args); });
    },
    47);

const CommandRegistrar kDemonstrate(
    "demonstrate",
    [](CLI::App& app) {
      auto args = std::make_shared<DemonstrateArgs>();
      auto* sub = app.add_subcommand("demonstrate", "Lower PoD bound demonstrated by K detections in N trials");
      sub->add_option("--hits", args->hits, "Detections")->required();
      sub->add_option("--trials", args->trials, "Trials")->required();
      // capture_default_str makes the help show the defaults 0.95 and 0.9.
      sub->add_option("--confidence", args->confidence, "One-sided confidence level")->capture_default_str();
      sub->add_option("--target", args->target, "Target PoD for the zero-miss trial count")->capture_default_str();
      sub->add_option("--json", args->json_path, "Write the result as JSON");
      on_selected(sub, [args] { return run_demonstrate(*args); });
    },
    48);

}  // namespace
}  // namespace tessaron::cli
