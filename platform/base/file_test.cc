/*
 * Runs the file helpers against the real file system, inside a temporary directory made for each
 * test. Failures are provoked with real objects such as a FIFO, a link or a read-only descriptor,
 * and the expected texts are the system's own messages.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorlap {
namespace {

// Gives each test a fresh directory in dir_ and removes it with all its contents afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vorlap_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the whole content of a file; one that cannot be opened reads as an empty string.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(FileTest, UniqueFdClosesWhatItOwns) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // The move must leave a without a descriptor, or both destructors would close the same number.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, by b
  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd c(raw);
  EXPECT_EQ(c.Release(), raw);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released: still open
  ::close(raw);
}

TEST_F(FileTest, WriteAllWritesEverythingOrSaysHowFarItGot) {
  const std::string path = dir_ + "/f";
  Result<UniqueFd> fd = OpenRegular(AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(fd) << fd.error().message();
  const std::string big(1 << 20, 'x');
  size_t written = 0;
  EXPECT_FALSE(WriteAll(fd->get(), big, &written));
  EXPECT_EQ(written, big.size());
  EXPECT_EQ(Read(path), big);
  // A descriptor open for reading only: nothing written, the system's text.
  Result<UniqueFd> ro = OpenRegular(AT_FDCWD, path, O_RDONLY);
  ASSERT_TRUE(ro);
  // written still holds 1048576 from the first call, so the zero below shows that a failing call
  // sets it too.
  const Error err = WriteAll(ro->get(), "abc", &written);
  EXPECT_EQ(err.message(), "Bad file descriptor");
  EXPECT_EQ(written, 0u);
}

TEST_F(FileTest, OpenRegularRefusesAnythingButARegularFile) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (dir_ + "/link").c_str()), 0);
  // The target exists and is a regular file, so the link case can fail only because it is a link.
  std::ofstream(dir_ + "/target") << "x";
  // The link and the missing name fail in the open itself; the FIFO and the directory open and are
  // then refused by their file type.
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"fifo", "not a regular file"},  // and the open did not block
      {"link", "Too many levels of symbolic links"},
      {"missing", "No such file or directory"},
      {".", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UniqueFd> fd = OpenRegular(AT_FDCWD, dir_ + "/" + c.name, O_RDONLY);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), c.message);
  }
  EXPECT_TRUE(OpenRegular(AT_FDCWD, dir_ + "/target", O_RDONLY));
}

TEST_F(FileTest, MakeDirectoriesMakesTheMissingPartsOnly) {
  const std::string deep = dir_ + "/a/b/c";
  EXPECT_FALSE(MakeDirectories(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A usual umask such as 022 clears only group and other bits, so 0700 arrives unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(MakeDirectories(deep, 0700));  // already there

  std::ofstream(dir_ + "/file") << "x";
  const Error not_dir = MakeDirectories(dir_ + "/file", 0755);
  EXPECT_EQ(not_dir.message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_TRUE(not_dir.Is(ErrNotADirectory));
  // Here the file is an earlier part of the path: it passes the stat, and mkdir of "file/sub" then
  // fails with the system's capitalised text and without the ErrNotADirectory cause.
  const Error under_file = MakeDirectories(dir_ + "/file/sub", 0755);
  EXPECT_EQ(under_file.message(), "mkdir " + dir_ + "/file/sub: Not a directory");
  EXPECT_FALSE(under_file.Is(ErrNotADirectory));
}

TEST_F(FileTest, RenameAndSync) {
  std::ofstream(dir_ + "/from") << "data";
  Result<UniqueFd> fd = OpenRegular(AT_FDCWD, dir_ + "/from", O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_FALSE(Sync(fd->get()));
  EXPECT_FALSE(SyncData(fd->get()));
  EXPECT_FALSE(Rename(dir_ + "/from", dir_ + "/to"));
  EXPECT_EQ(Read(dir_ + "/to"), "data");
  // The first rename took the source name away, so the same call now fails.
  EXPECT_EQ(Rename(dir_ + "/from", dir_ + "/to").message(), "No such file or directory");
  EXPECT_EQ(Sync(-1).message(), "Bad file descriptor");
}

}  // namespace
}  // namespace vorlap
