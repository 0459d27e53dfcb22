/*
 * Feeds small spool files from a temporary directory to SpoolChecker and compares the report text
 * and the counts with what is expected. Most tests go through Check, which writes the content,
 * runs the checker and returns the report. The documentation test takes its input from the fenced
 * blocks of spool-format.md, and the last one runs the built program through the shell and looks
 * only at its exit status. Parser and reader are the real ones, so a change in their messages
 * shows up here. The build has to define VORLAP_DOCS_DIR and VORLAP_CHECK_SPOOL.
 */
#include "tools/spool_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlap::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture for each test, so tests share neither the directory nor the
// checker.
class SpoolCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("spool_check_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed assertion as well, so no files are left behind by a failing test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& content, const std::string& name = "app") {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps "\r\n" as written, which the carriage return test needs. The temporary
    // stream is closed at the end of this statement, so the file is complete before its path is
    // used. Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The report of `content` read as a spool file named "app".
  std::string Check(const std::string& content, FileReport* report = nullptr) {
    std::string out;
    // CheckFile starts with a new store, so one call does not see the metrics of an earlier one,
    // although file and checker are reused.
    const FileReport r = checker_.CheckFile(Write(content), "app", out);
    if (report != nullptr) *report = r;
    return out;
  }

  std::filesystem::path dir_;
  // This number comes back as trein=4711 in the export entries.
  SpoolChecker checker_{"4711"};
};

// One metric line at a time: the verdict and the decisive part of the report.
TEST_F(SpoolCheckTest, ReportsEachLineAsTheServiceReadsIt) {
  struct Case {
    std::string line;
    bool accepted;
    std::vector<std::string> expected;  // substrings of the report
  };
  // Some expected texts end in a blank to pin the whole value: "value=12 " shows that 12.7 was cut
  // to 12, where "value=12" would also match "value=12.7". The title of 260 letters makes the
  // instrument name 264 characters long with "app_", over the limit of 255.
  const std::vector<Case> cases = {
      {"app gauge:ms latency 12.5",
       true,
       {"app:1: accepted: app gauge:ms latency 12.5\n",
        "    metric  check=app kind=gauge title=latency subtitle=(none) unit=ms rate=(none) value=12.5 "
        "threshold=(none)\n",
        "    export  app_latency (float64 gauge) records 12.5 with overwrite_field_name=latency "
        "overwrite_field_value=12.500000 trein=4711 type=gauge destination=legacy\n"}},
      {"disk multi,gauge:GB usage,/var 12.5 80",
       true,
       {"title=usage subtitle=var unit=GB", "threshold=80",
        "disk_usage (float64 gauge) records 12.5 with overwrite_field_name=var",
        "note    title \"usage,/var\" is read as \"usage,var\""}},
      {"app gauge x nan", true, {"value=NaN", "overwrite_field_value=NaN"}},
      {"app gauge x -Infinity", true, {"records -Inf", "overwrite_field_value=-Inf"}},
      {"app rate:B/s requests 1200", true,
       {"unit=B rate=/s value=1200", "app_requests (int64 gauge) records 1 with", "overwrite_field_value=1200",
        "type=rate"}},
      {"app rate requests 12.7", true, {"value=12 ", "overwrite_field_value=12 "}},
      {"app rate:kbps requests 1", true, {"note    unit \"kbps\" is not a known unit and is dropped"}},
      {"app string version v1.4.2", true,
       {"value=v1.4.2", "app_version (int64 gauge) records 1 with", "overwrite_field_value=v1.4.2 trein=4711 "
        "type=string"}},
      {"app state health OK", true, {"value=ok(1)", "records 1 with", "overwrite_field_value=1 ", "type=state"}},
      {"app state health degraded", true, {"value=crit(6)", "overwrite_field_value=6 "}},
      {"app timestamp started 1733472126.5", true,
       {"value=1733472126.5 (2024-12-06T08:02:06.5Z)", "records 1733472126 with",
        "overwrite_field_value=1733472126500 "}},
      {"app gauge x 5 abc", true, {"note    threshold \"abc\" does not convert and is ignored"}},
      {"app string x up 5", true, {"note    a threshold is ignored for the kind string"}},
      {"  app gauge x 5  ", true, {"title=x"}},
      {"app gauge:/s latency 1",
       false,
       {"app:1: REJECTED: app gauge:/s latency 1\n",
        "    error   invalid metric file line: rate found but metric type is not rate, but gauge\n",
        "    why     a rate (/s, /m, /h) belongs only to the kind rate\n"}},
      {"app Gauge x 1", false, {"error   invalid metric file line: unknown metric type: unknown", "small letters"}},
      {"app gauge a,b 1", false, {"incorrect definition of multi metric", "go together"}},
      {"app multi,gauge a,### 1", false, {"incorrect definition of multi metric"}},
      {"app stats x 1", false, {"unsupported metric type: metric type stats not supported for unmarshalling"}},
      {"app gauge x abc", false,
       {"error   parsing \"abc\": invalid syntax", "a gauge value is a floating-point number",
        "the metric exists all the same"}},
      {"app rate x -3", false, {"parsing \"-3\": invalid syntax", "a counter is digits only"}},
      {"app timestamp x 1e9", false, {"parsing \"1e9\": invalid syntax", "a timestamp is Unix seconds"}},
      {"app gauge x 5\t10", false, {"REJECTED: \"app gauge x 5\\t10\"", "invalid syntax"}},
      {"\tapp gauge x 1", false, {"cannot match line to regexp", "why     a line must not start with a tab"}},
      {"app gauge x", false, {"at least four fields"}},
      {"a:p gauge x 1", false, {"the check name may hold only"}},
      {"app gauge:B2 x 1", false, {"the kind field must read"}},
      {"app gauge a,b,c 1", false, {"the title may hold only"}},
      {"app gauge x 5 10 20", false, {"at most five fields"}},
      {"app gauge x 5 +5", false, {"the threshold may hold only"}},
      {" <<<qv_generic_metrics>>>", false, {"cannot match line to regexp"}},
      {"1app gauge x 1", false,
       {"REJECTED: 1app gauge x 1", "error   instrument 1app_x: ", "the service never exports this metric"}},
      {"app gauge " + std::string(260, 'x') + " 1", false, {"the service never exports this metric"}},
  };
  for (const Case& c : cases) {
    // All cases fail at the same source lines, so the trace names the spool line at fault.
    SCOPED_TRACE(c.line);
    FileReport report;
    // The line feed is added here, so that no case gets the warning about an unterminated last
    // line.
    const std::string out = Check(c.line + "\n", &report);
    // A refused line counts as a metric line too, since it was handed to the parser.
    EXPECT_EQ(report.metric_lines, 1);
    EXPECT_EQ(report.accepted, c.accepted ? 1 : 0);
    EXPECT_EQ(report.rejected, c.accepted ? 0 : 1);
    for (const std::string& e : c.expected) EXPECT_THAT(out, HasSubstr(e));
    if (c.accepted) {
      EXPECT_THAT(out, HasSubstr("    export  "));
    }
  }
}

