#include "tests/e2e/service_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TempDirTest, NamedForTheTestAndProcessAndRemovedEvenWhenLocked) {
  fs::path where;
  {
    TempDir dir("fixture");
    where = dir.path();
    EXPECT_EQ(where, fs::temp_directory_path() / ("fixture_e2e_" + std::to_string(::getpid())));
    EXPECT_TRUE(fs::is_directory(where));
    const std::string file = dir.WriteFile("a.yml", std::string("x: 1\n\0", 6));
    EXPECT_EQ(file, (where / "a.yml").string());
    EXPECT_EQ(ReadAll(file), std::string("x: 1\n\0", 6));
    dir.WriteFile("a.yml", "y");
    EXPECT_EQ(ReadAll(dir / "a.yml"), "y") << "replaced, not appended";
    fs::create_directories(dir / "sub");
    fs::permissions(where, fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(TempDirTest, StartsEmpty) {
  const fs::path where = fs::temp_directory_path() / ("fixture_e2e_" + std::to_string(::getpid()));
  fs::create_directories(where);
  std::ofstream(where / "left-over") << "x";
  TempDir dir("fixture");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteSpoolFileTest, RenamesIntoPlaceAndLeavesNothingElse) {
  TempDir dir("fixture");
  const fs::path spool = dir / "spool";
  WriteSpoolFile(spool, "app.txt", "app gauge x 1\n");  // creates the directory
  WriteSpoolFile(spool, "app.txt", "app gauge x 2\n");
  EXPECT_EQ(ReadAll(spool / "app.txt"), "app gauge x 2\n");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    names.push_back(e.path().lexically_relative(dir.path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"spool", "spool/app.txt"}));
}

TEST(WaitUntilStartedTest, WaitsForTheLineAndTheHandler) {
  const milliseconds limit(10'000);
  const milliseconds short_limit(300);
  const struct {
    const char* name;
    std::string script;
    std::string start_line;
    std::string error;  // empty: started
  } cases[] = {
      {"line and handler", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done", "ready", ""},
      {"handler only", "trap 'exit 0' TERM; while :; do sleep 0.05; done", "", ""},
      {"no such line", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done", "steady",
       "no \"steady\" in the output:\nready\n"},
      {"no handler", "echo ready; while :; do sleep 0.05; done", "ready",
       "SIGTERM is not handled; the output:\nready\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Subprocess::Start("/bin/sh", {"-c", c.script}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(p) << p.error().message();
    const Error err = WaitUntilStarted(**p, c.start_line, c.error.empty() ? limit : short_limit);
    EXPECT_EQ(err.message(), c.error);
    (*p)->Signal(SIGKILL);
    (void)(*p)->Wait(limit);
  }
}

TEST(StartServiceTest, AProgramThatCannotStartIsAnError) {
  TempDir dir("fixture");
  auto p =
      StartService((dir / "no-such-binary").string(), (dir / "vorlap.yml").string(), {}, "Started", milliseconds(300));
  EXPECT_FALSE(p);
}

}  // namespace
}  // namespace vorlap::e2e
