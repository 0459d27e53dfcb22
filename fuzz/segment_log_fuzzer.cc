// Fuzz target of the export buffer's files as a power cut, a full disk or a
// stray tool may leave them. Each input writes a few records through
// SegmentLog (small segments, so there are several), then damages the files
// as the rest of the input says: bytes flipped, files cut short, junk
// appended, a position file of its own. The log is then opened again and
// drained. Checks:
//  - Open succeeds on a directory it can list, and the drain ends: every
//    ReadFront either reads or fails, and every PopFront removes one record;
//  - a record read back is one that was written, whole (its meta and data
//    match), and records come back in the order written;
//  - without damage, every record comes back;
//  - the drained directory is empty.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/crc32c.h"
#include "platform/otel/segment_log.h"

namespace {

using vorlap::otel::RecordMeta;
using vorlap::otel::SegmentLog;
using vorlap::otel::SegmentLogOptions;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::string& ScratchDir() {
  static const std::string* dir = [] {
    // In memory where there is a tmpfs: every append syncs.
    char shm[] = "/dev/shm/segment_fuzz_XXXXXX";
    char tmp[] = "/tmp/segment_fuzz_XXXXXX";
    char* tmpl = ::mkdtemp(shm) != nullptr ? shm : tmp;
    if (tmpl == tmp && ::mkdtemp(tmp) == nullptr) Fail("mkdtemp");
    return new std::string(std::string(tmpl) + "/buffer");
  }();
  return *dir;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

void Clear(const std::string& dir) {
  for (const std::string& name : Files(dir)) ::unlink((dir + "/" + name).c_str());
}

std::string Read(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void Write(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open scratch file");
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Fail("write scratch file");
  ::close(fd);
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads input bytes in order; past the end every read is 0.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
};

struct Written {
  RecordMeta meta;
  std::string data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = ScratchDir();
  Clear(dir);
  Input in{data, size};
  auto ignore = [](std::string_view) {};
  const SegmentLogOptions options{dir, 256, ignore};

  // Records, written as the queue writes them.
  std::vector<Written> written;
  {
    auto log = SegmentLog::Open(options);
    if (!log) Fail("open of an empty directory failed");
    const int records = in.Byte() % 16;
    for (int i = 0; i < records; ++i) {
      const size_t len = in.Byte() % 200;
      std::string bytes;
      for (size_t j = 0; j < len; ++j) bytes.push_back(static_cast<char>(in.Byte()));
      const RecordMeta meta{1'700'000'000'000'000'000ull + static_cast<uint64_t>(i), static_cast<uint64_t>(i + 1),
                            static_cast<uint32_t>(len), static_cast<uint32_t>(len * 3)};
      if ((*log)->Append(meta, bytes)) Fail("append failed");
      written.push_back({meta, std::move(bytes)});
    }
  }

  // Damage: each op names a file by position among the directory's files.
  bool damaged = false;
  while (in.n > 0) {
    const uint8_t op = in.Byte() % 5;
    const uint8_t which = in.Byte();
    const uint16_t at = in.U16();
    const uint8_t value = in.Byte();
    std::vector<std::string> names = Files(dir);
    if (op == 4) {
      // A position of its own: valid checksum, any segment and offset.
      std::string pos;
      PutU64(pos, which % 4);
      PutU64(pos, at);
      const uint32_t crc = vorlap::Crc32c(pos);
      for (int i = 0; i < 4; ++i) pos.push_back(static_cast<char>(crc >> (8 * i)));
      if (value % 2) pos.resize(value % 20);  // or a torn one
      ::mkdir(dir.c_str(), 0700);
      Write(dir + "/position", pos);
      damaged = true;
      continue;
    }
    if (names.empty()) continue;
    const std::string path = dir + "/" + names[which % names.size()];
    std::string bytes = Read(path);
    switch (op) {
      case 0:  // a flipped byte
        if (!bytes.empty()) bytes[at % bytes.size()] ^= static_cast<char>(value | 1);
        break;
      case 1:  // cut short
        bytes.resize(bytes.empty() ? 0 : at % bytes.size());
        break;
      case 2:  // junk, with a magic in it now and then
        bytes.append(value % 2 ? "VLB1" : "", value % 2 ? 4 : 0);
        bytes.append(at % 64, static_cast<char>(value));
        break;
      case 3:  // a frame header claiming a length
        bytes.append("VLB1");
        PutU64(bytes, at | (static_cast<uint64_t>(value) << 24));
        break;
    }
    Write(path, bytes);
    damaged = true;
  }

  // Open again and drain.
  auto log = SegmentLog::Open(options);
  if (!log) Fail("reopen failed");
  size_t next = 0;  // records come back in write order
  size_t read_back = 0;
  while (!(*log)->empty()) {
    const size_t before = (*log)->records();
    const RecordMeta meta = *(*log)->Front();
    auto got = (*log)->ReadFront();
    if (got.ok()) {
      while (next < written.size() && written[next].meta.collection != meta.collection) ++next;
      if (next == written.size()) Fail("a record read back was not written, or came out of order");
      const Written& w = written[next];
      if (meta.time_unix_nano != w.meta.time_unix_nano || meta.points != w.meta.points ||
          meta.raw_size != w.meta.raw_size || *got != w.data) {
        Fail("a record read back differs from the one written");
      }
      ++next;
      ++read_back;
    }
    (void)(*log)->PopFront();
    if ((*log)->records() + 1 != before) Fail("PopFront did not remove one record");
  }
  if (!damaged && read_back != written.size()) Fail("a record written was lost without damage");
  // The lock file stays while the directory is in use; nothing else may.
  for (const std::string& name : Files(dir)) {
    if (name != vorlap::otel::kBufferLockFile) Fail("the drained directory is not empty");
  }
  return 0;
}
