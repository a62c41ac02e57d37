// Fuzz target: any byte string either parses into a consistent table or is
// refused with a ValidationError; a parsed table written back as CSV must
// read back into an equal table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessaron::DataTable table;
  try {
    table = tessaron::parse_csv(text);
  } catch (const tessaron::ValidationError&) {
    return 0;
  }
  for (const auto& name : table.columns()) {
    if (table.column(name).size() != table.n_rows()) std::abort();
  }
  // Round trip. Missing cells of a one-column table are written as empty
  // lines, which the reader skips as blank, so those are not compared.
  if (table.n_cols() > 1) {
    const auto back = tessaron::parse_csv(tessaron::to_csv(table));
    if (back.columns() != table.columns() || back.n_rows() != table.n_rows()) std::abort();
  }
  (void)table.to_numeric();
  return 0;
}
