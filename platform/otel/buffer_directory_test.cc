#include "platform/otel/buffer_directory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vorlap::otel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BufferDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("buffer_directory_test_{}", ::getpid());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(BufferDirectoryTest, OneHolderAtATimeAndTheOtherIsNamed) {
  const std::string path = (dir_ / "state" / "buffer").string();
  EXPECT_TRUE(BufferDirectory::CheckNotInUse(path).ok()) << "nothing there yet";
  auto first = BufferDirectory::Open(path, /*make=*/true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream lock(fs::path(path) / kBufferLockFile);
  std::string pid;
  std::getline(lock, pid);
  EXPECT_EQ(pid, std::to_string(::getpid()));

  // A second holder (another open file description: another process as far
  // as the lock goes) is refused, and the check says the same.
  const std::string holder = fmt::format("(pid {})", ::getpid());
  for (const Error& err : {BufferDirectory::Open(path, true).error(), BufferDirectory::CheckNotInUse(path)}) {
    EXPECT_TRUE(err.Is(ErrBufferDirectoryInUse)) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(path));
    EXPECT_THAT(err.message(), HasSubstr(holder));
  }
  // The same directory through a link is the same directory.
  fs::create_directory_symlink(path, dir_ / "link");
  EXPECT_TRUE(BufferDirectory::Open((dir_ / "link").string(), true).error().Is(ErrBufferDirectoryInUse));

  first->reset();
  EXPECT_TRUE(BufferDirectory::CheckNotInUse(path).ok());
  EXPECT_TRUE(BufferDirectory::Open(path, true).ok()) << "free once the holder is gone";
}

TEST_F(BufferDirectoryTest, ALinkIsFollowedAtOpenOnlyAndADeletedDirectoryIsMadeAgainInPlace) {
  // The operator's link (a state directory moved elsewhere) is followed.
  fs::create_directories(dir_ / "big" / "buffer");
  fs::create_directory_symlink(dir_ / "big" / "buffer", dir_ / "buffer");
  fs::create_directories(dir_ / "marker");
  auto opened = BufferDirectory::Open((dir_ / "buffer").string(), /*make=*/false);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  BufferDirectory& d = **opened;
  EXPECT_TRUE(fs::exists(dir_ / "big" / "buffer" / kBufferLockFile));
  EXPECT_EQ(d.Check(), BufferDirectory::State::kSame);

  // The link is pointed elsewhere: the directory held is still the one.
  fs::remove(dir_ / "buffer");
  fs::create_directory_symlink(dir_ / "marker", dir_ / "buffer");
  EXPECT_EQ(d.Check(), BufferDirectory::State::kMoved);

  // Deleted: made again where it was, not where the link points now.
  fs::remove_all(dir_ / "big" / "buffer");
  EXPECT_EQ(d.Check(), BufferDirectory::State::kDeleted);
  ASSERT_TRUE(d.Remake().ok());
  EXPECT_TRUE(fs::exists(dir_ / "big" / "buffer" / kBufferLockFile));
  EXPECT_TRUE(fs::is_empty(dir_ / "marker"));

  // Its name taken by a link: not made again, nothing written through it.
  fs::remove_all(dir_ / "big" / "buffer");
  fs::create_directory_symlink(dir_ / "marker", dir_ / "big" / "buffer");
  const Error err = d.Remake();
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("link"));
  EXPECT_TRUE(fs::is_empty(dir_ / "marker"));
}

TEST_F(BufferDirectoryTest, AMissingDirectoryIsMadeOnlyWhenAsked) {
  const std::string path = (dir_ / "buffer").string();
  auto missing = BufferDirectory::Open(path, /*make=*/false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(BufferDirectory::IsMissing(missing.error()));
  EXPECT_FALSE(fs::exists(path));
  fs::create_directories(dir_);
  std::ofstream(path) << "a file";
  auto file = BufferDirectory::Open(path, /*make=*/true);
  ASSERT_FALSE(file.ok());
  EXPECT_FALSE(BufferDirectory::IsMissing(file.error()));
  EXPECT_THAT(file.error().message(), HasSubstr(path));
}

}  // namespace
}  // namespace vorlap::otel
