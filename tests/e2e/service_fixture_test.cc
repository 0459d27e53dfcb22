#include "tests/e2e/service_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
    // What the short limit bounds is what never comes: the output the
    // error quotes is awaited first, however slowly the shell starts.
    if (!c.error.empty()) {
      ASSERT_TRUE((*p)->WaitForOutput("ready", limit));
    }
    const Error err = WaitUntilStarted(**p, c.start_line, c.error.empty() ? limit : short_limit);
    EXPECT_EQ(err.message(), c.error);
    (*p)->Signal(SIGKILL);
    (void)(*p)->Wait(limit);
  }
}

// A child dies with the test: its whole process group goes with the
// Subprocess, and it is killed when the thread that started it ends.
TEST(SubprocessTest, TheChildAndWhatItStartedDieWithTheTest) {
  const milliseconds limit(10'000);
  const auto gone = [&](pid_t pid) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      // Gone, or a zombie waiting for the process that adopted it.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  };
  {
    SCOPED_TRACE("process group");
    pid_t grandchild = 0;
    {
      auto p = Subprocess::Start("/bin/sh", {"-c", "sleep 1000 & echo started $!; wait"}, {"PATH=/usr/bin:/bin"});
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_TRUE((*p)->WaitForOutput("\n", limit));
      std::istringstream(((*p)->Stdout()).substr(8)) >> grandchild;
      ASSERT_GT(grandchild, 0) << (*p)->Stdout();
      EXPECT_EQ(::getpgid(grandchild), (*p)->pid()) << "the child leads a group of its own";
    }
    EXPECT_TRUE(gone(grandchild)) << "what the child started goes with it";
  }
  {
    SCOPED_TRACE("parent-death signal");
    std::unique_ptr<Subprocess> child;
    std::thread starter([&] {
      auto p = Subprocess::Start("/bin/sh", {"-c", "echo started; exec sleep 1000"}, {"PATH=/usr/bin:/bin"});
      ASSERT_TRUE(p) << p.error().message();
      child = std::move(*p);
    });
    starter.join();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(limit), 128 + SIGKILL) << "killed when its starter ended";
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
