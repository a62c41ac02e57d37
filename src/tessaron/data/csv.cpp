#include "tessaron/data/csv.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "tessaron/base/errors.hpp"

namespace tessaron {
namespace {

// Returns the offset of the first byte that breaks UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// A field of the input: a slice of the text, unescaped lazily.
struct FieldRef {
  std::size_t begin = 0;
  std::size_t length = 0;
  bool quoted = false;  // slice is the inside of quotes and may hold doubled quotes
};

std::string field_text(std::string_view text, const FieldRef& f) {
  std::string_view raw = text.substr(f.begin, f.length);
  if (!f.quoted || raw.find('"') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out += raw[i];
    if (raw[i] == '"') ++i;  // the second quote of a pair
  }
  return out;
}

struct Tokens {
  std::vector<FieldRef> fields;       // row-major, rows padded to the header width
  std::vector<std::string> header;
  std::size_t n_rows = 0;
};

// Splits the text into fields. Quoted fields may span lines; text directly
// after a closing quote (a"b"c) is kept as part of the field, as spreadsheet
// programs do.
Tokens tokenize(std::string_view text, std::string_view source, const CsvLimits& limits) {
  Tokens tok;
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t line = 1;
  std::size_t width = 0;
  bool have_header = false;
  std::vector<FieldRef> row;

  while (i < n) {
    // Skip blank lines between records.
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\n') ++line;
      ++i;
      continue;
    }
    const std::size_t record_line = line;
    row.clear();
    bool end_of_record = false;
    while (!end_of_record) {
      FieldRef f;
      if (i < n && text[i] == '"') {
        f.quoted = true;
        f.begin = ++i;
        bool closed = false;
        std::string extra;  // characters after the closing quote, rare
        while (i < n) {
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              i += 2;
              continue;
            }
            closed = true;
            break;
          }
          if (text[i] == '\n') ++line;
          ++i;
        }
        if (!closed) {
          throw ValidationError(fmt::format("{}: line {}: a quoted field is not closed", source, record_line));
        }
        f.length = i - f.begin;
        ++i;  // closing quote
        if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          // Stray characters after the closing quote: keep them by widening
          // the slice to the raw text, unquoted.
          const std::size_t start = f.begin - 1;
          while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') ++i;
          f = FieldRef{start, i - start, false};
        }
      } else {
        f.begin = i;
        while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') ++i;
        f.length = i - f.begin;
      }
      row.push_back(f);
      if (i >= n) {
        end_of_record = true;
      } else if (text[i] == ',') {
        ++i;
      } else {
        // \n, \r\n or a lone \r ends the record.
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        if (text[i] == '\n') ++line;
        ++i;
        end_of_record = true;
      }
    }

    if (!have_header) {
      have_header = true;
      width = row.size();
      if (width > limits.max_columns) {
        throw ValidationError(fmt::format("{}: the file has {} columns, more than the limit of {}", source, width,
                                          limits.max_columns));
      }
      for (const auto& f : row) tok.header.push_back(field_text(text, f));
      continue;
    }
    if (row.size() > width) {
      throw ValidationError(fmt::format("{}: line {}: expected {} fields (as in the header), found {}", source,
                                        record_line, width, row.size()));
    }
    if (tok.n_rows + 1 > limits.max_rows) {
      throw ValidationError(
          fmt::format("{}: the file has more than {} data rows, the limit", source, limits.max_rows));
    }
    if ((tok.n_rows + 1) * width > limits.max_cells) {
      throw ValidationError(fmt::format("{}: the file has more than {} cells (rows x columns), the limit", source,
                                        limits.max_cells));
    }
    row.resize(width);  // short rows: the rest is missing
    tok.fields.insert(tok.fields.end(), row.begin(), row.end());
    ++tok.n_rows;
  }
  if (!have_header) throw ValidationError(fmt::format("{}: no header line (the file is empty)", source));
  return tok;
}

// Repeated header names get ".1", ".2", ... so every column name is unique.
// The search for a free suffix resumes where the last search for the same
// name stopped (names are only ever added, so earlier candidates stay
// taken): many equal names cost linear, not quadratic, time.
void make_unique(std::vector<std::string>& names) {
  std::unordered_set<std::string> used(names.begin(), names.end());
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, int> next_suffix;
  for (auto& name : names) {
    if (seen.insert(name).second) continue;
    int& k = next_suffix.try_emplace(name, 1).first->second;
    for (;; ++k) {
      std::string candidate = fmt::format("{}.{}", name, k);
      if (!used.count(candidate)) {
        used.insert(candidate);
        seen.insert(candidate);
        name = std::move(candidate);
        break;
      }
    }
  }
}

// A leading byte-order mark is quoted too, or a reader would drop it from
// the first header name.
bool needs_quotes(std::string_view s) {
  return s.find_first_of(",\"\n\r") != std::string_view::npos || s.substr(0, 3) == "\xEF\xBB\xBF";
}

