// Saving and opening project files: the SQLite layout, the atomic write and
// the checks that refuse foreign, newer and damaged files.
//
// Layout (schema 1):
//   meta(key, value)                  the ProjectInfo fields, as texts
//   tables(name, n_rows, body)        source (when the caller gave one),
//                                     data, clean_data, removed_data,
//                                     sufficiency_results
//   parts(name, body)                 columns, data sources, pod_results, linear results,
//                                     cache layer 1's scores and winner,
//                                     the diagnostics' thresholds, the
//                                     caller's state
//   cache(layer, position, key, body) cache layers 1-4, one row per entry
// Every BLOB is a part encoded by project_codec. The file carries our
// application id and the schema in SQLite's header, so `file` and other
// programs can tell a project from any other database.
#include "tessaron/project/project.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include "tessaron/base/version.hpp"
#include "tessaron/project/codec.hpp"
#include "tessaron/project/sqlite.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron {
namespace project {

namespace {

namespace fs = std::filesystem;
using codec::DecodeError;
using sqlite::Database;
using sqlite::SqliteError;

/// SQLite's application id of project files: "TSRN".
constexpr std::int32_t kApplicationId = 0x5453524E;

// Creates the four tables in an empty database, so it runs once per save, before any insert. The
// primary keys mean that a name in tables or parts, or a (layer, position) pair in cache, can
// appear at most once in a file.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE tables(name TEXT PRIMARY KEY, n_rows INTEGER NOT NULL, body BLOB NOT NULL);
CREATE TABLE parts(name TEXT PRIMARY KEY, body BLOB NOT NULL);
CREATE TABLE cache(layer INTEGER NOT NULL, position INTEGER NOT NULL, key BLOB NOT NULL, body BLOB NOT NULL,
                   PRIMARY KEY(layer, position));
)sql";

// These numbers are what the cache table's layer column holds on disk. read_study dispatches on
// them, so changing one makes older files decode their entries as the wrong layer or fail with an
// unknown layer.
enum Layer : std::int64_t { kModels = 1, kNoise = 2, kCurves = 3, kSpectra = 4 };

// Every user-facing message names a path through this one helper.
std::string display(const fs::path& path) { return path.string(); }

// Hashes the given bytes with OpenSSL's one-shot digest. For SHA-256, n comes back as 32, so the
// result is 64 lowercase hex characters, two per digest byte.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("the SHA-256 digest failed");
  }
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// gmtime_r fills a local struct instead of shared static storage. The format yields a fixed-width
// 20-character text, which fits the 32-byte buffer.
std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads errno at the moment of the call, so callers must invoke it before anything else can change
// errno.
std::string errno_text() { return std::strerror(errno); }

// --- writing -----------------------------------------------------------------

/// A temporary file beside the target, removed unless it was renamed.
class TempFile {
 public:
  // A target with a bare file name has an empty parent, so the temporary file goes into the
  // working folder, which is where the rename will look for it.
  explicit TempFile(const fs::path& target) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::random_device rd;
    // Each attempt draws a fresh 32-bit random suffix. O_EXCL makes a name that is already taken
    // fail with EEXIST, and that error alone leads to another try.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate =
          folder / fmt::format(".{}.tmp-{:08x}", target.filename().string(), static_cast<unsigned>(rd()));
      // 0666 less the umask, like any file the user creates; O_EXCL so that
      // two saves never write into one temporary file.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // The descriptor is closed at once because only the name is kept. write_and_sync reopens the
      // file later to fill it.
      if (fd >= 0) {
        ::close(fd);
        path_ = candidate;
        return;
      }
      // Any failure other than a name clash (no permission, read-only folder, ...) ends the search
      // immediately with the system's reason.
      if (errno != EEXIST) throw std::runtime_error(errno_text());
    }
    throw std::runtime_error("no free name for a temporary file");
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // If the object dies before release(), for example during an exception in save, the partly
  // written file is deleted. The old project then stays as it was.
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // Called only after the rename succeeds, so that the destructor does not unlink the file that
  // now lives at the target path.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Opens the path only to fsync it. For save this is the folder, opened with O_DIRECTORY, so that
// the rename's new directory entry reaches the disk.
void sync_path(const fs::path& path, int flags, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot open {} to sync it: {}", what, errno_text()));
  const int rc = ::fsync(fd);
  // errno is saved before close, because close may overwrite it and the message must give fsync's
  // reason.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot sync {}: {}", what, std::strerror(saved)));
}

