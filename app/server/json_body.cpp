/*
 * Turns a request body into JSON only after two cheap checks: a byte bound, then a bracket scan
 * that refuses deep nesting before the recursive parser sees it. Each failure becomes a message
 * string.
 */
#include "app/server/json_body.hpp"

namespace tessaron::app {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_at) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        // Callers only compare the result with the limit, so the scan stops at the first level
        // past it. With stop_at 64, it returns 65 at the 65th opening bracket.
        if (deepest > stop_at) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::variant<nlohmann::json, std::string> parse_json_body(std::string_view body, const JsonBodyLimits& limits) {
  if (body.size() > limits.max_bytes) {
    return "The request body is " + std::to_string(body.size()) + " bytes, more than the limit of " +
           std::to_string(limits.max_bytes) + ".";
  }
  if (json_nesting_depth(body, limits.max_depth) > limits.max_depth) {
    return "The request body is nested more than " + std::to_string(limits.max_depth) + " levels deep.";
  }
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::string("The request body is not JSON.");
  return value;
}

}  // namespace tessaron::app
