/*
 * Runs the on-disk log against real files below a temporary directory and checks what survives
 * reopening, damage and deletion. A typical test appends numbered records, destroys the log,
 * changes the directory behind its back, opens a second log on it, then drains that and compares
 * the data with what was written. The fixture derives meta and data from one number, so the
 * expected result can be rebuilt without storing it. Warnings from the logs a fixture opens gather
 * in one shared capture, so tests that loop over cases clear it and the directory before each
 * round.
 */
#include "platform/otel/segment_log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/log/testing/capture_writer.h"

namespace vorlap::otel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The log's directory is the child "buffer", which leaves room beside it for link targets and
// renamed directories. SetUp creates neither level, so the first Append has to make both.
class SegmentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, hence the removal before and after each.
    dir_ = fs::temp_directory_path() / fmt::format("segment_log_test_{}", ::getpid());
    fs::remove_all(dir_);
  }
  // Logs are locals of the test body, so they are destroyed before the directory is removed here.
  void TearDown() override { fs::remove_all(dir_); }

  // At the default of 200 bytes about four small records fit in a segment, so a handful of appends
  // is enough to start new ones. Tests that need all records in one file pass 1 << 20. Returns
  // null after a failed open, with the failure already recorded.
  std::unique_ptr<SegmentLog> Open(uint64_t max_segment_bytes = 200) {
    SegmentLogOptions o;
    o.directory = (dir_ / "buffer").string();
    o.max_segment_bytes = max_segment_bytes;
    o.warn = warnings_.Callback();
    auto log = SegmentLog::Open(std::move(o));
    EXPECT_TRUE(log.ok()) << log.error().message();
    return log.ok() ? std::move(*log) : nullptr;
  }

  // Every field follows from n: Meta(4) has time 1004, collection 4 and 40 points. Each n is
  // therefore a collection of its own; tests that need several records in one collection build the
  // meta by hand.
  static RecordMeta Meta(uint64_t n) { return RecordMeta{1'000 + n, n, static_cast<uint32_t>(n * 10), 0}; }
  // The padding varies the length with n: Data(3) is "record-3-xxx", 12 bytes, and Data(7) has no
  // padding at all. With 12 bytes of header and 24 of meta, the frame of record 3 takes 48 bytes.
  static std::string Data(uint64_t n) { return fmt::format("record-{}-{}", n, std::string(n % 7, 'x')); }

  // Reads and pops everything; the data in order.
  static std::vector<std::string> Drain(SegmentLog& log) {
    std::vector<std::string> out;
    while (!log.empty()) {
      Result<std::string> r = log.ReadFront();
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (r.ok()) out.push_back(*r);
      // Popped even when the read failed: otherwise the loop would meet the same record for ever.
      // An unreadable record is thus a test failure and a gap in the result.
      EXPECT_TRUE(log.PopFront().ok());
    }
    return out;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "buffer")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "buffer")) {
      // The lock file stays for as long as the directory is used.
      if (e.path().filename() != kBufferLockFile) names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order. Segment names are zero-padded, so sorting by text
    // gives write order, and digits sort before "position": front() is the oldest segment.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path NewestSegment() const { return dir_ / "buffer" / Files()[Files().size() - 2]; }  // "position" sorts last

  fs::path dir_;
  logger::testing::CaptureWriter warnings_;
};

TEST_F(SegmentLogTest, KeepsOrderAndPositionAcrossReopenAndEmptiesTheDirectory) {
  {
    auto log = Open();
    EXPECT_TRUE(log->empty());
    EXPECT_FALSE(fs::exists(dir_ / "buffer")) << "opening alone must not write";
    for (uint64_t n = 1; n <= 10; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n)).ok());
    // Frames 1 to 4 take 46 + 47 + 48 + 49 = 190 bytes and a fifth of 50 would pass 200. Records 5
    // to 8 fill the second segment with 192 bytes, and 9 and 10 go to a third.
    EXPECT_GT(log->segments(), 2u) << "200-byte segments";
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(*log->ReadFront(), Data(static_cast<uint64_t>(i + 1)));
      ASSERT_TRUE(log->PopFront().ok());
    }
  }
  auto log = Open();
  // Record 4 shares the first segment with the three done ones, so that file is still there. Only
  // the saved position keeps records 1 to 3 from coming back.
  ASSERT_EQ(log->records(), 7u);
  EXPECT_EQ(log->Front()->collection, 4u);
  EXPECT_EQ(log->Front()->time_unix_nano, 1'004u);
  EXPECT_EQ(log->max_collection(), 10u);
  ASSERT_TRUE(log->Append(Meta(11), Data(11)).ok());
  std::vector<std::string> want;
  for (uint64_t n = 4; n <= 11; ++n) want.push_back(Data(n));
  EXPECT_EQ(Drain(*log), want);
  EXPECT_THAT(Files(), ::testing::IsEmpty());
  EXPECT_THAT(warnings_.Lines(), ::testing::IsEmpty());
}