// O_TRUNC empties the file TempFile created, so this writes into an existing file and never
// creates one.
void write_and_sync(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot open the new file: {}", errno_text()));
  // The lambda saves errno before closing the descriptor, so the thrown message keeps the reason
  // for the failed write or fsync.
  auto fail = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(saved)));
  };
  // write may accept fewer bytes than asked. The loop drops what was written and retries the rest,
  // and it also retries writes interrupted by a signal (EINTR).
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write the new file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync comes before close so that a full disk or an I/O error is reported here, while the old
  // project is still untouched.
  if (::fsync(fd) != 0) fail("cannot write the new file to the disk");
  // close is checked as well, because some file systems report deferred write errors only when the
  // file is closed.
  if (::close(fd) != 0) throw std::runtime_error(fmt::format("cannot write the new file: {}", errno_text()));
}

// The encoded bytes can be handed back to the caller so the same bytes can be hashed later without
// encoding the table a second time. The row count is stored beside the BLOB so that reading can
// cross-check it.
void put_table(sqlite::Statement& insert, const char* name, const DataTable& table, std::string* bytes_out = nullptr) {
  std::string bytes = codec::to_bytes(table);
  insert.bind_text(1, name).bind(2, static_cast<std::int64_t>(table.n_rows())).bind_blob(3, bytes);
  insert.run();
  if (bytes_out) *bytes_out = std::move(bytes);
}

// The body is bound as a BLOB even when it holds text, as the app state does.
void put_part(sqlite::Statement& insert, const char* name, std::string_view bytes) {
  insert.bind_text(1, name).bind_blob(2, bytes);
  insert.run();
}

// Everything is inserted inside one transaction, which COMMIT ends at the bottom.
void write_study(Database& db, const SimulationStudy& study, const ProjectExtras& extras) {
  db.exec(kSchema);
  db.exec("BEGIN");

  auto tables = db.prepare("INSERT INTO tables(name, n_rows, body) VALUES (?, ?, ?)");
  std::string source_bytes;
  // When there is no separate source table, the study's data is the source. Its encoded bytes are
  // then captured from the "data" row, so data_sha256 and n_rows always describe the table that
  // was hashed.
  const DataTable& source = extras.source_table ? *extras.source_table : study.data;
  if (extras.source_table) {
    put_table(tables, "source", *extras.source_table, &source_bytes);
    put_table(tables, "data", study.data);
  } else {
    put_table(tables, "data", study.data, &source_bytes);
  }
  put_table(tables, "clean_data", study.clean_data);
  put_table(tables, "removed_data", study.removed_data);
  put_table(tables, "sufficiency_results", study.sufficiency_results);

  auto parts = db.prepare("INSERT INTO parts(name, body) VALUES (?, ?)");
  {
    codec::Writer w;
    w.names(study.inputs);
    w.str(study.outcome);
    put_part(parts, "columns", w.bytes());
  }
  // An empty list of data sources writes no part. read_study turns a missing part back into an
  // empty vector.
  if (!study.data_sources.empty()) {
    codec::Writer w;
    // Layout: a count, then name, sha256 and row count for each source. The decoder in read_study
    // reads the fields in exactly this order.
    w.i64(static_cast<std::int64_t>(study.data_sources.size()));
    for (const auto& source : study.data_sources) {
      w.str(source.name);
      w.str(source.sha256);
      w.i64(source.n_rows);
    }
    put_part(parts, "data_sources", w.bytes());
  }
  if (study.pod_results) put_part(parts, "pod_results", codec::to_bytes(*study.pod_results));
  if (study.linear_pod_results) put_part(parts, "linear_pod_results", codec::to_bytes(*study.linear_pod_results));
  put_part(parts, "cv_scores", codec::to_bytes(study.cv_scores_cache));
  if (study.cv_winner_key) put_part(parts, "cv_winner", codec::to_bytes(*study.cv_winner_key));
  // The four thresholds are stored as bare f64s in this fixed order with no length. The lambda in
  // read_study reads them back in the same order, so the order must not change on one side only.
  if (const auto& t = study.sufficiency_thresholds) {
    codec::Writer w;
    for (double v : {t->max_gap_ratio, t->min_r2_score, t->max_avg_cv, t->max_max_cv}) w.f64(v);
    put_part(parts, "sufficiency_thresholds", w.bytes());
  }
  if (!extras.app_state_json.empty()) put_part(parts, "app_state", extras.app_state_json);

  auto cache = db.prepare("INSERT INTO cache(layer, position, key, body) VALUES (?, ?, ?, ?)");
  // One prepared statement serves every layer. Each entry stores its key and its value as two
  // separately encoded BLOBs.
  auto put_entry = [&](Layer layer, std::int64_t position, const std::string& key, const std::string& body) {
    cache.bind(1, static_cast<std::int64_t>(layer)).bind(2, position).bind_blob(3, key).bind_blob(4, body);
    cache.run();
  };
  // Positions restart at 0 for each layer: the first model is (1, 0) and the first noise record is
  // (2, 0). This keeps each (layer, position) primary key unique, and read_study's ORDER BY
  // rebuilds each map in this iteration order.
  std::int64_t i = 0;
  for (const auto& [key, model] : study.models_cache) put_entry(kModels, i++, codec::to_bytes(key), codec::to_bytes(model));
  i = 0;
  for (const auto& [key, rec] : study.variance_cache) put_entry(kNoise, i++, codec::to_bytes(key), codec::to_bytes(rec));
  i = 0;
  for (const auto& [key, rec] : study.pod_curves_cache) put_entry(kCurves, i++, codec::to_bytes(key), codec::to_bytes(rec));
  i = 0;
  for (const auto& [key, rec] : study.threshold_spectrum_cache) {
    put_entry(kSpectra, i++, codec::to_bytes(key), codec::to_bytes(rec));
  }

  // The meta rows are written last, after the source bytes have been captured, because data_sha256
  // and n_rows depend on them.
  auto meta = db.prepare("INSERT INTO meta(key, value) VALUES (?, ?)");
  auto put_meta = [&](const char* key, const std::string& value) {
    meta.bind_text(1, key).bind_text(2, value);
    meta.run();
  };
  put_meta("schema_version", std::to_string(kSchemaVersion));
  put_meta("tessaron_version", kVersion);
  put_meta("saved_at", utc_now());
  put_meta("data_sha256", sha256_hex(source_bytes));
  put_meta("n_rows", std::to_string(source.n_rows()));

  db.exec("COMMIT");
}

