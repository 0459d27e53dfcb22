/*
 * Tests option parsing, error texts and the usage text under kContinue, where Parse returns its
 * errors instead of ending the process. The parsing tests are tables run through ParseWith, which
 * builds a new option set for each case so that no value carries over to the next.
 */
#include "platform/base/flags.h"

#include <gtest/gtest.h>

namespace vorlap::flags {
namespace {

// What one parse left behind, held by value.
struct Parsed {
  Error err;
  std::string config;
  bool verbose = false;
  std::vector<std::string> rest;
};

// Registers one text and one boolean option, parses args and copies the outcome. The copies are
// needed because the set, and the values its pointers lead to, end with this function.
Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet set("./vorlap", ErrorHandling::kContinue);
  std::string* config = set.String("config", "/etc/kivo/vorlap.yml", "path to the configuration file");
  bool* verbose = set.Bool("v", false, "verbose");
  Parsed p;
  p.err = set.Parse(args);
  p.config = *config;
  p.verbose = *verbose;
  p.rest = set.Args();
  return p;
}

TEST(FlagSetTest, OptionSpellings) {
  // A repeated option keeps its last value. With "--v x -config y", the boolean takes no argument,
  // so "x" ends the options and all three remaining arguments are left over.
  const struct {
    std::vector<std::string> args;
    std::string config;
    bool verbose;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/etc/kivo/vorlap.yml", false, {}},
      {{"-config", "x"}, "x", false, {}},
      {{"--config", "x"}, "x", false, {}},
      {{"-config=x"}, "x", false, {}},
      {{"--config=x=y"}, "x=y", false, {}},
      {{"-config="}, "", false, {}},
      {{"-config", "-v"}, "-v", false, {}},  // the next argument is the value, dash or not
      {{"-v", "-config", "a", "-config", "b"}, "b", true, {}},
      {{"-v=false"}, "/etc/kivo/vorlap.yml", false, {}},
      {{"--v", "x", "-config", "y"}, "/etc/kivo/vorlap.yml", true, {"x", "-config", "y"}},
      {{"--", "-config", "y"}, "/etc/kivo/vorlap.yml", false, {"-config", "y"}},
      {{"-", "-config", "y"}, "/etc/kivo/vorlap.yml", false, {"-", "-config", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Parsed p = ParseWith(c.args);
    ASSERT_FALSE(p.err) << p.err.message();
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSetTest, ErrorsNameTheOptionWithOneDash) {
  // Dashes and any "=value" are stripped before the lookup, so "--bogus" and "-bogus=1" are both
  // reported as "-bogus".
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ParseWith(c.args).err.message(), c.message);
  }
  // Neither name is registered by ParseWith, so all four spellings ask for help.
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(help);
    EXPECT_TRUE(ParseWith({help}).err.Is(ErrHelp));
  }
}

TEST(FlagSetTest, UsageText) {
  FlagSet set("./vorlap", ErrorHandling::kContinue);
  (void)set.String("config", "/etc/kivo/vorlap.yml", "path to the configuration file");
  EXPECT_EQ(set.Usage(),
            "Usage of ./vorlap:\n"
            "  -config string\n"
            "    \tpath to the configuration file (default \"/etc/kivo/vorlap.yml\")\n");
  (void)set.Bool("v", true, "verbose\noutput");
  (void)set.String("a", "", "no default shown");
  // Registered as config, v, a but listed by name. The empty text default is not shown; the
  // boolean default is, because it is not false.
  EXPECT_EQ(set.Usage(),
            "Usage of ./vorlap:\n"
            "  -a string\n"
            "    \tno default shown\n"
            "  -config string\n"
            "    \tpath to the configuration file (default \"/etc/kivo/vorlap.yml\")\n"
            "  -v\tverbose\n"
            "    \toutput (default true)\n");
}

}  // namespace
}  // namespace vorlap::flags