// The second line changes the value from 5 to 6, but its unit B and threshold 20 are ignored in
// favour of ms and 10.
TEST_F(SpoolCheckTest, LaterLinesUpdateTheMetricOfTheFirst) {
  const std::string out = Check("app gauge:ms t 5 10\napp gauge:B t 6 20\n");
  EXPECT_THAT(out, HasSubstr("app:2: accepted"));
  EXPECT_THAT(out, HasSubstr("unit=ms rate=(none) value=6 threshold=10\n"));
  EXPECT_THAT(out, HasSubstr("note    updates the metric of line 1"));
}

// Six lines go in and five are reported: a header, an empty line, two metrics and the stats line
// that ends the reading. That line is rejected without being a metric line, hence 2 metric lines,
// 2 accepted and 1 rejected.
TEST_F(SpoolCheckTest, FollowsTheFileRulesOfTheScraper) {
  FileReport report;
  const std::string out =
      Check("<<<qv_generic_metrics>>>\r\n\napp gauge a 1\r\napp gauge b 2\n<<<stats>>>\napp gauge c 3\n", &report);
  EXPECT_THAT(out, HasSubstr("app:1: skipped: <<<qv_generic_metrics>>> (section header)\n"));
  EXPECT_THAT(out, HasSubstr("app:2: skipped: empty line\n"));
  EXPECT_THAT(out, HasSubstr("app:3: accepted: app gauge a 1\n"));  // CR dropped
  EXPECT_THAT(out, HasSubstr("app:5: REJECTED: <<<stats>>>\n"));
  EXPECT_THAT(out, Not(HasSubstr("app:6:")));  // not read after <<<stats>>>
  EXPECT_THAT(out, HasSubstr("app: 2 metric lines, 2 accepted, 1 rejected\n"));
  EXPECT_EQ(report.rejected, 1);
}

TEST_F(SpoolCheckTest, StopsAtALineOverTheLimit) {
  const std::string longest(65535, 'x');  // with its line feed: 65,536 bytes
  FileReport report;
  // The text before the value is 13 bytes long, so dropping 13 from the 65,535 gives a line of
  // exactly the longest length allowed.
  std::string out = Check("app string a " + longest.substr(13) + "\napp gauge b 1\n", &report);
  // The report repeats the huge line, so only its start is printed on failure.
  EXPECT_EQ(report.accepted, 2) << out.substr(0, 200);

  // Dropping 12 instead of 13 makes the second line one byte too long. The line before it still
  // counts, and the one rejection is that of the file, not of a line.
  out = Check("app gauge a 1\napp string b " + longest.substr(12) + "\napp gauge c 1\n", &report);
  EXPECT_EQ(report.accepted, 1);
  EXPECT_EQ(report.rejected, 1);
  EXPECT_THAT(out, HasSubstr("line 2 is longer than 65535 bytes"));
  EXPECT_THAT(out, HasSubstr("the lines before count, the rest is not read"));
  EXPECT_THAT(out, Not(HasSubstr("app:3:")));
}