// --- reading -----------------------------------------------------------------

/// Refuses what is not a project this build reads, before SQLite sees it.
void check_header(const fs::path& path) {
  // With an error_code, a failed status call leaves ec set instead of throwing, and that case is
  // reported as a missing file.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    throw ProjectError(fmt::format("Cannot open {}: no such file", display(path)));
  }
  if (!fs::is_regular_file(status)) throw ProjectError(fmt::format("Cannot open {}: not a file", display(path)));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProjectError(fmt::format("Cannot open {}: {}", display(path), errno_text()));
  // 100 bytes is the length of SQLite's file header. Everything read below lies inside it.
  char header[100] = {};
  in.read(header, sizeof header);
  const auto got = in.gcount();
  if (got == 0) throw ProjectError(fmt::format("{} is not a Tessaron project (the file is empty)", display(path)));
  // The 16 compared bytes include the terminating NUL of the literal, which SQLite's magic string
  // also carries.
  if (got < 16 || std::memcmp(header, "SQLite format 3", 16) != 0) {
    throw ProjectError(fmt::format("{} is not a Tessaron project", display(path)));
  }
  // A file that starts like SQLite but is shorter than the header cannot hold the id and version
  // fields read below.
  if (got < 100) throw ProjectError(fmt::format("{} is damaged: the file ends inside its header", display(path)));
  // SQLite stores header integers big-endian. For example, bytes 00 00 00 01 at offset 60 give
  // schema 1.
  auto be32 = [&](int at) {
    const auto* b = reinterpret_cast<const unsigned char*>(header + at);
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
  };
  // Offsets 60 and 68 of SQLite's file header: user_version and application_id.
  if (be32(68) != kApplicationId) throw ProjectError(fmt::format("{} is not a Tessaron project", display(path)));
  // A file of schema 0 would pass the check for newer versions, so the check against 1 below
  // refuses it separately.
  const std::int32_t schema = be32(60);
  if (schema > kSchemaVersion) {
    throw ProjectError(fmt::format(
        "{} was made by a newer Tessaron (schema {}); this version reads up to schema {}. Update Tessaron to open it.",
        display(path), schema, kSchemaVersion));
  }
  if (schema < 1) throw ProjectError(fmt::format("{} is damaged: it names no schema version", display(path)));
}

