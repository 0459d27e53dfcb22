/*
 * Builds one key tree by merging layers in a fixed order, so that what is merged later wins: first
 * the YAML files, then the environment variables under the prefix, then those named by the
 * caller's mapping. Each environment variable is turned into a small nested map, which lets it go
 * through the same merge as a file. If no file loads and at least one has failed, the work stops
 * before the environment is read. The command-line part only finds the path of a file and takes no
 * part in the merging.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/yaml_reader.h"
#include "platform/base/ascii.h"
#include "platform/base/errno_text.h"
#include "platform/base/flags.h"

extern char** environ;

namespace vorlap::config {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(ErrnoMessage(fmt::format("{} {}", op, path), err));
}

// Reads a whole file from the process's file system.
Result<std::string> ReadLocalFile(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer does not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SysError("open", path, errno);
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return SysError("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SysError("read", path, EISDIR);
  }
  // A device or FIFO could deliver without end (/dev/zero), a huge file
  // would cost many times its size as a YAML tree.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("read {}: not a regular file", path));
  }
  const auto too_large = [&] {
    return Error(fmt::format("read {}: larger than {} MiB", path, kMaxConfigFileBytes / (1024 * 1024)));
  };
  // A file of exactly the limit passes. A larger one is refused here before any of it is read.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    ::close(fd);
    return too_large();
  }
  char buf[16384];
  for (;;) {
    // Counted again before each read, since some regular files, such as those in /proc, report
    // size 0. The content passes the limit by at most one buffer before the load is refused.
    if (content.size() > kMaxConfigFileBytes) {  // grew while read
      ::close(fd);
      return too_large();
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any data did, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// "a.b.c" = v as nested maps {a: {b: {c: v}}}.
Value Nested(std::string_view path, std::string value) {
  std::vector<std::string_view> keys;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    // An empty part is kept as an empty key: "a..b" gives "a", "" and "b".
    keys.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Value node = Value::Text(std::move(value));
  // Wraps from the innermost key outwards: for "a.b" = 1 the node goes from 1 to {b: 1} to {a: {b:
  // 1}}.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    Value map = Value::MakeMap();
    map.Set(std::string(*key), std::move(node));
    node = std::move(map);
  }
  return node;
}

// Views into the process environment, not copies. They hold only until a variable is set or
// removed, so BuildTree copies each value it keeps.
struct EnvVar {
  std::string_view name;
  std::string_view value;
};

std::vector<EnvVar> Environment() {
  std::vector<EnvVar> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" has the value "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return vars;
}

// The key path of a prefixed variable: the rest of its name lower-cased, each
// "__" (left to right, without overlap) made ".".
std::string EnvKeyPath(std::string_view rest) {
  const std::string lower = AsciiStrToLower(rest);
  std::string path;
  for (size_t i = 0; i < lower.size(); ++i) {
    // Of three underscores the first two make the dot and the third stays: "A___B" becomes "a._b".
    if (lower[i] == '_' && i + 1 < lower.size() && lower[i + 1] == '_') {
      path.push_back('.');
      ++i;
    } else {
      path.push_back(lower[i]);
    }
  }
  return path;
}

}  // namespace

std::string DefaultConfigFilePath(std::string_view serviceName) {
  return fmt::format("/etc/kivo/{}.{}", serviceName, "yml");
}

Result<Value> BuildTree(std::string_view prefix, const FileSystem* fs, const std::vector<std::string>& paths,
                        const std::optional<EnvMapping>& mapping) {
  Value tree = Value::MakeMap();

  std::vector<Error> file_errors;
  bool loaded = false;
  for (const std::string& path : paths) {
    // A file system passed in gets the path unchanged; only the local read gets it normalised.
    Result<std::string> content = fs != nullptr ? fs->ReadFile(path) : ReadLocalFile(CleanPath(path));
    if (!content) {
      file_errors.push_back(content.error());
      continue;
    }
    Result<Value> layer = ParseYaml(*content);
    if (!layer) {
      file_errors.push_back(
          Error::WithCause(fmt::format("parse {}: {}", path, layer.error().message()), layer.error()));
      continue;
    }
    tree.Merge(std::move(*layer));
    loaded = true;
  }
  if (!loaded && !file_errors.empty()) return Error::Join(file_errors);

  const std::vector<EnvVar> env = Environment();
  // With an empty prefix this stays empty, and since each name starts with the empty text, the
  // whole environment enters the tree, PATH as "path".
  std::string env_prefix;
  if (!prefix.empty()) {
    env_prefix = AsciiStrToUpper(prefix) + "__";
  }
  // When two names fold to one key path, such as VORLAP__A and VORLAP__a, the later one in the
  // environment wins.
  for (const EnvVar& var : env) {
    if (!var.name.starts_with(env_prefix)) continue;
    const std::string path = EnvKeyPath(var.name.substr(env_prefix.size()));
    if (path.empty()) continue;
    tree.Merge(Nested(path, std::string(var.value)));
  }

  if (mapping) {
    // Walks the environment rather than the mapping, so a mapped name that is not set adds
    // nothing, while one set to an empty text still overrides the earlier layers.
    for (const EnvVar& var : env) {
      const auto it = mapping->find(std::string(var.name));
      if (it == mapping->end()) continue;
      tree.Merge(Nested(it->second, std::string(var.value)));
    }
  }
  return tree;
}

std::string getConfigFilePathFromFlag(std::string_view serviceName) {
  flags::FlagSet& set = flags::CommandLine();
  // The option has to exist before Parse runs, and its string is read only afterwards, so that a
  // path given on the command line is seen.
  const std::string* path = set.String("config", DefaultConfigFilePath(serviceName), "path to the configuration file");
  const std::vector<std::string>& args = flags::ProcessArgs();
  // Bad input ends the process inside Parse.
  (void)set.Parse(args.empty() ? std::vector<std::string>{} : std::vector<std::string>(args.begin() + 1, args.end()));
  return *path;
}

}  // namespace vorlap::config
