// vorlap_check_spool: prints, line by line, what the vorlap service makes of
// spool files: the metric and what is exported for it, or why the line is
// rejected. Exit status 0 when every line is accepted, 1 when a line is
// rejected or a file cannot be read, 2 for a bad command line.
//
//   vorlap_check_spool [-trein NUMBER] [FILE...]     (no FILE, or "-": standard input)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/errno_text.h"
#include "platform/base/file.h"
#include "platform/base/flags.h"
#include "tools/spool_check.h"

namespace {

// Copies standard input into a new temporary file (the spool reader reads
// regular files only) and returns its path; empty on failure.
std::string CopyStdinToTempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/vorlap_check_spool.XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp");
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    fmt::print(stderr, "vorlap_check_spool: cannot create a temporary file in {}: {}\n", path, vorlap::ErrnoText(errno));
    return {};
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    const vorlap::Error err = n < 0 ? vorlap::Error(vorlap::ErrnoText(errno))
                                    : vorlap::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)));
    if (err) {
      fmt::print(stderr, "vorlap_check_spool: copying standard input: {}\n", err.message());
      ::close(fd);
      ::unlink(path.c_str());
      return {};
    }
  }
  ::close(fd);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  vorlap::flags::FlagSet flags(argc > 0 ? argv[0] : "vorlap_check_spool", vorlap::flags::ErrorHandling::kExit);
  const char* env_trein = std::getenv("KIVO_RSU_NR");
  std::string* trein = flags.String("trein", env_trein != nullptr ? env_trein : "",
                                    "vehicle number shown in the attribute trein (default: $KIVO_RSU_NR)");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  (void)flags.Parse(args);
  std::vector<std::string> files = flags.Args();
  if (files.empty()) files.push_back("-");

  vorlap::tools::SpoolChecker checker(*trein);
  bool rejected = false;
  for (const std::string& file : files) {
    std::string path = file;
    std::string label = file;
    std::string temp;
    if (file == "-") {
      temp = CopyStdinToTempFile();
      if (temp.empty()) return 1;
      path = temp;
      label = "stdin";
    }
    std::string out;
    if (label.ends_with(".stat")) {
      out += fmt::format("{}: note: the service ignores files whose name ends in .stat\n", label);
      rejected = true;
    }
    const vorlap::tools::FileReport report = checker.CheckFile(path, label, out);
    if (!temp.empty()) ::unlink(temp.c_str());
    std::fwrite(out.data(), 1, out.size(), stdout);
    rejected = rejected || report.rejected > 0;
  }
  std::fflush(stdout);
  return rejected ? 1 : 0;
}