void append_field(std::string& out, const Cell& cell) {
  if (!cell.is_text()) {
    out += cell.to_text();
    return;
  }
  const std::string& s = cell.as_text();
  if (!needs_quotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_name(std::string& out, const std::string& name) { append_field(out, Cell(name)); }

[[noreturn]] void refuse_not_csv(std::string_view source, std::string_view why) {
  throw ValidationError(fmt::format("{}: not a CSV file ({})", source, why));
}

// The test of a file's first megabyte: binary data and files without line
// breaks are refused before anything is split or stored.
void check_head_is_text(std::string_view head, bool more_follows, std::string_view source) {
  if (head.find('\0') != std::string_view::npos) refuse_not_csv(source, "it holds NUL bytes");
  if ((more_follows || head.size() >= kCsvSniffBytes) && head.find_first_of("\r\n") == std::string_view::npos) {
    refuse_not_csv(source, "no line break in its first megabyte");
  }
}

void check_is_text(std::string_view text, std::string_view source) {
  check_head_is_text(text.substr(0, kCsvSniffBytes), text.size() > kCsvSniffBytes, source);
  if (text.size() > kCsvSniffBytes && text.find('\0', kCsvSniffBytes) != std::string_view::npos) {
    refuse_not_csv(source, "it holds NUL bytes");
  }
}

}  // namespace

DataTable parse_csv(std::string_view text, std::string_view source, const CsvLimits& limits) {
  check_is_text(text, source);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    throw ValidationError(fmt::format("{}: not UTF-8 text (invalid byte at offset {})", source, bad));
  }
  Tokens tok = tokenize(text, source, limits);
  make_unique(tok.header);

  const std::size_t width = tok.header.size();
  std::vector<std::pair<std::string, std::vector<Cell>>> columns;
  columns.reserve(width);
  std::vector<Cell> parsed;
  for (std::size_t c = 0; c < width; ++c) {
    parsed.clear();
    parsed.reserve(tok.n_rows);
    bool numeric = true;
    for (std::size_t r = 0; r < tok.n_rows; ++r) {
      const FieldRef& f = tok.fields[r * width + c];
      if (f.length == 0) {
        parsed.emplace_back();
        continue;
      }
      if (numeric) {
        if (auto cell = parse_number_cell(text.substr(f.begin, f.length))) {
          parsed.push_back(std::move(*cell));
          continue;
        }
        numeric = false;
      }
      parsed.emplace_back();  // placeholder; text columns are filled below
    }
    if (!numeric) {
      // A text column keeps every non-empty field as written.
      for (std::size_t r = 0; r < tok.n_rows; ++r) {
        const FieldRef& f = tok.fields[r * width + c];
        parsed[r] = f.length == 0 ? Cell() : Cell(field_text(text, f));
      }
    }
    columns.emplace_back(std::move(tok.header[c]), std::move(parsed));
    parsed = {};
  }
  if (columns.empty()) return {};
  return DataTable::from_columns(std::move(columns));
}

DataTable read_csv(const std::filesystem::path& path, const CsvLimits& limits) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw ValidationError(fmt::format("CSV file not found: {}", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValidationError(fmt::format("Cannot open CSV file: {}", path.string()));
  // The first megabyte decides whether the file is text at all, before the
  // rest (which may be gigabytes of binary data) is read.
  std::string text(kCsvSniffBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw ValidationError(fmt::format("Cannot read CSV file: {}", path.string()));
  check_head_is_text(std::string_view(text).substr(0, kCsvSniffBytes), text.size() > kCsvSniffBytes, path.string());
  if (text.size() > kCsvSniffBytes) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > text.size()) text.reserve(static_cast<std::size_t>(size));
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw ValidationError(fmt::format("Cannot read CSV file: {}", path.string()));
  }
  return parse_csv(text, path.string(), limits);
}

std::string to_csv(const DataTable& table) {
  std::string out;
  const auto& names = table.columns();
  // A line with nothing on it is skipped by readers, so a record that would
  // come out empty (one column, its cell missing or empty) is written as
  // one quoted empty field: it reads back as one row with a missing cell.
  auto end_record = [&out, &names](std::size_t record_start) {
    if (out.size() == record_start && !names.empty()) out += "\"\"";
    out += '\n';
  };
  std::size_t start = out.size();
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (c) out += ',';
    append_name(out, names[c]);
  }
  end_record(start);
  std::vector<const std::vector<Cell>*> cols;
  for (const auto& n : names) cols.push_back(&table.column(n));
  for (std::size_t r = 0; r < table.n_rows(); ++r) {
    start = out.size();
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c) out += ',';
      append_field(out, (*cols[c])[r]);
    }
    end_record(start);
  }
  return out;
}

void write_csv(const DataTable& table, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw InvalidArgument(fmt::format("Cannot write CSV file: {}", path.string()));
  const std::string text = to_csv(table);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();  // a full disk shows only when the buffer goes out
  if (!out) throw InvalidArgument(fmt::format("Cannot write CSV file: {}", path.string()));
}

}  // namespace tessaron
