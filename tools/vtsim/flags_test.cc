/*
 * Runs ParseFlags over a table of command lines and compares the outcome's kind and one string for
 * each. Strings must match exactly, so a changed default, error wording or Describe format means
 * editing the table. Repeated options are covered too: the later value replaces the earlier.
 */
#include "tools/vtsim/flags.h"

#include <gtest/gtest.h>

namespace tq::vtsim {
namespace {

// A kHelp case leaves `want` empty, as there is neither a summary nor a message to compare.
struct Case {
  std::vector<std::string> args;
  FlagsOutcome::Kind kind;
  std::string want;  // kRun: the options read, as Describe prints them; kError: the message
};

// Flattens the options to one string so that a case can state them all at once. Line count "-"
// means not given, which keeps it apart from 0; the release appears only when it is not 10. The
// bin directory, buffer size, UTC offset and print-statements are not shown, so a case that sets
// them would prove nothing about their values.
std::string Describe(const Options& o) {
  return o.kind + " " + o.host + ":" + std::to_string(o.port) + " rate=" + std::to_string(o.querylog_per_second) +
         " lines=" + (o.querylog_lines ? std::to_string(*o.querylog_lines) : "-") +
         (o.querylog_silent ? " silent" : "") + (o.querylog_distinct ? " distinct" : "") +
         (o.release != 10 ? " release=" + std::to_string(o.release) : "");
}

TEST(FlagsTest, EveryWrittenForm) {
  const Case cases[] = {
      {{}, FlagsOutcome::kRun, "vtgate 127.0.0.1:15000 rate=20 lines=-"},
      {{"--kind=vttablet", "--listen=0.0.0.0:0"}, FlagsOutcome::kRun, "vttablet 0.0.0.0:0 rate=20 lines=-"},
      {{"--kind", "vttablet", "-listen", "[::1]:15999"}, FlagsOutcome::kRun, "vttablet ::1:15999 rate=20 lines=-"},
      {{"-querylog-rate=300000", "--querylog-lines", "7"},
       FlagsOutcome::kRun,
       "vtgate 127.0.0.1:15000 rate=300000 lines=7"},
      {{"--querylog-rate", "0", "--querylog-lines=0"}, FlagsOutcome::kRun, "vtgate 127.0.0.1:15000 rate=0 lines=0"},
      {{"--querylog-silent", "-querylog-distinct"},
       FlagsOutcome::kRun,
       "vtgate 127.0.0.1:15000 rate=20 lines=- silent distinct"},
      {{"--querylog-silent=false", "--querylog-distinct=true"},
       FlagsOutcome::kRun,
       "vtgate 127.0.0.1:15000 rate=20 lines=- distinct"},
      {{"--vitess-release=22", "--kind=vttablet"},
       FlagsOutcome::kRun,
       "vttablet 127.0.0.1:15000 rate=20 lines=- release=22"},
      {{"--vitess-release=22", "-vitess-release", "10"}, FlagsOutcome::kRun, "vtgate 127.0.0.1:15000 rate=20 lines=-"},
      {{"--help"}, FlagsOutcome::kHelp, ""},
      {{"-h"}, FlagsOutcome::kHelp, ""},
      {{"--kind=vtgate", "--help"}, FlagsOutcome::kHelp, ""},
      {{"--bogus=1"}, FlagsOutcome::kError, "unknown option --bogus"},
      {{"-querylog_rate=5"}, FlagsOutcome::kError, "unknown option -querylog_rate"},
      {{"--kind=mysqld"}, FlagsOutcome::kError, "invalid value \"mysqld\" for --kind: want vtgate or vttablet"},
      {{"--vitess-release=11"}, FlagsOutcome::kError, "invalid value \"11\" for --vitess-release: want 10 or 22"},
      {{"--vitess-release=v22"}, FlagsOutcome::kError, "invalid value \"v22\" for --vitess-release: want 10 or 22"},
      {{"--listen=15000"}, FlagsOutcome::kError, "invalid value \"15000\" for --listen: want host:port"},
      {{"--listen=h:65536"}, FlagsOutcome::kError, "invalid value \"h:65536\" for --listen: want host:port"},
      {{"--querylog-rate=-1"},
       FlagsOutcome::kError,
       "invalid value \"-1\" for --querylog-rate: want lines per second (0: unpaced)"},
      {{"--querylog-lines=1k"},
       FlagsOutcome::kError,
       "invalid value \"1k\" for --querylog-lines: want a number of lines"},
      {{"--querylog-silent=yes"},
       FlagsOutcome::kError,
       "invalid value \"yes\" for --querylog-silent: want true or false"},
      {{"--querylog-lines"}, FlagsOutcome::kError, "option --querylog-lines needs a value"},
      {{"vtgate"}, FlagsOutcome::kError, "unexpected argument \"vtgate\""},
  };
  for (const Case& c : cases) {
    // A fresh Options for each case, since ParseFlags keeps whatever it finds there.
    Options opts;
    // The port is the caller's to preset, as main does; the 15000 in the expected strings comes
    // from here, not from the parser.
    opts.port = 15000;
    const FlagsOutcome got = ParseFlags(c.args, &opts);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.kind, c.kind) << where << ": " << got.message;
    // Chosen by the expected kind, not the one returned: if a kRun case fails to parse, the line
    // above prints the message and this compares the options as far as they were read.
    const std::string read = c.kind == FlagsOutcome::kRun     ? Describe(opts)
                             : c.kind == FlagsOutcome::kError ? got.message
                                                              : "";
    EXPECT_EQ(read, c.want) << where;
  }
}

}  // namespace
}  // namespace tq::vtsim