// Reads every row of the meta table. Unknown keys are ignored, and each of the five fields must be
// seen at least once.
ProjectInfo read_meta(Database& db) {
  ProjectInfo info;
  // One flag per field, in the order of the if-chain below. A file that lacks any of them is
  // refused instead of returning defaults.
  bool have[5] = {};
  auto q = db.prepare("SELECT key, value FROM meta");
  while (q.step()) {
    const std::string key = q.column_text(0);
    const std::string value = q.column_text(1);
    try {
      if (key == "schema_version") {
        info.schema_version = std::stoi(value);
        have[0] = true;
      } else if (key == "tessaron_version") {
        info.tessaron_version = value;
        have[1] = true;
      } else if (key == "saved_at") {
        info.saved_at = value;
        have[2] = true;
      } else if (key == "data_sha256") {
        info.data_sha256 = value;
        have[3] = true;
      } else if (key == "n_rows") {
        info.n_rows = std::stoll(value);
        have[4] = true;
      }
    } catch (const std::logic_error&) {
      // std::stoi and std::stoll report both non-numeric and out-of-range texts with exceptions
      // derived from logic_error. Both become a DecodeError that names the key.
      throw DecodeError("the record of how it was made holds a bad number (" + key + ")");
    }
  }
  for (bool h : have) {
    if (!h) throw DecodeError("the record of how it was made is incomplete");
  }
  return info;
}

// Returns nullopt when the part is absent. Otherwise the part is decoded and finish() requires
// that every byte was consumed, so trailing garbage is refused just like truncation.
template <class F>
auto with_part(Database& db, const char* name, F&& decode) -> std::optional<decltype(decode(std::declval<codec::Reader&>()))> {
  auto q = db.prepare("SELECT body FROM parts WHERE name = ?");
  q.bind_text(1, name);
  if (!q.step()) return std::nullopt;
  codec::Reader r(q.column_blob(0));
  auto value = decode(r);
  r.finish();
  return value;
}

