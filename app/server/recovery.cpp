/*
 * Names, writes and removes a session's recovery copy and its JSON note, and lists copies whose
 * process has gone. A copy and its note share the stem "PID-SID", one with the project extension
 * and one with ".json". find_orphans takes the PID back out of each file name, skips processes
 * that still run, reads the project's header info and then reads the optional note.
 */
#include "app/server/recovery.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "tessaron/project/project.hpp"

namespace tessaron::app::recovery {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An unset or empty variable counts as absent, so the next fallback is tried.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Whether a process with this id runs (one we may not signal runs too).
bool process_runs(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return false;
  // Signal 0 only tests whether the process exists; EPERM means it exists under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

fs::path default_folder() {
  if (auto dir = env("TESSARON_RECOVERY_DIR")) return *dir;
  if (auto state = env("XDG_STATE_HOME")) return fs::path(*state) / "tessaron" / "recovery";
  if (auto home = env("HOME")) return fs::path(*home) / ".local" / "state" / "tessaron" / "recovery";
  return {};
}

fs::path copy_file(const fs::path& folder, pid_t pid, const std::string& sid) {
  return folder / (std::to_string(pid) + "-" + sid + project::kExtension);
}

fs::path note_file(const fs::path& copy) {
  fs::path note = copy;
  note.replace_extension(".json");
  return note;
}

void write_note(const fs::path& copy, const nlohmann::json& note) {
  const fs::path target = note_file(copy);
  // The note goes to a ".part" file that is then renamed, so a reader finds either the old note or
  // the whole new one.
  const fs::path temporary = target.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << note.dump();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, target);
}

void remove_copy(const fs::path& copy) {
  std::error_code ec;
  // Errors land in ec, so a missing copy or note is not a failure.
  fs::remove(copy, ec);
  fs::remove(note_file(copy), ec);
}

std::vector<OrphanCopy> find_orphans(const fs::path& folder) {
  std::vector<OrphanCopy> out;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return out;
  // Only the copy names built by copy_file match, so notes and ".part" files are skipped. Ten
  // digits always fit stoll.
  static const std::regex kName(R"(([0-9]{1,10})-([0-9a-f]{32})\.tessaron)");
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string file_name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(file_name, m, kName) || !entry.is_regular_file(ec)) continue;
    if (process_runs(static_cast<pid_t>(std::stoll(m[1].str())))) continue;
    OrphanCopy copy{.id = file_name, .file = entry.path()};
    try {
      const project::ProjectInfo info = project::read_info(entry.path());
      copy.saved_at = info.saved_at;
      copy.rows = info.n_rows;
    } catch (const std::exception&) {
      continue;  // not a readable project (a copy cut short): nothing to offer
    }
    copy.name = "Untitled";
    // A missing or malformed note parses as discarded, not as an object. The name then stays
    // "Untitled" and no original path is set.
    std::ifstream in(note_file(entry.path()), std::ios::binary);
    const nlohmann::json note = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (note.is_object()) {
      if (note.contains("name") && note["name"].is_string()) copy.name = note["name"].get<std::string>();
      if (note.contains("path") && note["path"].is_string()) copy.original = note["path"].get<std::string>();
    }
    out.push_back(std::move(copy));
  }
  // Comparing saved_at as text gives newest first only while every stamp has the same ISO 8601
  // form.
  std::sort(out.begin(), out.end(), [](const OrphanCopy& a, const OrphanCopy& b) { return a.saved_at > b.saved_at; });
  return out;
}

}  // namespace tessaron::app::recovery
