// Install-time helper: writes the installed library folder into the
// library's folder record (see src/tessaron/study/gui.cpp) of an installed
// archive or program, so that tz_ui searches the installed tree.
//
//   relocate_library_dir FILE NEW_DIR
//
// The record is a marker followed by a NUL-terminated path in a buffer of
// fixed size; every occurrence in FILE is overwritten in place, the rest of
// the buffer filled with NULs. Exit status 0 when at least one record was
// rewritten.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: relocate_library_dir FILE NEW_DIR\n");
    return 2;
  }
  constexpr std::size_t kRecordSize = 4096;
  const std::string marker = "@@TESSARON_LIBRARY_DIR@@";
  const std::string dir = argv[2];
  if (marker.size() + dir.size() + 1 > kRecordSize) {
    std::fprintf(stderr, "relocate_library_dir: path too long: %s\n", argv[2]);
    return 1;
  }
  std::string bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "relocate_library_dir: cannot read %s\n", argv[1]);
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int rewritten = 0;
  for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + kRecordSize)) {
    if (at + kRecordSize > bytes.size()) break;
    std::string record = marker + dir;
    record.resize(kRecordSize, '\0');
    bytes.replace(at, kRecordSize, record);
    ++rewritten;
  }
  if (rewritten == 0) {
    std::fprintf(stderr, "relocate_library_dir: no library folder record in %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