// Fills `out` field by field. The caller passes a fresh study, so a failure here leaves the
// caller's own study untouched.
OpenedProject read_study(Database& db, SimulationStudy& out) {
  OpenedProject opened;
  opened.info = read_meta(db);

  std::optional<std::string> source_bytes;
  std::optional<std::string> data_bytes;
  {
    auto q = db.prepare("SELECT name, n_rows, body FROM tables");
    while (q.step()) {
      const std::string name = q.column_text(0);
      const std::string_view bytes = q.column_blob(2);
      // Each table is decoded completely before its name is looked at. A row with an unknown name
      // is still checked for well-formed bytes and a matching row count, and then ignored.
      DataTable table = codec::from_bytes<DataTable>(bytes, codec::decode_table);
      if (static_cast<std::int64_t>(table.n_rows()) != q.column_int(1)) {
        throw DecodeError("table " + name + " holds another number of rows than recorded");
      }
      if (name == "source") {
        opened.extras.source_table = std::move(table);
        // The raw bytes are copied because the view returned by column_blob is only valid while
        // the statement stays on this row.
        source_bytes = std::string(bytes);
      } else if (name == "data") {
        out.data = std::move(table);
        data_bytes = std::string(bytes);
      } else if (name == "clean_data") {
        out.clean_data = std::move(table);
      } else if (name == "removed_data") {
        out.removed_data = std::move(table);
      } else if (name == "sufficiency_results") {
        out.sufficiency_results = std::move(table);
      }
    }
  }
  if (!data_bytes) throw DecodeError("the study's data table is missing");
  // This mirrors write_study: the hash covers the source table when one was stored and the data
  // table otherwise. A mismatch means the stored cells changed since saving.
  const std::string& hashed = source_bytes ? *source_bytes : *data_bytes;
  if (sha256_hex(hashed) != opened.info.data_sha256) {
    throw DecodeError("the data table does not match its recorded SHA-256");
  }

  // `inputs` is read in its own statement first. Within the make_pair call the order in which the
  // two arguments are evaluated is unspecified, and the names must be read before the outcome
  // text.
  auto columns = with_part(db, "columns", [](codec::Reader& r) {
    auto inputs = r.names();
    return std::make_pair(std::move(inputs), r.str());
  });
  if (!columns) throw DecodeError("the study's column roles are missing");
  out.inputs = std::move(columns->first);
  out.outcome = std::move(columns->second);
  out.data_sources = with_part(db, "data_sources", [](codec::Reader& r) {
                       // 24 bytes is taken as the least one entry of two texts and an i64 can
                       // occupy. A count that the remaining bytes cannot hold is refused before
                       // the vector is sized.
                       std::vector<DataSource> sources(r.count(3 * 8));
                       for (auto& source : sources) {
                         source.name = r.str();
                         source.sha256 = r.str();
                         source.n_rows = r.i64();
                       }
                       return sources;
                     }).value_or(std::vector<DataSource>{});
  out.pod_results = with_part(db, "pod_results", codec::decode_pod_results);
  out.linear_pod_results = with_part(db, "linear_pod_results", codec::decode_linear_results);
  out.cv_scores_cache = with_part(db, "cv_scores", codec::decode_scores).value_or(OrderedMap<pod::ModelKey, double>{});
  out.cv_winner_key = with_part(db, "cv_winner", codec::decode_model_key);
  out.sufficiency_thresholds = with_part(db, "sufficiency_thresholds", [](codec::Reader& r) {
    diagnostics::SufficiencyThresholds t;
    t.max_gap_ratio = r.f64();
    t.min_r2_score = r.f64();
    t.max_avg_cv = r.f64();
    t.max_max_cv = r.f64();
    return t;
  });
  {
    // The app state is stored raw, not codec-encoded, so it bypasses with_part and its finish
    // check.
    auto q = db.prepare("SELECT body FROM parts WHERE name = 'app_state'");
    if (q.step()) opened.extras.app_state_json = std::string(q.column_blob(0));
  }

  // ORDER BY position replays the entries in the order they were saved, so each ordered map gets
  // back its original sequence.
  auto q = db.prepare("SELECT layer, key, body FROM cache ORDER BY layer, position");
  while (q.step()) {
    // Key and value each get their own Reader, and both must be read to their end once the entry
    // is decoded.
    codec::Reader key(q.column_blob(1));
    codec::Reader body(q.column_blob(2));
    switch (q.column_int(0)) {
      case kModels: {
        auto k = codec::decode_model_key(key);
        // insert_or_assign means that two entries with equal decoded keys leave the later one in
        // the map and raise no error.
        out.models_cache.insert_or_assign(k, codec::decode_mean_model(body));
        break;
      }
      case kNoise: {
        auto k = codec::decode_model_key(key);
        out.variance_cache.insert_or_assign(k, codec::decode_noise_record(body));
        break;
      }
      case kCurves: {
        auto k = codec::decode_curve_key(key);
        out.pod_curves_cache.insert_or_assign(k, codec::decode_curve_record(body));
        break;
      }
      case kSpectra: {
        auto k = codec::decode_spectrum_key(key);
        out.threshold_spectrum_cache.insert_or_assign(k, codec::decode_spectrum_record(body));
        break;
      }
      default: throw DecodeError("a cache entry names an unknown layer");
    }
    key.finish();
    body.finish();
  }
  return opened;
}

/// Opens a checked project read-only; `full_check` also runs SQLite's integrity check.
Database open_checked(const fs::path& path, bool full_check) {
  // The header check runs before SQLite opens the file, so a foreign or newer file gets its
  // specific message instead of an SQLite error.
  check_header(path);
  Database db = Database::open_read_only(path.string());
  if (full_check) {
    // With a limit of 1, the check stops at the first problem and returns that message, or "ok"
    // when it finds none.
    const std::string verdict = db.query_text("PRAGMA integrity_check(1)");
    if (verdict != "ok") throw DecodeError("SQLite's integrity check failed: " + verdict);
  }
  // The application id is read again through SQLite, which sees the database as SQLite itself
  // parses it.
  if (db.query_int("PRAGMA application_id") != kApplicationId) {
    throw ProjectError(fmt::format("{} is not a Tessaron project", display(path)));
  }
  return db;
}

// Wraps any decoding or SQLite failure into a single ProjectError message that names the file.
[[noreturn]] void damaged(const fs::path& path, const std::string& why) {
  throw ProjectError(fmt::format("{} is damaged and cannot be opened: {}", display(path), why));
}

}  // namespace