// Each case damages one segment of four records in a different way. The damage must cost at most
// the record it hits and give exactly one warning, even where the junk itself contains a frame's
// magic.
TEST_F(SegmentLogTest, DamageIsSkippedWithAWarningAndEveryIntactRecordKept) {
  const struct {
    const char* name;
    std::function<void(const fs::path& segment)> damage;
    std::vector<uint64_t> intact;  // of records 1..4, all in one segment
  } cases[] = {
      {"junk appended",
       [](const fs::path& s) { std::ofstream(s, std::ios::app | std::ios::binary) << "junk\x01\x02VLB1 more junk"; },
       {1, 2, 3, 4}},
      {"last record torn", [](const fs::path& s) { fs::resize_file(s, fs::file_size(s) - 3); }, {1, 2, 3}},
      {"middle record flipped",
       [](const fs::path& s) {
         std::fstream f(s, std::ios::in | std::ios::out | std::ios::binary);
         // The frames take 86, 87, 88 and 89 bytes, 350 in all, so the middle is offset 175.
         // Record 3 starts at 173, so the byte changed lies in its magic, and the scan has to find
         // record 4 at 261 without the help of record 3's length.
         f.seekp(static_cast<std::streamoff>(fs::file_size(s) / 2));
         f.put('\xA5');
       },
       {1, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    warnings_.Clear();
    {
      auto log = Open(1 << 20);
      for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n) + std::string(40, 'p')).ok());
    }
    const fs::path segment = dir_ / "buffer" / Files().front();
    c.damage(segment);
    auto log = Open(1 << 20);
    ASSERT_EQ(warnings_.Lines().size(), 1u);
    EXPECT_THAT(warnings_.Lines()[0], HasSubstr(segment.string()));
    EXPECT_THAT(warnings_.Lines()[0], HasSubstr("at offset "));
    // A new run appends behind the damage, in a segment of its own.
    ASSERT_TRUE(log->Append(Meta(5), Data(5)).ok());
    std::vector<std::string> want;
    for (uint64_t n : c.intact) want.push_back(Data(n) + std::string(40, 'p'));
    want.push_back(Data(5));
    EXPECT_EQ(Drain(*log), want);
  }
}

// Without a valid position the log cannot tell what was done, so it repeats records rather than
// risk losing them. The three frames take 141 bytes and share one segment, so record 1 is still on
// disk after its pop and is counted again.
TEST_F(SegmentLogTest, DamagedPositionSendsEverythingAgain) {
  {
    auto log = Open();
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n)).ok());
    ASSERT_TRUE(log->PopFront().ok());
  }
  std::ofstream(dir_ / "buffer" / "position", std::ios::binary | std::ios::trunc) << "garbage";
  auto log = Open();
  EXPECT_EQ(log->records(), 3u);
  ASSERT_EQ(warnings_.Lines().size(), 1u);
  EXPECT_THAT(warnings_.Lines()[0], HasSubstr("position"));
}

TEST_F(SegmentLogTest, DropOldestSegmentCountsWhatItDropped) {
  // Each frame takes 12 + 24 + 40 = 76 bytes and two would need 152, so every record gets its own
  // segment. The drop removes one record of collection 1 and leaves the other at the front.
  auto log = Open(100);
  // Two records of collection 1, then collection 2: several segments.
  ASSERT_TRUE(log->Append(RecordMeta{1, 1, 5, 0}, std::string(40, 'a')).ok());
  ASSERT_TRUE(log->Append(RecordMeta{1, 1, 6, 0}, std::string(40, 'b')).ok());
  ASSERT_TRUE(log->Append(RecordMeta{2, 2, 7, 0}, std::string(40, 'c')).ok());
  const uint64_t before = log->disk_bytes();
  const DropCount dropped = log->DropOldestSegment();
  EXPECT_EQ(dropped.records, 1u);
  EXPECT_EQ(dropped.points, 5u);
  EXPECT_LT(log->disk_bytes(), before);
  EXPECT_EQ(*log->ReadFront(), std::string(40, 'b'));
}

