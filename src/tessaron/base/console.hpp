// The console sink: where the library writes its progress lines.
//
// Progress lines are part of the library's interface (callers and tests
// compare them line by line), so they never go to std::cout directly but
// through this sink. By default it writes to std::cout; a ConsoleCapture
// redirects every line printed on any thread to a buffer for as long as it
// lives, which is how tests and the web server collect them; a QuietScope
// silences one thread (a caller that asked for no progress lines).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::console {

/// Receives one complete line (without its trailing newline).
using LineSink = std::function<void(std::string_view line)>;

/// Prints one line through the current sink. Thread-safe: lines printed
/// from several threads never interleave within a line.
void print(std::string_view line);

/// Replaces the current sink; returns the previous one. An empty sink
/// restores the default (std::cout).
LineSink set_sink(LineSink sink);

/// Drops the lines printed on the constructing thread for as long as it
/// lives (other threads print as before). Quiet scopes nest.
class QuietScope {
 public:
  explicit QuietScope(bool quiet = true);
  ~QuietScope();
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  bool quiet_;
};

/// Collects every line printed while it is alive, then restores the
/// previous sink. Captures nest.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  /// The lines captured so far, in print order.
  [[nodiscard]] std::vector<std::string> lines() const;
  /// The captured lines joined with '\n' (each line followed by a newline).
  [[nodiscard]] std::string text() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  LineSink previous_;
};

}  // namespace tessaron::console
