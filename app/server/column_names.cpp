#include "app/server/column_names.hpp"

#include <unordered_map>
#include <unordered_set>

namespace tessaron::app {

namespace {

// White space as the page's users produce it: ASCII blanks and controls,
// plus the no-break and other Unicode spaces that spreadsheets write.
std::size_t space_length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) return 2;  // U+00A0
  if (c == 0xE2 && i + 2 < s.size()) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    const auto c2 = static_cast<unsigned char>(s[i + 2]);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;  // U+3000
  return 0;
}

std::string trim(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_length(s, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one (possibly multi-byte) white-space character.
    bool found = false;
    for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      if (space_length(s, end - len) == len) {
        end -= len;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return s.substr(begin, end - begin);
}

std::string collapse_spaces(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = space_length(s, i);
    if (n) {
      while (i < s.size() && (n = space_length(s, i))) i += n;
      out += '_';
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string keep_identifier_chars(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += ch;
  }
  return out;
}

}  // namespace

SanitisedColumns sanitise_columns(const std::vector<std::string>& names) {
  SanitisedColumns result;
  std::vector<std::string>& out = result.names;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(trim(n));
  for (auto& n : out) n = collapse_spaces(n);
  for (auto& n : out) n = keep_identifier_chars(n);
  // The search for a free suffix of a name resumes where the last search
  // for that name stopped: names only ever enter the set, so every suffix
  // tried before is still taken. Many equal names thus cost linear time.
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::size_t> next_suffix;
  seen.reserve(out.size());
  const auto unique = [&seen, &next_suffix](const std::string& base) {
    if (!seen.count(base)) return base;
    std::size_t& k = next_suffix.try_emplace(base, 1).first->second;
    for (;; ++k) {
      std::string candidate = base + "_" + std::to_string(k);
      if (!seen.count(candidate)) {
        ++k;
        return candidate;
      }
    }
  };
  result.generated.assign(out.size(), false);
  for (auto& n : out) {
    if (n.empty()) continue;
    n = unique(n);
    seen.insert(n);
  }
  // Made-up names come last, so that they yield to the file's own names.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i].empty()) continue;
    out[i] = unique("Column_" + std::to_string(i + 1));
    seen.insert(out[i]);
    result.generated[i] = true;
  }
  return result;
}

std::vector<std::string> sanitise_column_names(const std::vector<std::string>& names) {
  return sanitise_columns(names).names;
}

}  // namespace tessaron::app