TEST_F(SegmentLogTest, UnusableDirectoryIsAnError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  SegmentLogOptions o;
  o.directory = (dir_ / "file" / "buffer").string();
  o.warn = [](std::string_view) {};
  // Not a directory: Open reports it; so does Append when Open was told
  // nothing (a directory that vanished and became a file).
  EXPECT_FALSE(SegmentLog::Open(o).ok());
  // This path does not exist yet, so Open succeeds with an empty log. The file put there
  // afterwards makes the first Append fail, and the failed record must not stay in memory.
  o.directory = (dir_ / "later").string();
  auto log = SegmentLog::Open(o);
  ASSERT_TRUE(log.ok());
  std::ofstream(dir_ / "later") << "now a file";
  EXPECT_FALSE((*log)->Append(Meta(1), Data(1)).ok());
  EXPECT_TRUE((*log)->empty());
}

TEST_F(SegmentLogTest, RandomDamageNeverYieldsARecordThatWasNotWritten) {
  // Overwrites, cuts and junk at random places: whatever is read back is a
  // record as written, in order, and every record whose bytes were not
  // touched is among them.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_);
    warnings_.Clear();
    std::vector<std::string> written;
    std::vector<std::pair<size_t, size_t>> extent;  // [begin, end) of each frame in the file
    {
      auto log = Open(1 << 20);
      size_t at = 0;
      for (uint64_t n = 1; n <= 6; ++n) {
        // The leading number makes every record distinct, even when the random length is zero. The
        // search further down relies on that to match what was read with what was written.
        written.push_back(fmt::format("{}:{}", n, std::string(rng() % 60, static_cast<char>('a' + n))));
        ASSERT_TRUE(log->Append(Meta(n), written.back()).ok());
        const size_t frame = kFrameHeaderBytes + kRecordMetaBytes + written.back().size();
        extent.emplace_back(at, at + frame);
        at += frame;
      }
    }
    const fs::path segment = dir_ / "buffer" / Files().front();
    std::string bytes;
    {
      std::ifstream in(segment, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The damaged range is half-open and starts out empty at the end of the file. Appended junk
    // leaves it so, which means that every record must then be read back.
    size_t damage_from = bytes.size();
    size_t damage_to = bytes.size();
    switch (rng() % 3) {
      case 0: {  // overwrite a run of bytes
        damage_from = rng() % bytes.size();
        damage_to = std::min(bytes.size(), damage_from + 1 + rng() % 20);
        for (size_t i = damage_from; i < damage_to; ++i) bytes[i] = static_cast<char>(rng());
        break;
      }
      case 1:  // cut the tail
        // The end of the range stays at the old file size, so each frame that reaches past the cut
        // counts as touched. A cut at 0 leaves an empty file and asks for no record back.
        damage_from = rng() % bytes.size();
        bytes.resize(damage_from);
        break;
      default:  // junk, sometimes with a frame's magic, appended
        bytes += rng() % 2 ? "VLB1\x30\x00\x00\x00junk" : "junk";
        break;
    }
    std::ofstream(segment, std::ios::binary | std::ios::trunc) << bytes;

    auto log = Open(1 << 20);
    const std::vector<std::string> read = Drain(*log);
    size_t next = 0;  // read back in order, each a record as written
    for (const std::string& r : read) {
      while (next < written.size() && written[next] != r) ++next;
      ASSERT_LT(next, written.size()) << "not written: " << r;
      // Stepping past the match makes a repeated or out-of-order record fail: after 3 has been
      // read, a 2 is no longer found and the search runs off the end.
      ++next;
    }
    for (size_t i = 0; i < written.size(); ++i) {
      // Two half-open ranges overlap only if each starts before the other ends. A frame at [48,
      // 96) is untouched by damage at [96, 100), since 96 > 96 is false. Touched records may be
      // missing but need not be: an overwrite can happen to put back the same bytes.
      const bool touched = extent[i].second > damage_from && extent[i].first < damage_to;
      if (!touched) {
        EXPECT_NE(std::find(read.begin(), read.end(), written[i]), read.end()) << "lost: " << i;
      }
    }
  }
}

TEST_F(SegmentLogTest, ForeignEntriesAreNamedOnceAndLeftAlone) {
  // What a tampered or shared directory may hold beside the log's own files.
  const struct {
    const char* name;
    const char* entry;                                // made in the directory
    std::function<void(const fs::path& entry)> make;  // how
    const char* kind;                                 // in the warning
  } cases[] = {
      {"link named like a segment", "0000000000000007.seg",
       [this](const fs::path& e) {
         // Its target holds an intact-looking segment: it must not be read.
         std::ofstream(dir_ / "target", std::ios::binary) << std::string("VLB1") + std::string(1300, 'z');
         fs::create_symlink(dir_ / "target", e);
       },
       "symbolic link"},
      {"link named position", "position",
       [this](const fs::path& e) {
         std::ofstream(dir_ / "target", std::ios::binary) << std::string(20, '\0');
         fs::create_symlink(dir_ / "target", e);
       },
       "symbolic link"},
      {"directory named like a segment", "0000000000000003.seg", [](const fs::path& e) { fs::create_directory(e); },
       "directory"},
      {"FIFO named like a segment", "0000000000000004.seg",
       [](const fs::path& e) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }, "FIFO"},
      {"FIFO named position", "position", [](const fs::path& e) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }, "FIFO"},
      {"file of another name", "notes.txt", [](const fs::path& e) { std::ofstream(e) << "hello"; },
       "not a buffer file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    warnings_.Clear();
    // A backlog from an earlier run beside the foreign entry.
    {
      auto log = Open();
      for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n)).ok());
    }
    const fs::path entry = dir_ / "buffer" / c.entry;
    // Making a link, directory or FIFO fails when the name is taken, so it is freed first.
    // exists() follows links and calls a dangling one missing, which is why is_symlink() is asked
    // as well.
    if (fs::is_symlink(entry) || fs::exists(entry)) fs::remove(entry);
    c.make(entry);
    auto log = Open();  // a FIFO would block here if it were opened for reading
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(warnings_.Lines().size(), 1u) << ::testing::PrintToString(warnings_.Lines());
    EXPECT_THAT(warnings_.Lines()[0], HasSubstr(c.entry));
    EXPECT_THAT(warnings_.Lines()[0], HasSubstr(c.kind));
    EXPECT_THAT(warnings_.Lines()[0], HasSubstr("left alone"));
    EXPECT_EQ(log->records(), 3u);
    // The disk buffer keeps working: new records go to new segments.
    for (uint64_t n = 4; n <= 12; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n)).ok());
    // The appends above need three new segments: records 4 to 7 take 195 bytes, 8 to 11 take 192,
    // and 12 starts another. Numbers counted up from the first segment would meet the foreign 3
    // and 4, and the log has to cope with that.
    std::vector<std::string> got;
    // Drain is not used here because it expects every PopFront to succeed, which does not hold
    // when "position" is a foreign entry.
    while (!log->empty()) {
      Result<std::string> r = log->ReadFront();
      ASSERT_TRUE(r.ok()) << r.error().message();
      got.push_back(*r);
      (void)log->PopFront();  // a foreign "position" cannot be written: the records are done all the same
    }
    std::vector<std::string> want;
    for (uint64_t n = 1; n <= 12; ++n) want.push_back(Data(n));
    EXPECT_EQ(got, want);
    EXPECT_TRUE(fs::is_symlink(entry) || fs::exists(entry)) << "the foreign entry must be left where it was";
    if (fs::exists(dir_ / "target")) {
      EXPECT_TRUE(fs::is_regular_file(dir_ / "target"));
      EXPECT_NE(fs::file_size(dir_ / "target"), 0u) << "a link's target is never written";
    }
  }
}

