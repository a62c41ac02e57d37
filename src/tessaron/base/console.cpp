/*
 * Sends each progress line to the installed sink, or to std::cout when none is set, holding one
 * process-wide mutex so lines from different threads never interleave. A thread-local depth lets
 * QuietScope drop a thread's lines before any lock is taken. ConsoleCapture installs a sink that
 * appends to a shared buffer and hands back the sink it replaced when destroyed.
 */
#include "tessaron/base/console.hpp"

#include <iostream>
#include <memory>
#include <mutex>

namespace tessaron::console {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Quiet scopes alive on this thread.
thread_local int t_quiet_depth = 0;

LineSink& current_sink() {
  static LineSink sink;
  return sink;
}

}  // namespace

void print(std::string_view line) {
  // The depth belongs to this thread alone, so this check needs no lock.
  if (t_quiet_depth > 0) return;
  std::lock_guard lock(sink_mutex());
  if (auto& sink = current_sink()) {
    sink(line);
  } else {
    std::cout << line << '\n' << std::flush;
  }
}

LineSink set_sink(LineSink sink) {
  std::lock_guard lock(sink_mutex());
  auto previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

QuietScope::QuietScope(bool quiet) : quiet_(quiet) {
  if (quiet_) ++t_quiet_depth;
}

QuietScope::~QuietScope() {
  if (quiet_) --t_quiet_depth;
}

struct ConsoleCapture::State {
  std::vector<std::string> lines;  // guarded by sink_mutex(): only the sink writes
};

ConsoleCapture::ConsoleCapture() : state_(std::make_shared<State>()) {
  // The sink runs inside print's lock, so its appends are already serialised with lines() and
  // clear().
  previous_ = set_sink([state = state_](std::string_view line) { state->lines.emplace_back(line); });
}

ConsoleCapture::~ConsoleCapture() { set_sink(std::move(previous_)); }

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(sink_mutex());
  return state_->lines;
}

std::string ConsoleCapture::text() const {
  std::string out;
  for (const auto& l : lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

void ConsoleCapture::clear() {
  std::lock_guard lock(sink_mutex());
  state_->lines.clear();
}

}  // namespace tessaron::console
