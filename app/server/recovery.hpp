// Recovery copies: unsaved work kept on disk while the application runs.
//
// Each session with unsaved work keeps a copy of it as a project file in the
// user's state folder, named after the process and the session
// ("PID-SESSION.tessaron"), with a small note beside it ("PID-SESSION.json":
// the project's name and file) so that a list of copies needs no project to
// be opened. A copy is removed when its work is saved or discarded; copies
// whose process no longer runs are what a crash left behind, and the next
// start offers to restore them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaron::app::recovery {

/// The folder of recovery copies: $TESSARON_RECOVERY_DIR when set, else
/// $XDG_STATE_HOME/tessaron/recovery, else ~/.local/state/tessaron/recovery;
/// empty when none of them can be named.
[[nodiscard]] std::filesystem::path default_folder();

/// The copy of session `sid` of process `pid` in `folder`.
[[nodiscard]] std::filesystem::path copy_file(const std::filesystem::path& folder, pid_t pid, const std::string& sid);

/// The note beside a copy.
[[nodiscard]] std::filesystem::path note_file(const std::filesystem::path& copy);

/// Writes the note of a copy (atomically: a temporary file renamed).
void write_note(const std::filesystem::path& copy, const nlohmann::json& note);

/// Removes a copy and its note; missing files are no error.
void remove_copy(const std::filesystem::path& copy);

/// A copy left by a process that no longer runs.
struct OrphanCopy {
  std::string id;                    ///< its file name, the handle the page uses
  std::filesystem::path file;
  std::string name;                  ///< the project's name
  std::optional<std::filesystem::path> original;  ///< the project file it came from
  std::string saved_at;              ///< when the copy was written (UTC, ISO 8601)
  std::int64_t rows = 0;             ///< rows of its data table
};

/// The readable copies in `folder` whose process no longer runs (or is this
/// process: a copy cannot be ours before we wrote one), newest first.
[[nodiscard]] std::vector<OrphanCopy> find_orphans(const std::filesystem::path& folder);

}  // namespace tessaron::app::recovery