TEST_F(SegmentLogTest, DirectoryDeletedWhileRecordsWaitIsMadeAgainAndTheLossReported) {
  auto log = Open();
  ASSERT_TRUE(log->Append(RecordMeta{1, 1, 5, 0}, Data(1)).ok());
  ASSERT_TRUE(log->Append(RecordMeta{1, 1, 6, 0}, Data(2)).ok());  // the same collection, a second record
  ASSERT_TRUE(log->Append(RecordMeta{2, 2, 7, 0}, Data(3)).ok());
  // On POSIX a write to a deleted file that is still open succeeds, so the loss does not show up
  // as a write error. The log has to look for its files.
  fs::remove_all(dir_ / "buffer");

  ASSERT_TRUE(log->Append(Meta(4), Data(4)).ok()) << "the next write makes the directory again";
  EXPECT_TRUE(fs::is_directory(dir_ / "buffer"));
  ASSERT_EQ(warnings_.Lines().size(), 1u) << ::testing::PrintToString(warnings_.Lines());
  // The three lost records belong to collections 1 and 2 and hold 5 + 6 + 7 = 18 points. The
  // warning counts collections, whereas TakeLost also gives the 3 records.
  EXPECT_THAT(warnings_.Lines()[0], HasSubstr("2 collections (18 data points) were lost"));
  EXPECT_THAT(warnings_.Lines()[0], HasSubstr("deleted"));
  const DropCount lost = log->TakeLost();
  EXPECT_EQ(lost.records, 3u);
  EXPECT_EQ(lost.collections, 2u);
  EXPECT_EQ(lost.points, 18u);
  EXPECT_EQ(log->TakeLost().records, 0u) << "counted once";
  // Record 4 was appended by the same call that noticed the loss, so it must be neither counted as
  // lost nor dropped with the others.
  EXPECT_EQ(Drain(*log), std::vector<std::string>{Data(4)});
  EXPECT_EQ(warnings_.Lines().size(), 1u) << "no warning per lost record";
}

