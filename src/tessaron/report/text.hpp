// How the report writes numbers, units, equations and commands.
//
// Numbers that a reviewer compares with the program's other outputs are
// written with four significant digits (the ".4g" of the command line's
// summary); values that reproduce an analysis (thresholds, slice values)
// are written in full, in the shortest form that reads back exactly.
// Everything returned as markup is escaped Pango markup, safe for any
// column or file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessaron/report/report.hpp"

namespace tessaron::report {

/// The unit of a column: the options' own, else the one its name carries
/// in brackets at its end ("Length [mm]", "Length (mm)"); empty when none.
[[nodiscard]] std::string unit_of(const std::string& column, const ReportOptions& options);

/// ".4g", or `missing` for NaN.
[[nodiscard]] std::string num(double value, std::string_view missing = "not reached");
/// num(value) followed by the unit (when there is one and the value is a number).
[[nodiscard]] std::string with_unit(double value, const std::string& unit, std::string_view missing = "not reached");
/// "Length [mm]", or the name alone without a unit (plain text).
[[nodiscard]] std::string name_with_unit(const std::string& column, const ReportOptions& options);

/// A word of a POSIX shell command: as it is when it needs no quoting,
/// otherwise in single quotes (a quote inside written '\'').
[[nodiscard]] std::string shell_word(std::string_view word);

/// A shell command broken into lines of at most `width` characters where
/// it can be: only between words, an option kept with its value, each line
/// but the last ending in " \\" and the following ones indented, so that the
/// lines pasted into a shell are the same command.
[[nodiscard]] std::string wrap_command(const std::string& command, std::size_t width);

/// The mean model's equation as markup pieces that the page may break
/// between: "Signal =", "12.3", "+ 2.5 · Length", "− 0.01 · Length·Angle²";
/// inside a piece no line breaks. Kriging: one piece of explanation.
[[nodiscard]] std::vector<std::string> equation_pieces(const pod::MeanModel& model, const std::vector<std::string>& inputs,
                                                       const std::string& outcome);

/// A number in ".4g" with an exponent written as ×10 to a superscript power (markup).
[[nodiscard]] std::string number_markup(double value);

/// The current time as UTC "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string utc_now();

/// A distribution's full name and the names of its parameters, in order.
struct DistributionNames {
  std::string full_name;
  std::vector<std::string> params;
};
[[nodiscard]] DistributionNames distribution_names(const std::string& name);

}  // namespace tessaron::report
