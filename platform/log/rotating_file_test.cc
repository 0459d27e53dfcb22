/*
 * Checks a size-rotated log writer against real files in a scratch directory. Two tests call the
 * naming functions alone; the others write lines through a writer, then compare file contents,
 * modes and directory listings. The fixture's fake clock stands still unless a test advances it,
 * which makes backup names exact strings. Clean-up runs on the writer's own thread, so a test
 * waits for it, or destroys the writer, before it looks at which backups remain.
 */
#include "platform/log/rotating_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorlap::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2024-12-06T08:02:06.040Z
constexpr Time kT0{1733472126, 40000000};

// A missing file reads as an empty string, the same as an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held; the stream's destructor has flushed the text by the time this
// returns.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The mask drops the file-type bits, leaving a value that compares with plain octal permissions.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel processes out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("rotating_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default limits stay in force: three backups and 24 hours, which the clean-up tests count
  // on. The writer keeps a pointer to clocks_, so it must be destroyed before the fixture.
  std::unique_ptr<RotatingFile> Make(fs::path file, int64_t max_bytes) {
    RotatingFile::Options o;
    o.filename = file.string();
    o.max_bytes = max_bytes;
    o.clocks = &clocks_;
    return std::make_unique<RotatingFile>(std::move(o));
  }

  // The names in dir_ (no directories).
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order. Sorted, backups run from oldest to newest and come
    // before "app.log", as '-' sorts before '.'.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Moves the writer's clock on by whole seconds.
  void Advance(int64_t seconds) { clocks_.Advance(std::chrono::seconds(seconds)); }

  fs::path dir_;
  FakeClocks clocks_{TimespecNanos(kT0.sec, kT0.nsec)};  // read by the clean-up thread too
};

// The time goes before the last dot of the base name; a dot in a directory name must not count, as
// in "/var/log.d/vorlap".
TEST(RotatingFileNameTest, BackupNames) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"app.log", "app-2024-12-06T08-02-06.040.log"},
      {"vorlap", "vorlap-2024-12-06T08-02-06.040"},
      {"a.b.log", "a.b-2024-12-06T08-02-06.040.log"},
      {"/var/log/x.d/app.log", "/var/log/x.d/app-2024-12-06T08-02-06.040.log"},
      {"/var/log.d/vorlap", "/var/log.d/vorlap-2024-12-06T08-02-06.040"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(RotatingFile::BackupName(c.file, kT0), c.want);
  }
}

// Clean-up may delete whatever is read as a backup, so a name wrongly accepted here could cost an
// unrelated file, or the live log itself.
TEST(RotatingFileNameTest, BackupTimesAreReadBackOrRefused) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"app-2024-12-06T08-02-06.040.log", true},
      {"app-2024-12-06T08-02-06.040.log.gz", true},
      {"app-2024-02-29T23-59-59.999.log", true},
      {"app-2023-02-29T08-02-06.040.log", false},  // no such day
      {"app-2024-13-06T08-02-06.040.log", false},
      {"app-2024-12-06T24-02-06.040.log", false},
      {"app-2024-12-06T08-02-06.04.log", false},
      {"app-2024-12-06T08:02:06.040.log", false},
      {"app-2024-12-06T08-02-06.040.txt", false},
      {"app2-2024-12-06T08-02-06.040.log", false},
      {"app.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RotatingFile::BackupTime("/logs/app.log", c.name).has_value(), c.ok);
  }
  // The round trip is exact because kT0 falls on a whole millisecond, the finest step a name
  // holds.
  const auto t = RotatingFile::BackupTime("/logs/app.log", "app-2024-12-06T08-02-06.040.log");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->sec, kT0.sec);
  EXPECT_EQ(t->nsec, kT0.nsec);
}