TEST_F(SegmentLogTest, DeletedSegmentIsNoticedBeforeItIsRead) {
  auto log = Open(1 << 20);
  for (uint64_t n = 1; n <= 15; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n)).ok());
  // Only the files go; the directory and its lock file stay. The loss must therefore be noticed
  // from the missing segment, and by TakeLost alone, as no Append follows.
  for (const std::string& f : Files()) fs::remove(dir_ / "buffer" / f);
  const DropCount lost = log->TakeLost();
  EXPECT_EQ(lost.collections, 15u);
  EXPECT_TRUE(log->empty()) << "nothing is left to fail one by one";
  ASSERT_EQ(warnings_.Lines().size(), 1u);
  EXPECT_THAT(warnings_.Lines()[0], HasSubstr("15 collections"));
}

// The buffer directory's path is made to name another directory (the
// marker stands in for /etc) while records wait: the log goes on with the
// directory it opened, or with nothing, and never creates or removes a file
// through the path.
TEST_F(SegmentLogTest, APathSwappedForALinkIsNeverWrittenThrough) {
  const struct {
    const char* name;
    bool keep_old;  // the directory is renamed away (its records stay) rather than deleted
  } cases[] = {
      {"renamed away, a link in its place", true},
      {"deleted, a link in its place", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    warnings_.Clear();
    const fs::path marker = dir_ / "marker";
    fs::create_directories(marker);
    std::ofstream(marker / "passwd") << "root:x:0:0\n";
    auto log = Open();
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(log->Append(Meta(n), Data(n)).ok());
    if (c.keep_old) {
      // An open directory handle follows the directory itself, not its name, so the log can still
      // reach its files after the rename.
      fs::rename(dir_ / "buffer", dir_ / "old");
    } else {
      fs::remove_all(dir_ / "buffer");
    }
    fs::create_directory_symlink(marker, dir_ / "buffer");

    std::vector<std::string> want;
    if (c.keep_old) {
      // Record 4 still fits in the open segment (190 bytes), but the rest start three new ones.
      // Files are therefore created, not just extended, while the path is a link.
      for (uint64_t n = 1; n <= 12; ++n) ASSERT_TRUE(log->Append(Meta(n + 3), Data(n + 3)).ok());
      for (uint64_t n = 1; n <= 15; ++n) want.push_back(Data(n));
    } else {
      // The held directory is gone and the path is now a link, which the log must refuse rather
      // than follow. The record refused here is not among the 3 lost, and nothing remains to
      // drain.
      EXPECT_FALSE(log->Append(Meta(4), Data(4)).ok()) << "no directory to write in";
      EXPECT_EQ(log->TakeLost().records, 3u);
    }
    EXPECT_EQ(Drain(*log), want);
    // The log is destroyed before the directories are listed, so anything its destructor did to
    // them would show too.
    log.reset();
    std::vector<std::string> in_marker;
    for (const auto& e : fs::directory_iterator(marker)) in_marker.push_back(e.path().filename().string());
    EXPECT_THAT(in_marker, ::testing::ElementsAre("passwd")) << "nothing made or removed through the link";
    if (c.keep_old) {
      // One warning has to cover all twelve appends and the drain, not one for each operation.
      EXPECT_EQ(warnings_.Count("no longer names the buffer directory"), 1)
          << ::testing::PrintToString(warnings_.Lines());
      std::vector<std::string> in_old;
      // Listed directly because Files() looks in "buffer", which now leads to the marker, and
      // because it hides the lock file expected here.
      for (const auto& e : fs::directory_iterator(dir_ / "old")) in_old.push_back(e.path().filename().string());
      EXPECT_THAT(in_old, ::testing::ElementsAre(kBufferLockFile)) << "drained where it was written";
    }
  }
}

}  // namespace
}  // namespace vorlap::otel
