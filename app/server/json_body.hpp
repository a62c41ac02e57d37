// Reading the page's JSON request bodies safely.
//
// Bodies arrive from whatever can reach the loopback port. Nesting depth is
// measured by a linear scan before the parser runs, because the JSON value
// type copies and compares nested values recursively: a value nested a few
// hundred thousand deep would overflow the stack of the request's thread
// and take the whole process down. Size is bounded too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tessaron::app {

/// Bounds of a request body read as JSON.
struct JsonBodyLimits {
  std::size_t max_bytes = 4u << 20;  ///< length of the body in bytes
  std::size_t max_depth = 64;        ///< nesting of arrays and objects
};

/// The deepest nesting of arrays and objects in `text`, counting brackets
/// outside strings (escapes respected); stops counting past `stop_at`.
[[nodiscard]] std::size_t json_nesting_depth(std::string_view text, std::size_t stop_at);

/// The parsed body, or the message of a 400 answer: too large, too deeply
/// nested, or not JSON.
[[nodiscard]] std::variant<nlohmann::json, std::string> parse_json_body(std::string_view body,
                                                                        const JsonBodyLimits& limits);

}  // namespace tessaron::app