TEST_F(RotatingFileTest, OpensAtFirstWriteCreatingDirectoriesAndAPrivateFile) {
  const fs::path file = dir_ / "a" / "b" / "app.log";
  auto w = Make(file, 1000);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // An Error converts to true when something failed, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(w->Write("one\n"));
  ASSERT_FALSE(w->Write("two\n"));
  EXPECT_EQ(ReadFile(file), "one\ntwo\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir_ / "a"), 0755u & ~0022u);  // the test runs with umask 022 or stricter
  EXPECT_EQ(Mode(dir_ / "a" / "b"), Mode(dir_ / "a"));
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  const fs::path file = dir_ / "app.log";
  auto w = Make(file, 10);
  ASSERT_FALSE(w->Write("12345\n"));
  ASSERT_FALSE(w->Write("abc\n"));  // exactly 10: no rotation
  ::chmod(file.c_str(), 0640);
  ASSERT_FALSE(w->Write("x\n"));  // 12 > 10: rotate first
  w->WaitForCleanup();
  EXPECT_THAT(Names(), ElementsAre("app-2024-12-06T08-02-06.040.log", "app.log"));
  EXPECT_EQ(ReadFile(dir_ / "app-2024-12-06T08-02-06.040.log"), "12345\nabc\n");
  EXPECT_EQ(ReadFile(file), "x\n");
  // A brand-new file would have 0600, so 0640 can only have been copied.
  EXPECT_EQ(Mode(file), 0640u);  // the old file's mode
}

TEST_F(RotatingFileTest, ExistingFileAppendedOrRotatedAtOpen) {
  const fs::path file = dir_ / "app.log";
  WriteFile(file, "12345\n");
  {
    auto w = Make(file, 10);
    // An already open file may be filled to exactly the limit, but at opening, reaching it is
    // enough to rotate.
    ASSERT_FALSE(w->Write("abc\n"));  // 6 + 4 reaches the limit: rotated at opening
    w->WaitForCleanup();
  }
  EXPECT_EQ(ReadFile(file), "abc\n");
  EXPECT_EQ(ReadFile(dir_ / "app-2024-12-06T08-02-06.040.log"), "12345\n");
  {
    Advance(1);
    auto w = Make(file, 10);
    ASSERT_FALSE(w->Write("ab\n"));  // 4 + 3 < 10: appended
  }
  EXPECT_EQ(ReadFile(file), "abc\nab\n");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(RotatingFileTest, EntryLongerThanTheLimitIsNotWritten) {
  const fs::path file = dir_ / "app.log";
  auto w = Make(file, 4);
  ASSERT_FALSE(w->Write("ab\n"));
  // Six bytes can never fit a limit of four. The refusal must not block later writes: the next
  // line makes 3 + 2 = 5, which rotates as usual.
  EXPECT_TRUE(w->Write("abcde\n"));
  ASSERT_FALSE(w->Write("c\n"));
  w->WaitForCleanup();
  EXPECT_EQ(ReadFile(file), "c\n");
  EXPECT_EQ(Names().size(), 2u);  // app.log and one backup holding "ab\n"
}

// A write cut short (here by a file size limit, as by a full disk) leaves a
// torn line; the next record starts on a line of its own, also when the torn
// file is opened afresh by another writer.
TEST_F(RotatingFileTest, RecordAfterATornLineStartsOnALineOfItsOwn) {
  const fs::path file = dir_ / "app.log";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process; ignored, it lets the write fail with an error
  // instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  {
    auto w = Make(file, 1024 * 1024);
    ASSERT_FALSE(w->Write("first record\n"));
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. "first
    // record\n" takes 13 of the 20 bytes, leaving 7.
    small.rlim_cur = 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_TRUE(w->Write("second record\n"));  // 7 bytes fit, then the limit
    EXPECT_TRUE(w->Write("third record\n"));   // nothing fits
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(w->Write("fourth record\n"));
    ASSERT_FALSE(w->Write("fifth record\n"));
  }
  // Two failed writes still lead to a single added line feed, and the fifth record gets none.
  EXPECT_EQ(ReadFile(file), "first record\nsecond \nfourth record\nfifth record\n");

  // This writer saw no failure itself, so it has to find the torn end in the file.
  WriteFile(file, "torn");
  auto w = Make(file, 1024 * 1024);
  ASSERT_FALSE(w->Write("next\n"));
  EXPECT_EQ(ReadFile(file), "torn\nnext\n");
  std::signal(SIGXFSZ, old_handler);
}

// With the clock standing still, the second rotation finds the .040 name taken and moves on to
// .041.
TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryBackup) {
  const fs::path file = dir_ / "app.log";
  auto w = Make(file, 2);  // every line of two bytes rotates the one before
  for (const char* line : {"a\n", "b\n", "c\n"}) ASSERT_FALSE(w->Write(line));
  w->WaitForCleanup();
  EXPECT_THAT(Names(), ElementsAre("app-2024-12-06T08-02-06.040.log", "app-2024-12-06T08-02-06.041.log", "app.log"));
  EXPECT_EQ(ReadFile(dir_ / "app-2024-12-06T08-02-06.040.log"), "a\n");
  EXPECT_EQ(ReadFile(dir_ / "app-2024-12-06T08-02-06.041.log"), "b\n");
  EXPECT_EQ(ReadFile(file), "c\n");
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackups) {
  const fs::path file = dir_ / "app.log";
  WriteFile(dir_ / "other.log", "unrelated");
  // Dated one second before the clock's start, so it is the oldest and the first to go.
  WriteFile(dir_ / "app-2024-12-06T08-02-05.000.log.gz", "compressed, oldest");
  auto w = Make(file, 2);
  ASSERT_FALSE(w->Write("0\n"));
  for (const char* line : {"1\n", "2\n", "3\n"}) {
    Advance(1);
    ASSERT_FALSE(w->Write(line));
    w->WaitForCleanup();
  }
  // Three rotations: the compressed backup is the fourth and goes.
  EXPECT_THAT(Names(), ElementsAre("app-2024-12-06T08-02-07.040.log", "app-2024-12-06T08-02-08.040.log",
                                   "app-2024-12-06T08-02-09.040.log", "app.log", "other.log"));
  Advance(1);
  ASSERT_FALSE(w->Write("4\n"));
  w->WaitForCleanup();
  EXPECT_THAT(Names(), ElementsAre("app-2024-12-06T08-02-08.040.log", "app-2024-12-06T08-02-09.040.log",
                                   "app-2024-12-06T08-02-10.040.log", "app.log", "other.log"));
  // A backup bears the time of its rotation, not of its content: "3\n" was written at second 09
  // and rotated at 10.
  EXPECT_EQ(ReadFile(dir_ / "app-2024-12-06T08-02-10.040.log"), "3\n");
}