// The checks before the temporary file is created give specific messages for a missing folder or
// for a target that is not a regular file.
void save(const SimulationStudy& study, const std::filesystem::path& path, const ProjectExtras& extras) {
  auto fail = [&](const std::string& why) -> void {
    throw ProjectError(fmt::format("Cannot save the project {}: {}", display(path), why));
  };
  // A path such as "dir/" has an empty file name and would otherwise try to write to a folder.
  if (path.empty() || path.filename().empty()) fail("no file name");
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  const auto folder_status = fs::status(folder, ec);
  if (!fs::exists(folder_status)) fail(fmt::format("the folder {} does not exist", display(folder)));
  if (!fs::is_directory(folder_status)) fail(fmt::format("{} is not a folder", display(folder)));
  const auto target_status = fs::status(path, ec);
  if (fs::exists(target_status) && !fs::is_regular_file(target_status)) fail("it exists and is not a file");

  std::optional<TempFile> temp;
  try {
    temp.emplace(path);
  } catch (const std::exception& e) {
    fail(fmt::format("cannot create a file in {}: {}", display(folder), e.what()));
  }
  // A project saved again keeps the permissions its owner gave it.
  struct stat old_file {};
  // The mode is copied only when an old file exists. A new project keeps the 0666-less-umask mode
  // it was created with.
  if (::stat(path.c_str(), &old_file) == 0) ::chmod(temp->path().c_str(), old_file.st_mode & 07777);
  try {
    // SQLite builds the file in memory and this function writes it out:
    // every write and sync is then checked here with the system's reason
    // (a full disk, a size limit), which SQLite's own file layer does not
    // always keep. The temporary file is private until the rename.
    Database db = Database::open_memory();
    db.exec(fmt::format("PRAGMA page_size = 16384; PRAGMA application_id = {}; PRAGMA user_version = {}; "
                        "PRAGMA journal_mode = OFF;",
                        kApplicationId, kSchemaVersion));
    write_study(db, study, extras);
    // serialize returns the whole database as one byte image, which is written out below in a
    // single pass.
    const std::string image = db.serialize();
    db.close();
    write_and_sync(temp->path(), image);
    // The temporary file sits in the same folder as the target, so the rename stays within one
    // file system. At any moment the target path names either the old project or the fully synced
    // new one.
    if (::rename(temp->path().c_str(), path.c_str()) != 0) {
      throw std::runtime_error(fmt::format("cannot rename the new file into place: {}", errno_text()));
    }
    // Any exception thrown before this line leaves TempFile to delete its file.
    temp->release();
  } catch (const ProjectError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // The rename is done: the new project is in place. A failing folder sync
  // means it might not survive a power cut, which the caller should hear.
  try {
    // This runs after the rename, so failing here reports an error while the new file is already
    // in place.
    sync_path(folder, O_RDONLY | O_DIRECTORY, "the folder");
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// Decodes into a local study and moves it into the caller's study only after everything succeeded.
// Any exception therefore leaves `study` as it was.
OpenedProject open(const std::filesystem::path& path, SimulationStudy& study) {
  try {
    Database db = open_checked(path, true);
    SimulationStudy loaded;
    OpenedProject opened = read_study(db, loaded);
    study = std::move(loaded);
    return opened;
  } catch (const ProjectError&) {
    throw;
  } catch (const SqliteError& e) {
    damaged(path, e.what());
  } catch (const DecodeError& e) {
    damaged(path, e.what());
  } catch (const std::bad_alloc&) {
    // A length that passes its checks can still ask for more than memory allows. That is reported
    // as a damaged file, not passed on as bad_alloc.
    damaged(path, "it asks for more memory than there is");
  } catch (const std::exception& e) {
    // Parts that decode but do not fit together (a model that refuses its
    // stored numbers, ...): still a damaged file, never a crash.
    damaged(path, e.what());
  }
}

// Skips SQLite's integrity check and reads only the meta table, so it stays cheap even for large
// files.
ProjectInfo read_info(const std::filesystem::path& path) {
  try {
    Database db = open_checked(path, false);
    return read_meta(db);
  } catch (const ProjectError&) {
    throw;
  } catch (const SqliteError& e) {
    damaged(path, e.what());
  } catch (const DecodeError& e) {
    damaged(path, e.what());
  } catch (const std::exception& e) {
    damaged(path, e.what());
  }
}

}  // namespace project

void SimulationStudy::save(const std::filesystem::path& path) const { project::save(*this, path); }

// The OpenedProject that project::open returns is dropped here, so the stored extras and record
// are not returned by this function.
SimulationStudy SimulationStudy::open(const std::filesystem::path& path) {
  SimulationStudy study;
  project::open(path, study);
  return study;
}

}  // namespace tessaron
