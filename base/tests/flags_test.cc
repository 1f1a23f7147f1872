/*
 * Tests the command-line flag set and the duration text its duration flags read and print.
 * Table-driven cases pass arguments to Parse on a fresh fixture and check the outcome, the
 * message, every flag's value and the arguments left over. Other tests check the usage text
 * layout, that a bad or repeated flag definition aborts, the exit statuses of ParseOrExit, and
 * parsing and formatting of durations, with each formatted value parsed back to the same count.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

// A flag set shaped like the agent's: Booleans, texts and durations.
struct Fixture {
  // Declared first so it is built before the members below, whose initializers define flags on it;
  // the set's name heads the usage text in the other tests.
  FlagSet fs{"/bin/agent"};
  // Each definer returns a pointer to storage that holds the default until Parse writes a value
  // there.
  bool* service = fs.Bool("device-service", false, "run the service");
  bool* v = fs.Bool("v", false, "verbose");
  std::string* url = fs.String("device-agent-url", "", "API URL");
  std::string* name = fs.String("name", "mac", "display name");
  std::chrono::nanoseconds* hb = fs.Duration("hb", 20s, "heartbeat");
};

TEST(FlagsTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
    bool service, v;
    std::string url, name;
    std::chrono::nanoseconds hb;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // Each case lists the arguments, the outcome and message, then the expected service, v, url,
  // name and hb values and the arguments left. An error leaves the flags that were not set at
  // their defaults. In "-v -help -nope", v is already set when help stops parsing, so "-nope" is
  // never reached and raises no error.
  const std::vector<Case> cases = {
      {{}, O::kOk, "", false, false, "", "mac", 20s, {}},
      {{"-device-service"}, O::kOk, "", true, false, "", "mac", 20s, {}},
      {{"--device-service"}, O::kOk, "", true, false, "", "mac", 20s, {}},
      {{"-device-service=false"}, O::kOk, "", false, false, "", "mac", 20s, {}},
      {{"-v=1"}, O::kOk, "", false, true, "", "mac", 20s, {}},
      {{"-v=T"}, O::kOk, "", false, true, "", "mac", 20s, {}},
      {{"-v=True"}, O::kOk, "", false, true, "", "mac", 20s, {}},
      {{"-v=TRUE", "-v=F"}, O::kOk, "", false, false, "", "mac", 20s, {}},
      {{"-v=FALSE"}, O::kOk, "", false, false, "", "mac", 20s, {}},
      // A Boolean never takes the next argument: "false" ends the flags.
      {{"-v", "false", "-device-service"}, O::kOk, "", false, true, "", "mac", 20s, {"false", "-device-service"}},
      {{"-device-agent-url=https://x/y"}, O::kOk, "", false, false, "https://x/y", "mac", 20s, {}},
      {{"-device-agent-url", "https://x/y"}, O::kOk, "", false, false, "https://x/y", "mac", 20s, {}},
      {{"--device-agent-url", "https://x/y"}, O::kOk, "", false, false, "https://x/y", "mac", 20s, {}},
      // The value is taken whatever it looks like; "=" only splits once.
      {{"-name", "-v"}, O::kOk, "", false, false, "", "-v", 20s, {}},
      {{"-name=a=b"}, O::kOk, "", false, false, "", "a=b", 20s, {}},
      {{"-name="}, O::kOk, "", false, false, "", "", 20s, {}},
      {{"-name", "a", "-name", "b"}, O::kOk, "", false, false, "", "b", 20s, {}},
      {{"-hb", "1m30s"}, O::kOk, "", false, false, "", "mac", 90s, {}},
      {{"-hb=500ms"}, O::kOk, "", false, false, "", "mac", 500ms, {}},
      {{"-v", "--", "-device-service"}, O::kOk, "", false, true, "", "mac", 20s, {"-device-service"}},
      {{"-v", "-", "-device-service"}, O::kOk, "", false, true, "", "mac", 20s, {"-", "-device-service"}},
      {{"run", "-v"}, O::kOk, "", false, false, "", "mac", 20s, {"run", "-v"}},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope", false, false, "", "mac", 20s, {}},
      {{"--nope=1"}, O::kError, "flag provided but not defined: -nope", false, false, "", "mac", 20s, {}},
      {{"-name"}, O::kError, "flag needs an argument: -name", false, false, "", "mac", 20s, {}},
      {{"-hb"}, O::kError, "flag needs an argument: -hb", false, false, "", "mac", 20s, {}},
      {{"-hb", "20"}, O::kError, "invalid value \"20\" for flag -hb: parse error", false, false, "", "mac", 20s, {}},
      {{"-hb=x"}, O::kError, "invalid value \"x\" for flag -hb: parse error", false, false, "", "mac", 20s, {}},
      {{"-v=yes"}, O::kError, "invalid boolean value \"yes\" for -v: parse error", false, false, "", "mac", 20s, {}},
      {{"-v="}, O::kError, "invalid boolean value \"\" for -v: parse error", false, false, "", "mac", 20s, {}},
      {{"---v"}, O::kError, "bad flag syntax: ---v", false, false, "", "mac", 20s, {}},
      {{"-=v"}, O::kError, "bad flag syntax: -=v", false, false, "", "mac", 20s, {}},
      {{"-h"}, O::kHelp, "", false, false, "", "mac", 20s, {}},
      {{"--help"}, O::kHelp, "", false, false, "", "mac", 20s, {}},
      {{"-v", "-help", "-nope"}, O::kHelp, "", false, true, "", "mac", 20s, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets make empty arguments and argument boundaries visible in the trace; for example
    // {"-name="} shows as "[-name=]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // A fresh fixture per case, so no value set by one case leaks into the next.
    Fixture f;
    // Preset so the check proves Parse writes the message, including the empty message on success.
    std::string message = "stale";
    EXPECT_EQ(f.fs.Parse(c.args, &message), c.outcome);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(*f.service, c.service);
    EXPECT_EQ(*f.v, c.v);
    EXPECT_EQ(*f.url, c.url);
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(f.hb->count(), c.hb.count());
    // The leftover arguments are checked only after a successful parse.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(f.fs.Rest(), c.rest);
    }
  }
}

TEST(FlagsTest, UsageMatchesGoLayout) {
  FlagSet fs("/Applications/Olvenray.app/agent");
  fs.Bool("device-service", false, "run the owner-enabled background device service");
  fs.String("device-agent-url", "", "Olvenray Device Agent API URL");
  fs.Duration("device-agent-heartbeat-interval", 20s, "how often to report health (5s to 25s)");
  fs.Duration("zero", 0s, "no default shown");
  fs.String("mode", "fast", "a `word` naming the mode");
  fs.Bool("q", true, "quiet");
  fs.Bool("x", false, "one letter");
  fs.String("s", "", "multi\nline");
  // Flags are listed sorted by name. A one-letter Boolean keeps its usage on the same line after a
  // tab; every other flag goes on the next line. A default is shown only when it is not the zero
  // value, and a string default is quoted. A back-quoted word in the usage replaces the type name
  // and loses its quotes. Each line of a multi-line usage gets its own indent.
  EXPECT_EQ(fs.Usage(),
            "Usage of /Applications/Olvenray.app/agent:\n"
            "  -device-agent-heartbeat-interval duration\n"
            "    \thow often to report health (5s to 25s) (default 20s)\n"
            "  -device-agent-url string\n"
            "    \tOlvenray Device Agent API URL\n"
            "  -device-service\n"
            "    \trun the owner-enabled background device service\n"
            "  -mode word\n"
            "    \ta word naming the mode (default \"fast\")\n"
            "  -q\tquiet (default true)\n"
            "  -s string\n"
            "    \tmulti\n"
            "    \tline\n"
            "  -x\tone letter\n"
            "  -zero duration\n"
            "    \tno default shown\n");
}

TEST(FlagsTest, RedefinitionIsAProgrammingError) {
  FlagSet fs("p");
  fs.Bool("a", false, "");
  // The redefinition message begins with the set's name, "p".
  EXPECT_DEATH(fs.String("a", "", ""), "p flag redefined: a");
  EXPECT_DEATH(fs.Bool("b=c", false, ""), "flag \"b=c\" begins with - or contains =");
}

TEST(FlagsTest, ParseOrExitStatuses) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog");
    fs.Bool("ok", false, "fine");
    fs.ParseOrExit(args);
    // Exit status 7 shows that ParseOrExit returned instead of exiting.
    std::exit(7);  // parsed without exiting
  };
  // An unknown flag exits with status 2 after writing the error and then the full usage.
  EXPECT_EXIT(run({"-bad"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -bad\nUsage of prog:\n  -ok\n    \tfine\n");
  // Help exits with status 0 after the usage text.
  EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(run({"-ok"}), ::testing::ExitedWithCode(7), "");
}

TEST(DurationTest, ParseTable) {
  struct Case {
    std::string in;
    bool ok;
    int64_t ns;
    std::string err;
  };
  // Nanoseconds per second.
  const int64_t s = 1000000000;
  // A bare number is accepted only as zero. Either side of the decimal point may be empty, but not
  // both. Two byte spellings of the micro unit are accepted. Every value that exceeds the int64
  // nanosecond range fails; for example, 3000000h is about 1.08e19 ns. Unit bytes outside
  // printable text appear escaped in the message.
  const std::vector<Case> cases = {
      {"0", true, 0, ""},
      {"-0", true, 0, ""},
      {"+0", true, 0, ""},
      {"0s", true, 0, ""},
      {"20s", true, 20 * s, ""},
      {"1m30s", true, 90 * s, ""},
      {"500ms", true, 500000000, ""},
      {"1h", true, 3600 * s, ""},
      {"1.5h", true, 5400 * s, ""},
      {"-1.5h", true, -5400 * s, ""},
      {"+2s", true, 2 * s, ""},
      {".5s", true, s / 2, ""},
      {"1.s", true, s, ""},
      {"1ns", true, 1, ""},
      {"1us", true, 1000, ""},
      {"1\xC2\xB5s", true, 1000, ""},
      {"1\xCE\xBCs", true, 1000, ""},
      {"1h2m3s4ms5us6ns", true, 3723004005006, ""},
      {"3.000000001s", true, 3000000001, ""},
      {"0.3333333333333333333h", true, 1200 * s, ""},
      {"9223372036854775807ns", true, INT64_MAX, ""},
      {"-9223372036854775808ns", true, INT64_MIN, ""},
      {"", false, 0, "time: invalid duration \"\""},
      {"-", false, 0, "time: invalid duration \"-\""},
      {"s", false, 0, "time: invalid duration \"s\""},
      {".s", false, 0, "time: invalid duration \".s\""},
      {"20", false, 0, "time: missing unit in duration \"20\""},
      {"1m30", false, 0, "time: missing unit in duration \"1m30\""},
      {"3x", false, 0, "time: unknown unit \"x\" in duration \"3x\""},
      {"1d", false, 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", false, 0, "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", false, 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", false, 0, "time: invalid duration \"3000000h\""},
      {"1\xE2\x80\x8Bs", false, 0, "time: unknown unit \"\\xe2\\x80\\x8bs\" in duration \"1\\xe2\\x80\\x8bs\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    // ASSERT ends the case here, so the value is never read from a failed result.
    ASSERT_EQ(r.ok(), c.ok) << Text(r.error());
    if (c.ok) {
      EXPECT_EQ(r->count(), c.ns);
    } else {
      EXPECT_EQ(Text(r.error()), c.err);
    }
  }
}

// A whole hour still shows minutes and seconds, as in 1h0m0s. Values under a second use ms, µs or
// ns, with the trailing zeros of the fraction dropped. INT64_MAX ns is 9223372036 s plus 854775807
// ns, which gives 2562047h47m16.854775807s. INT64_MIN is one nanosecond larger in magnitude.
TEST(DurationTest, FormatTable) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {500000000, "500ms"},
      {20000000000, "20s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3723004005006, "1h2m3.004005006s"},
      {-5400000000000, "-1h30m0s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(ns)), text) << ns;
    // Every formatted text must parse back to exactly the count it came from.
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->count(), ns) << text;
  }
}

}  // namespace
}  // namespace base
