/*
 * Checks the loader from end to end: the tests write YAML files or use an in-memory file system,
 * set environment variables, load into a record and compare the record or the exact error text.
 * Tables hold most of the cases, and each case gets a new record, so no value leaks from one to
 * the next. The environment and the temporary directory are shared by the whole process, so
 * ScopedEnv and the LoaderTest fixture clean them around the tests. Later tests bind a small
 * record of their own to check how YAML values convert to each member type, and feed in documents
 * the parser must refuse.
 */
#include "config/loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/config.h"
#include "platform/base/duration.h"

extern char** environ;

namespace vorlap::config {
namespace {

using internal::Config;

// One line per record, so a table can state the whole expected outcome.
std::string Summary(const Config& c) {
  std::string files;
  for (const auto& f : c.Logging.LogFiles) {
    // An absent optional shows as "-", which keeps it apart from one that is set to an empty text.
    files += fmt::format("[{} {} {}]", f.Filename, f.LevelFilter.value_or("-"),
                         f.SizeLimit ? std::to_string(*f.SizeLimit) : "-");
  }
  return fmt::format("port={} otel={} spool={} read={} scrape={} level={} nostdout={} fmt={} files={}", c.Service.Port,
                     c.OTelEndpoint, c.SpoolDirectory, FormatDuration(c.ReadInterval), FormatDuration(c.ScrapeInterval),
                     c.Logging.StdoutLevel, c.Logging.DisableStdout, c.Logging.StdoutFormatter, files);
}

// The summary of a record no layer has touched: port 0, both intervals 0s, the texts empty,
// nostdout false and no log files. Cases whose input must change nothing expect this text.
const std::string kEmpty = Summary(Config{});

// Sets environment variables for one test and removes them afterwards; starts
// from an environment without any variable the loader would take.
class ScopedEnv {
 public:
  // The names are collected first and removed in a second loop, because unsetenv changes the very
  // array that the first loop walks.
  ScopedEnv() {
    std::vector<std::string> stale;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      // Both letter cases of the prefix are cleared, since one case of the table sets the
      // lower-case form to show that it is ignored. Variables removed here are not put back
      // afterwards.
      if (name.starts_with("VORLAP__") || name.starts_with("vorlap__") || name == "OTEL_ENDPOINT") {
        stale.push_back(name);
      }
    }
    for (const auto& name : stale) ::unsetenv(name.c_str());
  }
  // Unsetting a name twice does no harm, so a name that was set twice needs no special care.
  ~ScopedEnv() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  // The last argument of setenv makes it overwrite a value that is already there.
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("config_test_{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  // Runs after each test, so a test finds only the files it wrote itself.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream is a temporary that is closed at the end of this statement, so the content is on
    // file before the path is returned. Writing to a name again replaces the old content, which
    // the table below relies on when its cases reuse "c0.yml".
    std::ofstream(path) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

// The right-hand side is a key path without any prefix, in the spelling of the YAML files.
const EnvMapping kOtelMapping{{"OTEL_ENDPOINT", "otel_endpoint"}};

TEST_F(LoaderTest, LayersOverrideKeyByKey) {
  // Each case names its layers from weakest to strongest. In the last one, "VORLAP__" leaves an
  // empty key path and is skipped, while "VORLAP____PORT" leaves "__PORT", which becomes ".port":
  // an entry under an empty key, which names no member and so changes nothing.
  const struct {
    std::string name;
    std::vector<std::string> files;  // contents, loaded in order
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;  // Summary of the loaded record
  } cases[] = {
      {"empty file", {""}, {}, kEmpty},
      {"comments only", {"# nothing\n  # here\n"}, {}, kEmpty},
      {"null values leave members unchanged", {"service:\nspool_directory: ~\nlogging: null\n"}, {}, kEmpty},
      {"file values",
       {"service: {port: 9090}\notel_endpoint: http://c:4317\nspool_directory: /s\nread_interval: 10s\n"
        "scrape_interval: 1m30s\nlogging:\n  stdout_level: debug\n  disable_stdout: true\n"
        "  stdout_formatter: json\n  log_files:\n    - filename: /l.log\n      level_filter: warn\n"
        "      size_limit_in_mb: 7\n    - filename: /m.log\n"},
       {},
       "port=9090 otel=http://c:4317 spool=/s read=10s scrape=1m30s level=debug nostdout=true fmt=json "
       "files=[/l.log warn 7][/m.log - -]"},
      {"prefixed environment over the file",
       {"service:\n  port: 9090\n"},
       {{"VORLAP__SERVICE__PORT", "8080"}},
       "port=8080 otel= spool= read=0s scrape=0s level= nostdout=false fmt= files="},
      {"lower-case prefix is not taken",
       {"service:\n  port: 9090\n"},
       {{"vorlap__service__port", "8080"}},
       "port=9090 otel= spool= read=0s scrape=0s level= nostdout=false fmt= files="},
      {"single underscores stay, the rest is lower-cased",
       {""},
       {{"VORLAP__LOGGING__STDOUT_LEVEL", "debug"}, {"VORLAP__Spool_Directory", "/e"}},
       "port=0 otel= spool=/e read=0s scrape=0s level=debug nostdout=false fmt= files="},
      {"mapping over prefix and file",
       {"otel_endpoint: http://file:4317\n"},
       {{"VORLAP__OTEL_ENDPOINT", "http://prefixed:4317"}, {"OTEL_ENDPOINT", "http://mapped:4317"}},
       "port=0 otel=http://mapped:4317 spool= read=0s scrape=0s level= nostdout=false fmt= files="},
      {"durations: bare file number is nanoseconds",
       {"scrape_interval: 90\nread_interval: 30\n"},
       {},
       "port=0 otel= spool= read=30ns scrape=90ns level= nostdout=false fmt= files="},
      {"durations: text with unit from the environment",
       {"scrape_interval: 90\n"},
       {{"VORLAP__SCRAPE_INTERVAL", "90s"}},
       "port=0 otel= spool= read=0s scrape=1m30s level= nostdout=false fmt= files="},
      {"capitalised keys",
       {"Service:\n  Port: 9090\nSPOOL_DIRECTORY: /S\n"},
       {},
       "port=9090 otel= spool=/S read=0s scrape=0s level= nostdout=false fmt= files="},
      {"exact key wins over a capitalised one",
       {"Spool_Directory: /a\nspool_directory: /b\n"},
       {},
       "port=0 otel= spool=/b read=0s scrape=0s level= nostdout=false fmt= files="},
      {"later file replaces a list whole, merges maps",
       {"logging:\n  stdout_level: info\n  log_files: [{filename: /a}, {filename: /b}]\n",
        "logging:\n  log_files: [{filename: /c}]\n"},
       {},
       "port=0 otel= spool= read=0s scrape=0s level=info nostdout=false fmt= files=[/c - -]"},
      {"environment names with an empty key path are skipped",
       {""},
       {{"VORLAP__", "x"}, {"VORLAP____PORT", "1"}},
       kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the variables of one case are gone before the next one loads.
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    std::vector<std::string> paths;
    // The index gives each file of a case its own name and keeps the list order, which is the
    // order of the layers.
    for (size_t i = 0; i < c.files.size(); ++i) paths.push_back(Write(fmt::format("c{}.yml", i), c.files[i]));
    // Starts from NewConfig rather than Config{}, so the cases that expect kEmpty also need both
    // to have the same summary.
    Config cfg = internal::NewConfig();
    const Error err = LoadIntoMultiple(cfg, "vorlap", nullptr, paths, kOtelMapping);
    // An Error is true when something failed. ASSERT ends the whole test at the first case that
    // cannot load, while a wrong summary lets the remaining cases run.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Summary(cfg), c.want);
  }
}

// Both variables are set and only the mapping argument differs. Neither an absent mapping nor an
// empty one names OTEL_ENDPOINT, so the prefixed value stands in both loads.
TEST_F(LoaderTest, MappingOnlyWhenGiven) {
  ScopedEnv env;
  env.Set("VORLAP__OTEL_ENDPOINT", "http://prefixed:4317");
  env.Set("OTEL_ENDPOINT", "http://mapped:4317");
  const std::string path = Write("c.yml", "");
  Config cfg;
  ASSERT_FALSE(LoadInto(cfg, "vorlap", path, std::nullopt));
  EXPECT_EQ(cfg.OTelEndpoint, "http://prefixed:4317");
  ASSERT_FALSE(LoadInto(cfg, "vorlap", path, EnvMapping{}));
  EXPECT_EQ(cfg.OTelEndpoint, "http://prefixed:4317");
}

TEST_F(LoaderTest, MembersNoLayerSetsKeepTheirValues) {
  ScopedEnv env;
  Config cfg;
  cfg.SpoolDirectory = "/before";
  cfg.Service.Port = 1;
  cfg.Logging.LogFiles = {{"/old", "debug", 3}};
  // The empty map for "service" must not reset Port to 0, and setting one member of "logging" must
  // leave its log files alone.
  ASSERT_FALSE(LoadInto(cfg, "vorlap", Write("c.yml", "service: {}\nlogging: {stdout_level: warn}\n"), kOtelMapping));
  EXPECT_EQ(Summary(cfg),
            "port=1 otel= spool=/before read=0s scrape=0s level=warn nostdout=false fmt= files=[/old debug 3]");
  // A set list replaces the old one whole; optional members absent in the new
  // elements stay absent.
  ASSERT_FALSE(LoadInto(cfg, "vorlap", Write("d.yml", "logging: {log_files: [{filename: /new}]}\n"), kOtelMapping));
  // The "debug" and 3 of the old first element must not shine through in the new first element,
  // hence the two "-".
  EXPECT_EQ(Summary(cfg),
            "port=1 otel= spool=/before read=0s scrape=0s level=warn nostdout=false fmt= files=[/new - -]");
}

// The failures come from different steps: opening, reading and parsing. The port in the
// environment shows whether a failed load still applied any setting.
TEST_F(LoaderTest, FileFailures) {
  ScopedEnv env;
  env.Set("VORLAP__SERVICE__PORT", "8080");
  const std::string missing = (dir_ / "missing.yml").string();
  const std::string good = Write("good.yml", "spool_directory: /g\n");
  const std::string bad = Write("bad.yml", "service:\n  port: [1\n");
  const std::string list = Write("list.yml", "- 1\n- 2\n");
  const std::string dup = Write("dup.yml", "a: 1\nb:\n  c: 1\n  c: 2\n");

  Config cfg;
  // Missing even though the environment gives a setting.
  Error err = LoadInto(cfg, "vorlap", missing, kOtelMapping);
  EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory");
  // Still 0 although the environment says 8080: BuildTree returned its error before reading the
  // environment, and nothing was decoded.
  EXPECT_EQ(cfg.Service.Port, 0);

  // The list ends with the directory itself. Opening a directory for reading succeeds, so it is
  // the check of the file type that produces "Is a directory".
  err = LoadIntoMultiple(cfg, "vorlap", nullptr, {missing, bad, list, dup, dir_.string()}, kOtelMapping);
  EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory\n" +  //
                               "parse " + bad + ": line 3, column 1: end of sequence flow not found\n" + "parse " +
                               list + ": line 1, column 1: the top level is not a mapping\n" + "parse " + dup +
                               ": line 4, column 3: mapping key \"c\" already defined\n" + "read " + dir_.string() +
                               ": Is a directory");

  // One loaded file drops the others' failures.
  err = LoadIntoMultiple(cfg, "vorlap", nullptr, {missing, good, bad}, kOtelMapping);
  ASSERT_FALSE(err) << err.message();
  // The good file stands between two failing ones, so neither an earlier nor a later failure may
  // undo it.
  EXPECT_EQ(cfg.SpoolDirectory, "/g");
  EXPECT_EQ(cfg.Service.Port, 8080);

  // No file at all is no error.
  EXPECT_FALSE(LoadIntoMultiple(cfg, "vorlap", nullptr, {}, kOtelMapping));
}

TEST_F(LoaderTest, OnlyARegularFileOfBoundedSizeIsRead) {
  ScopedEnv env;
  const std::string fifo = (dir_ / "fifo.yml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Three bytes over the limit: "# " and the line end come on top of kMaxConfigFileBytes times
  // "x".
  const std::string large = Write("large.yml", "# " + std::string(kMaxConfigFileBytes, 'x') + "\n");
  // The text before the filler has 21 bytes and the final line end is one more, so taking 22 from
  // the filler lands exactly on the limit.
  const std::string limit =
      Write("limit.yml", "spool_directory: /l\n#" + std::string(kMaxConfigFileBytes - 22, 'x') + "\n");
  // Guards the count above: if the first line is edited without changing the 22, the test stops
  // here instead of checking the wrong size.
  ASSERT_EQ(std::filesystem::file_size(limit), kMaxConfigFileBytes);
  const struct {
    std::string path;
    std::string error;  // empty: loads
  } cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},  // without a writer: must not block
      {large, "read " + large + ": larger than 1 MiB"},
      {limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg;
    const Error err = LoadInto(cfg, "vorlap", c.path, kOtelMapping);
    // A successful load has an empty message, so one comparison serves both the failing cases and
    // the one that loads.
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(LoaderTest, KeysThatAreNoSettingAreCollected) {
  ScopedEnv env;
  // The doubled "L" makes a key that no member has, which shows that keys from the environment are
  // collected like those from a file.
  env.Set("VORLAP__SCRAPE_INTERVALL", "30s");
  const std::string path = Write("typos.yml",
                                 "service: {port: 8080, prot: 1}\n"
                                 "Spool_Directory: /s\n"
                                 "logging:\n"
                                 "  files: [{filename: /x.log}]\n"
                                 "  log_files:\n"
                                 "    - {filename: /y.log, levle: debug}\n"
                                 "unused: ~\n");
  Config cfg;
  std::vector<std::string> unknown;
  ASSERT_FALSE(LoadInto(cfg, "vorlap", path, kOtelMapping, &unknown));
  EXPECT_EQ(cfg.SpoolDirectory, "/s");  // letter case still folds
  // Unknown keys inside a nested value come before those of the map around it, so
  // "logging.log_files.0.levle" precedes "logging.files". List elements appear by index, counted
  // from 0. The key "unused" is not in the list, because its value is null.
  EXPECT_EQ(unknown, (std::vector<std::string>{"service.prot", "logging.log_files.0.levle", "logging.files",
                                               "scrape_intervall"}));
}

TEST_F(LoaderTest, PathIsNormalisedLexically) {
  ScopedEnv env;
  std::filesystem::create_directories(dir_ / "sub");
  Write("c.yml", "spool_directory: /n\n");
  Config cfg;
  // The directory "nowhere" does not exist, so the system could not open the path as written. It
  // loads only because "nowhere/.." is removed from the text beforehand.
  ASSERT_FALSE(LoadInto(cfg, "vorlap", (dir_ / "." / "nowhere" / ".." / "c.yml").string(), kOtelMapping));
  EXPECT_EQ(cfg.SpoolDirectory, "/n");

  // A ".." cancels the element before it. At the root it is dropped, but at the start of a
  // relative path it has nothing to cancel and stays, so "a/../.." becomes "..".
  const struct {
    std::string in, want;
  } cases[] = {{"", "."},         {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/../a/..", "/"}, {"../../a", "../../a"},
               {"a/../..", ".."}, {"./", "."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST_F(LoaderTest, DecodeErrorsNameKeyAndValue) {
  ScopedEnv env;
  // Values from the environment arrive as text, and a duration given as text needs a unit. The
  // same 90 as a bare number in a file would be taken as 90 nanoseconds.
  env.Set("VORLAP__SCRAPE_INTERVAL", "90");
  Config cfg;
  const Error err = LoadInto(
      cfg, "vorlap",
      Write("c.yml", "Service: {port: abc}\nlogging: {log_files: [{size_limit_in_mb: x}], disable_stdout: yes}\n"),
      kOtelMapping);
  // All four failures are reported at once. The first key keeps the spelling of the file,
  // "Service", and the order is not that of the file, where log_files stands before
  // disable_stdout.
  EXPECT_EQ(err.message(),
            "key \"Service.port\": parsing \"abc\": invalid syntax\n"
            "key \"logging.disable_stdout\": parsing \"yes\": invalid syntax\n"
            "key \"logging.log_files.0.size_limit_in_mb\": parsing \"x\": invalid syntax\n"
            "key \"scrape_interval\": missing unit in duration \"90\"");
}

// A record with one member of each leaf kind, to state the conversion table.
struct Kinds {
  // The starting values are not zero or empty, so a conversion that yields 0, as for "i: ''", can
  // be told from a member that was never written.
  int64_t I = -1;
  bool B = false;
  std::string S = "unset";
  std::chrono::nanoseconds D{-1};
};
template <typename Visit>
void VisitFields(Visit&& visit, Kinds& k) {
  // Each key is passed together with a reference to its member, so the visitor can write the value
  // straight into the record. The keys are the names used in the YAML texts below.
  visit("i", k.I);
  visit("b", k.B);
  visit("s", k.S);
  visit("d", k.D);
}

class FakeFileSystem final : public FileSystem {
 public:
  explicit FakeFileSystem(std::string content) : content_(std::move(content)) {}
  Result<std::string> ReadFile(const std::string& path) const override {
    // Knows a single file. BuildTree hands the path over unchanged, so the plain comparison is
    // enough.
    if (path != "mem.yml") return Error("open " + path + ": not in the fake");
    return content_;
  }

 private:
  std::string content_;
};

TEST(DecodeTest, ConversionTable) {
  // Quotes matter: the number 8080.9 is cut to 8080, but the quoted text '8080.0' is no valid
  // integer. Likewise 017 is read as octal 15 and becomes "15" even for a text member, while '017'
  // stays as written. The integer 9223372036854775808 is 2^63, one more than an int64_t can hold.
  const struct {
    std::string yaml;
    std::string want;  // the member's value, or the error text
  } cases[] = {
      // integers
      {"i: 8080", "8080"},
      {"i: 0x1F90", "8080"},
      {"i: 017", "15"},
      {"i: 0o17", "15"},
      {"i: '0b1010'", "10"},
      {"i: 8_080", "8080"},
      {"i: ''", "0"},
      {"i: 8080.9", "8080"},
      {"i: -8080.9", "-8080"},
      {"i: true", "1"},
      {"i: 08", "key \"i\": parsing \"08\": invalid syntax"},
      {"i: '8080.0'", "key \"i\": parsing \"8080.0\": invalid syntax"},
      {"i: 1e30", "key \"i\": number 1e+30 is out of the integer range"},
      {"i: .nan", "key \"i\": number nan is out of the integer range"},
      {"i: 9223372036854775808", "key \"i\": integer 9223372036854775808 is out of the integer range"},
      {"i: [1]", "key \"i\": expected an integer, got a list"},
      // booleans
      {"b: true", "true"},
      {"b: 'T'", "true"},
      {"b: 2", "true"},
      {"b: 0.0", "false"},
      {"b: ''", "false"},
      {"b: yes", "key \"b\": parsing \"yes\": invalid syntax"},
      {"b: {x: 1}", "key \"b\": expected a boolean, got a map"},
      // texts
      {"s: x y", "x y"},
      {"s: '017'", "017"},
      {"s: 017", "15"},
      {"s: 1.50", "1.5"},
      {"s: 1e3", "1000"},
      {"s: -.inf", "-Inf"},
      {"s: true", "1"},
      {"s: [a]", "key \"s\": expected text, got a list"},
      // durations
      {"d: 90", "90ns"},
      {"d: 1m30s", "1m30s"},
      {"d: '-1ns'", "-1ns"},
      {"d: 1.9", "1ns"},
      {"d: '90'", "key \"d\": missing unit in duration \"90\""},
      {"d: ''", "key \"d\": invalid duration \"\""},
      {"d: 1d", "key \"d\": unknown unit \"d\" in duration \"1d\""},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Kinds k;
    FakeFileSystem fs(c.yaml);
    // The empty prefix lets the whole environment into the tree. Variables that name no member of
    // Kinds are not an error.
    const Error err = LoadIntoMultiple(k, "", &fs, {"mem.yml"}, std::nullopt);
    std::string got;
    if (err) {
      // The first letter of the YAML text is also the key, so it tells which member to print.
      got = err.message();
    } else if (c.yaml[0] == 'i') {
      got = std::to_string(k.I);
    } else if (c.yaml[0] == 'b') {
      got = k.B ? "true" : "false";
    } else if (c.yaml[0] == 's') {
      got = k.S;
    } else {
      got = FormatDuration(k.D);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(YamlTest, HostileDocumentsAreErrors) {
  // Each level doubles the tree through aliases.
  std::string bomb = "a0: &a0 [x, x]\n";
  // From a29 down to a0 the doubling makes 2^30 values out of less than 1 KiB of text. The limit
  // on file size cannot catch that, so the parser has to count nodes while it expands the aliases.
  for (int i = 1; i < 30; ++i) bomb += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  FakeFileSystem fs(bomb);
  Kinds k;
  const Error err = LoadIntoMultiple(k, "", &fs, {"mem.yml"}, std::nullopt);
  // Only the part with the limit is compared, not the place in the document where the count ran
  // out.
  EXPECT_NE(err.message().find("more than 100000 nodes"), std::string::npos) << err.message();

  // The "?" starts a key that is itself a list; column 3 is where that list begins. The record can
  // be reused, since the load above failed before decoding.
  FakeFileSystem complex_key("? [a]\n: 1\n");
  EXPECT_EQ(LoadIntoMultiple(k, "", &complex_key, {"mem.yml"}, std::nullopt).message(),
            "parse mem.yml: line 1, column 3: a mapping key must be a scalar");
}

// Only the text is built here; no such file has to exist.
TEST(ConfigPathTest, DefaultPath) { EXPECT_EQ(DefaultConfigFilePath("vorlap"), "/etc/kivo/vorlap.yml"); }

}  // namespace
}  // namespace vorlap::config