// The two files lie one millisecond either side of the 24-hour cutoff, and are too few for the
// count limit to matter. No rotation happens, so opening alone must start the clean-up.
TEST_F(RotatingFileTest, BackupsOlderThanADayDeletedAtFirstOpen) {
  const fs::path file = dir_ / "app.log";
  WriteFile(dir_ / "app-2024-12-05T08-02-06.039.log", "25h old");
  WriteFile(dir_ / "app-2024-12-05T08-02-06.041.log.gz", "just under a day");
  fs::create_directory(dir_ / "app-2024-12-01T00-00-00.000.log");  // not a file: left alone
  auto w = Make(file, 100);
  ASSERT_FALSE(w->Write("x\n"));
  w->WaitForCleanup();
  EXPECT_THAT(Names(), UnorderedElementsAre("app-2024-12-05T08-02-06.041.log.gz", "app-2024-12-01T00-00-00.000.log",
                                            "app.log"));
}

TEST_F(RotatingFileTest, ConcurrentWritesKeepWholeLines) {
  const fs::path file = dir_ / "app.log";
  // Lines are 100 bytes, so a file takes 40 of them (4000 bytes) and the next would make 4100; the
  // 800 lines force many rotations while threads compete.
  auto w = Make(file, 4096);
  const std::string line(99, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_FALSE(w->Write(line + "\n"));
    });
  }
  for (auto& t : threads) t.join();
  // Without this wait, clean-up could delete files while the loop below is reading them.
  w->WaitForCleanup();
  // Every file, the backups included, holds whole lines and stays within the limit.
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string text = ReadFile(e.path());
    EXPECT_LE(text.size(), 4096u);
    EXPECT_EQ(text.size() % 100, 0u);
    lines += text.size() / 100;
  }
  // Only three backups are kept, so not all 800 lines survive; but none was torn.
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace vorlap::logger