TEST_F(SpoolCheckTest, ReportsAFileItCannotRead) {
  std::string out;
  // Calls the checker directly, because Check would create the file first.
  const FileReport report = checker_.CheckFile((dir_ / "missing").string(), "missing", out);
  EXPECT_EQ(report.rejected, 1);
  EXPECT_THAT(out, HasSubstr("missing: REJECTED: open "));
  EXPECT_THAT(out, HasSubstr("no such file or directory"));
}

// The examples of the developer documentation: blocks marked "spool" are
// accepted line by line, blocks marked "spool-rejected" rejected line by
// line, and a "checker" block right after a spool block is the exact report
// of that block read from standard input.
TEST_F(SpoolCheckTest, DocumentationExamplesBehaveAsDocumented) {
  std::ifstream doc(VORLAP_DOCS_DIR "/spool-format.md");
  // Stops the test here with the path, rather than going on to fail the block counts below.
  ASSERT_TRUE(doc) << VORLAP_DOCS_DIR "/spool-format.md";
  struct Block {
    std::string kind;
    std::string text;
  };
  std::vector<Block> blocks;
  std::string line;
  bool in_block = false;
  while (std::getline(doc, line)) {
    // Only a fence at the very start of a line is seen. An opening one adds a block whose kind is
    // the whole rest of the line; a closing one merely flips the flag.
    if (line.starts_with("```")) {
      if (!in_block) blocks.push_back({line.substr(3), ""});
      in_block = !in_block;
    } else if (in_block) {
      // getline drops the line feed, and it is put back so that the text can be compared byte for
      // byte.
      blocks.back().text += line + "\n";
    }
  }
  int spool_blocks = 0, rejected_blocks = 0, checker_blocks = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    // Checker blocks are skipped here as well; they are read only by looking ahead from the spool
    // block before them.
    if (b.kind != "spool" && b.kind != "spool-rejected") continue;
    SCOPED_TRACE(b.text);
    std::string out;
    // The label is "stdin" because the documented reports show it in front of each line.
    const FileReport report = checker_.CheckFile(Write(b.text), "stdin", out);
    if (b.kind == "spool") {
      ++spool_blocks;
      EXPECT_EQ(report.rejected, 0) << out;
      EXPECT_GT(report.accepted, 0);
      if (i + 1 < blocks.size() && blocks[i + 1].kind == "checker") {
        ++checker_blocks;
        // The whole report is compared, so any change to its wording or layout needs the same
        // change in the documentation.
        EXPECT_EQ(out, blocks[i + 1].text);
      }
    } else {
      ++rejected_blocks;
      EXPECT_EQ(report.accepted, 0) << out;
      // Equality means that each metric line was refused and that nothing else, such as a stats
      // line or a read error, added a rejection.
      EXPECT_EQ(report.rejected, report.metric_lines) << out;
    }
  }
  // Without these minimums the test would pass with nothing checked if the fences were renamed or
  // removed.
  EXPECT_GE(spool_blocks, 2);
  EXPECT_GE(rejected_blocks, 3);
  EXPECT_GE(checker_blocks, 1);
}

// The program: exit status, standard input, several files.
TEST_F(SpoolCheckTest, ProgramExitsNonZeroWhenALineIsRejected) {
  const std::string good = Write("<<<qv_generic_metrics>>>\napp gauge a 1\n", "good");
  // The first line is fine and the second is refused, so a single bad line has to be enough for
  // status 1.
  const std::string bad = Write("app gauge a 1\napp gauge:/s b 1\n", "bad");
  auto run = [](const std::string& args) {
    const std::string command = std::string(VORLAP_CHECK_SPOOL) + " -trein 4711 " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code. The -1 for a run that did not exit
    // normally matches none of the expected values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(good), 0);
  EXPECT_EQ(run(bad), 1);
  // A good file does not hide a bad one given with it.
  EXPECT_EQ(run(good + " " + bad), 1);
  // Standard input is read both for "-" and, in the next check, when no file is named.
  EXPECT_EQ(run("- < " + good), 0);
  EXPECT_EQ(run("< " + bad), 1);
  // An unknown option gives 2, which keeps a wrong call apart from a rejected line.
  EXPECT_EQ(run("-bogus"), 2);
}

}  // namespace
}  // namespace vorlap::tools
