/*
 * Turns the study's numbers, units, names and fitted models into the text and Pango markup the
 * report draws. It also makes the shell words and wrapped command lines of the reproducibility
 * section. Units come from the options or from a bracketed suffix of the column name, and numbers
 * use ".4g" with NaN replaced by a caller-chosen word. shell_word and wrap_command work as a pair:
 * wrap_command splits on the same single-quote rule that shell_word produces, so a quoted word is
 * never broken. equation_pieces uses number_markup to write a polynomial fit term by term.
 */
#include "tessaron/report/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "figure/document.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::report {
namespace {

// Pango keeps words joined by a no-break space on one line.
constexpr const char* kNoBreak = "\u00a0";
constexpr const char* kMinus = "\u2212";
constexpr const char* kDot = "\u00b7";

// Strips blanks and tabs at both ends; an all-blank view gives an empty string.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// The options take precedence. Without one, "Length [mm]" gives "mm", while "Length (mm" gives ""
// because its last character is no closing bracket.
std::string unit_of(const std::string& column, const ReportOptions& options) {
  if (auto it = options.units.find(column); it != options.units.end()) return it->second;
  // The shortest name with a unit has one character before its two brackets, so fewer than 3
  // characters cannot carry one.
  if (column.size() < 3) return "";
  const char close = column.back();
  const char open = close == ']' ? '[' : close == ')' ? '(' : '\0';
  if (open == '\0') return "";
  const auto at = column.rfind(open);
  // at == 0 rejects a name that is all bracket, such as "[mm]", which has nothing before its unit.
  if (at == std::string::npos || at == 0) return "";
  // Takes the text between the last opening bracket and the final character, trimmed: "Length [ mm
  // ]" gives "mm".
  return trim(std::string_view(column).substr(at + 1, column.size() - at - 2));
}

std::string num(double value, std::string_view missing) {
  if (std::isnan(value)) return std::string(missing);
  return format_number(value, ".4g");
}

std::string with_unit(double value, const std::string& unit, std::string_view missing) {
  if (std::isnan(value)) return std::string(missing);
  // NaN gives `missing` without the unit, so the text never reads "not reached mm".
  return unit.empty() ? num(value) : num(value) + " " + unit;
}

std::string name_with_unit(const std::string& column, const ReportOptions& options) {
  // A unit already written into the name is not repeated.
  const std::string unit = unit_of(column, options);
  // Only a unit supplied by the options is appended. "Length [mm]" already shows its unit and
  // comes back unchanged, while "Signal" with units {"Signal": "dB"} becomes "Signal [dB]".
  if (unit.empty() || !options.units.contains(column)) return column;
  return fmt::format("{} [{}]", column, unit);
}

// Words made only of the listed characters pass bare; anything else, such as a blank, $ or a
// quote, is single-quoted, e.g. it's becomes 'it'\''s'. An empty word becomes '' so it still
// counts as an argument.
std::string shell_word(std::string_view word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (char c : word) {
    // The cast keeps std::isalnum defined for bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == '/' || c == ',' || c == '=' || c == ':' ||
          c == '+' || c == '@' || c == '%')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string wrap_command(const std::string& command, std::size_t width) {
  // Words as the shell splits them: blanks inside single quotes do not split.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Outside quotes, a backslash and the character after it stay together, so an escaped blank
    // does not split a word.
    if (c == '\\' && !quoted && i + 1 < command.size()) {
      word += c;
      word += command[++i];
      continue;
    }
    // Each single quote toggles the quoted state. For shell_word's '\'' the first quote closes,
    // the escaped quote is consumed by the backslash rule above, and the last quote reopens.
    if (c == '\'') quoted = !quoted;
    if (c == ' ' && !quoted) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  // An option and its value stay together.
  std::vector<std::string> units;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // An option starting with -- takes the next word unless that word starts with '-', so a flag
    // without a value such as --diagnose stays alone.
    if (words[i].rfind("--", 0) == 0 && i + 1 < words.size() && words[i + 1].rfind("-", 0) != 0) {
      units.push_back(words[i] + " " + words[i + 1]);
      ++i;
    } else if (words[i] == "-o" && i + 1 < words.size()) {
      units.push_back(words[i] + " " + words[i + 1]);
      ++i;
    } else {
      units.push_back(words[i]);
    }
  }
  constexpr const char* kIndent = "    ";
  std::string out, line;
  for (const auto& unit : units) {
    if (line.empty()) {
      // The first line has no indent; a unit longer than width is still placed whole on its line.
      line = out.empty() ? unit : kIndent + unit;
    } else if (line.size() + 1 + unit.size() + 2 <= width) {
      line += " " + unit;
    } else {
      out += line + " \\\n";
      line = kIndent + unit;
    }
  }
  return out + line;
}

// When ".4g" writes an exponent, -1.234e-05 becomes the sign, mantissa 1.234 and exponent −5,
// giving "−1.234×10<sup>−5</sup>". Without an exponent, only the sign is replaced.
std::string number_markup(double value) {
  if (std::isnan(value)) return "nan";
  const std::string text = format_number(std::fabs(value), ".4g");
  const std::string sign = value < 0 ? kMinus : "";
  const auto e = text.find('e');
  if (e == std::string::npos) return sign + text;
  const std::string mantissa = text.substr(0, e);
  const int exponent = std::stoi(text.substr(e + 1));
  const std::string power = exponent < 0 ? std::string(kMinus) + std::to_string(-exponent) : std::to_string(exponent);
  return fmt::format("{}{}×10<sup>{}</sup>", sign, mantissa, power);
}

std::vector<std::string> equation_pieces(const pod::MeanModel& model, const std::vector<std::string>& inputs,
                                         const std::string& outcome) {
  using figure::markup_escape;
  const pod::PolynomialFit* fit = model.polynomial();
  // A model without a polynomial fit, or whose fit has a different number of inputs than the names
  // given, gets the Kriging explanation.
  if (fit == nullptr || static_cast<int>(inputs.size()) != fit->n_inputs) {
    return {"A Kriging (Gaussian-process) model has no closed form: its prediction is the posterior mean of the "
            "training rows under the fitted kernel below."};
  }
  std::vector<std::string> pieces;
  double intercept = 0.0;
  // raw_coefficients fills intercept separately; coefficient t belongs to the term exponents[t] in
  // the loop below.
  const Eigen::VectorXd coefficients = fit->raw_coefficients(intercept);
  pieces.push_back(markup_escape(outcome) + kNoBreak + "=");
  pieces.push_back(number_markup(intercept));
  const auto exponents = fit->exponents();
  for (std::size_t t = 0; t < exponents.size(); ++t) {
    const double c = coefficients(static_cast<Eigen::Index>(t));
    bool constant = true;
    for (int e : exponents[t]) constant = constant && e == 0;
    // The term with all exponents zero is skipped because the intercept is already written;
    // exactly zero coefficients are dropped.
    if (constant || c == 0.0) continue;
    std::string term;
    for (std::size_t j = 0; j < exponents[t].size(); ++j) {
      const int e = exponents[t][j];
      if (e == 0) continue;
      if (!term.empty()) term += kDot;
      term += markup_escape(inputs[j]);
      if (e > 1) term += fmt::format("<sup>{}</sup>", e);
    }
    // The sign comes first and the magnitude after, all joined by no-break spaces, so a term like
    // "+ 2.5 · Length" stays one unbreakable piece.
    pieces.push_back(fmt::format("{}{}{}{}{}{}", c > 0 ? "+" : kMinus, kNoBreak, number_markup(std::fabs(c)),
                                 kNoBreak, kDot, std::string(kNoBreak) + term));
  }
  return pieces;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r is the POSIX reentrant form, writing into the local tm.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Any other name comes back as given, with no parameter names.
DistributionNames distribution_names(const std::string& name) {
  if (name == "norm") return {"normal", {"location", "scale"}};
  if (name == "gumbel_r") return {"Gumbel for maxima (right-skewed)", {"location", "scale"}};
  if (name == "gumbel_l") return {"Gumbel for minima (left-skewed)", {"location", "scale"}};
  if (name == "logistic") return {"logistic", {"location", "scale"}};
  if (name == "laplace") return {"Laplace (double exponential)", {"location", "scale"}};
  if (name == "t") return {"Student's t", {"degrees of freedom", "location", "scale"}};
  return {name, {}};
}

}  // namespace tessaron::report
