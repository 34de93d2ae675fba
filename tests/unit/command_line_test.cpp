/*
 * Pins down how an argument list, with or without an Environment, becomes a CommandLine. Refusals
 * show up as text in its error field rather than as an exception, so a test for accepted input
 * checks that error is empty and then compares the fields, while a test for refused input checks
 * error alone. Arguments that are not options collect in paths, and settings of the configuration
 * file collect in settings, each with its key, value and source. Several tests also search
 * usageText() for the option's spelling, so renaming an option means changing the parser, the
 * usage text and the expectations together.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/command_line.h"

namespace zindle {
namespace {

TEST(CommandLine, WithoutArgumentsKeepsEveryDefault) {
  CommandLine line = parseCommandLine({});
  EXPECT_TRUE(line.error.empty());
  EXPECT_TRUE(line.paths.empty());
  EXPECT_EQ(line.versionToken, kDefaultVersionToken);
  EXPECT_EQ(line.versionHost, "");
  EXPECT_FALSE(line.help);
  EXPECT_FALSE(line.version);
  // The default of 4 differs from an explicit 0, which the next test shows to be accepted and kept
  // as 0. The parser must therefore not treat 0 as "not given".
  EXPECT_EQ(line.maxPerAddress, 4);
}

TEST(CommandLine, TheConnectionLimitPerAddressIsAWholeNumber) {
  EXPECT_EQ(parseCommandLine({"--max-per-address=3"}).maxPerAddress, 3);
  EXPECT_EQ(parseCommandLine({"--max-per-address=0"}).maxPerAddress, 0);
  // An empty value, a sign, trailing text and a ten-digit number are each refused; "2x" must not
  // be read as 2.
  for (const char* refused : {"--max-per-address=", "--max-per-address=-1", "--max-per-address=2x",
                              "--max-per-address=9999999999"}) {
    EXPECT_FALSE(parseCommandLine({refused}).error.empty()) << refused;
  }
}

TEST(CommandLine, OptionsStandAnywhereAndAreNotCountedAsPaths) {
  // Five arguments here are not options, yet four paths are expected: "e" is dropped without an
  // error. The options stand before and between the paths, so the position of a path is counted
  // among the paths alone.
  CommandLine line = parseCommandLine(
      {"--version-token=abc def", "a.cfg", "--version-host=example.org:8080", "b.list", "c.log", "d.bans", "e"});
  EXPECT_TRUE(line.error.empty()) << line.error;
  EXPECT_EQ(line.paths, (std::vector<std::string>{"a.cfg", "b.list", "c.log", "d.bans"}));
  EXPECT_EQ(line.versionToken, "abc def");
  EXPECT_EQ(line.versionHost, "example.org:8080");
}

TEST(CommandLine, HelpAndVersionAreFlags) {
  EXPECT_TRUE(parseCommandLine({"x.cfg", "--help"}).help);
  EXPECT_TRUE(parseCommandLine({"--version"}).version);
}

TEST(CommandLine, RefusesUnknownOptionsAndUnusableTokens) {
  // "--help=1" is refused because a flag takes no value, and a bare "--" is not accepted as an
  // end-of-options mark. The token rows cover an empty value, "$", a comma, a tab, the DEL byte
  // and two bytes beyond ASCII. Each is parsed behind a valid path, so the refusal comes from the
  // option itself.
  const char* refused[] = {
      "--bogus", "--help=1", "--", "--version-token=", "--version-token=a$b", "--version-token=a,b",
      "--version-token=tab\there", "--version-token=del\x7F", "--version-token=caf\xC3\xA9",
  };
  for (const char* argument : refused) {
    CommandLine line = parseCommandLine({"config.dat", argument});
    EXPECT_FALSE(line.error.empty()) << argument;
  }
  EXPECT_NE(parseCommandLine({"--bogus"}).error.find("--bogus"), std::string::npos);
}

TEST(CommandLine, TheBuiltInTokenIsAUsableTokenOf105Characters) {
  const std::string token = kDefaultVersionToken;
  EXPECT_EQ(token.size(), 105u);
  // Bytes from 0x80 up fail this check whether char is signed or not: as signed values they are
  // negative and fall below 0x20, as unsigned ones they exceed 0x7E. The check also bars "*",
  // which the refused list above does not try.
  for (char c : token) {
    EXPECT_TRUE(c >= 0x20 && c <= 0x7E && c != '$' && c != ',' && c != '*') << c;
  }
  // The default reaches the result without passing through an option, so it is fed back through
  // --version-token here to show that it meets the rules applied to a given token.
  EXPECT_TRUE(parseCommandLine({"--version-token=" + token}).error.empty());
}

}  // namespace
}  // namespace zindle

namespace zindle {
namespace {

TEST(CommandLine, TheControlSocketAndTheCheckAreOptions) {
  EXPECT_EQ(parseCommandLine({}).controlPath, "zindle.sock");
  EXPECT_FALSE(parseCommandLine({}).check);
  const CommandLine line = parseCommandLine({"--check", "a.cfg", "--control=/run/z/ctl.sock", "b.list"});
  EXPECT_TRUE(line.error.empty()) << line.error;
  EXPECT_TRUE(line.check);
  EXPECT_EQ(line.controlPath, "/run/z/ctl.sock");
  EXPECT_EQ(line.paths, (std::vector<std::string>{"a.cfg", "b.list"}));
  // An empty control path is accepted and stored as empty, replacing the default "zindle.sock".
  // This is unlike --seed-from=, where an empty value is an error.
  EXPECT_EQ(parseCommandLine({"--control="}).controlPath, "");
}

}  // namespace
}  // namespace zindle

namespace zindle {
namespace {

TEST(CommandLine, TheSeedFolderIsAnOptionThatNeedsAFolder) {
  EXPECT_EQ(parseCommandLine({}).seedFrom, "");
  const CommandLine line = parseCommandLine({"a.cfg", "--seed-from=/usr/share/zindle-server/examples"});
  EXPECT_TRUE(line.error.empty()) << line.error;
  EXPECT_EQ(line.seedFrom, "/usr/share/zindle-server/examples");
  EXPECT_EQ(line.paths, std::vector<std::string>{"a.cfg"});
  // Since an empty folder is refused, an empty seedFrom in an accepted result means that the
  // option was not given.
  EXPECT_FALSE(parseCommandLine({"--seed-from="}).error.empty());
  EXPECT_NE(usageText().find("--seed-from=DIR"), std::string::npos);
}

TEST(CommandLine, TheAgonesPortComesFromTheEnvironmentOrTheOptionWhichWins) {
  const Environment agones{"9358"};
  // The two sources follow different rules for 0: --agones=0 is accepted and even overrides a set
  // variable, while a variable holding "0" is refused. With the variable at 9358, no option gives
  // 9358, --agones=7000 gives 7000 and --agones=0 gives 0.
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    int64_t port;  // -1: refused
  } cases[] = {
      {{}, {}, 0},
      {{}, agones, 9358},
      {{"--agones=7000"}, {}, 7000},
      {{"--agones=7000"}, agones, 7000},
      {{"--agones=0"}, agones, 0},
      {{"--agones=65535"}, {}, 65535},
      {{"--agones=0"}, {}, 0},
      {{"--agones="}, {}, -1},
      {{"--agones=65536"}, {}, -1},
      {{"--agones=-1"}, {}, -1},
      {{"--agones=9358x"}, {}, -1},
      {{}, {"0"}, -1},
      {{}, {"http://localhost:9358"}, -1},
      // A bad variable does not matter when the option replaces it.
      {{"--agones=7000"}, {"junk"}, 7000},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.arguments, c.environment);
    // The trace names the first argument only, which is enough because no row has more than one.
    // An absent variable prints as "(unset)", so it can be told apart from one that holds text.
    const std::string trace = (c.arguments.empty() ? "" : c.arguments[0]) + " with " +
                              c.environment.agonesSdkHttpPort.value_or("(unset)");
    if (c.port < 0) {
      EXPECT_FALSE(line.error.empty()) << trace;
    } else {
      EXPECT_TRUE(line.error.empty()) << trace << ": " << line.error;
      EXPECT_EQ(line.agonesPort, c.port) << trace;
    }
  }
  EXPECT_NE(usageText().find("--agones=PORT"), std::string::npos);
}

TEST(CommandLine, AnEmptiedServerEndsAfterWholeSecondsOrNever) {
  // Without the option the value is 0, the same as an explicit --exit-when-empty=0. That holds
  // only while no Agones port is in effect; a later test shows the default becoming 300 with one.
  EXPECT_EQ(parseCommandLine({}).exitWhenEmptySeconds, 0);
  EXPECT_EQ(parseCommandLine({"--exit-when-empty=30"}).exitWhenEmptySeconds, 30);
  EXPECT_EQ(parseCommandLine({"--exit-when-empty=0"}).exitWhenEmptySeconds, 0);
  for (const char* refused : {"--exit-when-empty=", "--exit-when-empty=-5", "--exit-when-empty=1.5",
                              "--exit-when-empty=9999999999"}) {
    EXPECT_FALSE(parseCommandLine({refused}).error.empty()) << refused;
  }
}

}  // namespace
}  // namespace zindle

namespace zindle {
namespace {

TEST(CommandLine, ThePortOptionTakesAPortFrom1To65535) {
  // Port 0 is refused as an option but is the value found when no option is given. A port of 0 in
  // an accepted result therefore means "not given", and code that reads it can rely on that.
  struct Case {
    const char* argument;
    int64_t port;  // -1: refused
  } cases[] = {
      {"--port=1", 1},   {"--port=6790", 6790}, {"--port=65535", 65535}, {"--port=", -1},     {"--port=0", -1},
      {"--port=65536", -1}, {"--port=-1", -1},  {"--port=80x", -1},      {"--port=99999999", -1},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine({"a.cfg", c.argument});
    if (c.port < 0) {
      EXPECT_FALSE(line.error.empty()) << c.argument;
    } else {
      EXPECT_TRUE(line.error.empty()) << c.argument << ": " << line.error;
      EXPECT_EQ(line.port, c.port) << c.argument;
      EXPECT_EQ(line.paths, std::vector<std::string>{"a.cfg"}) << c.argument;
    }
  }
  EXPECT_EQ(parseCommandLine({}).port, 0);
  EXPECT_NE(usageText().find("--port=N"), std::string::npos);
}

TEST(CommandLine, PasswordFileNamesTheFileAndIsNoPath) {
  // No file is created here, so parsing has to succeed on the name alone. The option comes before
  // "a.cfg" to show that its value does not take the place of the first path.
  const CommandLine line = parseCommandLine({"--password-file=/run/zindle/password", "a.cfg"});
  EXPECT_TRUE(line.error.empty()) << line.error;
  EXPECT_EQ(line.passwordFile, "/run/zindle/password");
  EXPECT_EQ(line.paths, std::vector<std::string>{"a.cfg"});
  EXPECT_FALSE(parseCommandLine({"--password-file="}).error.empty());
  EXPECT_TRUE(parseCommandLine({}).passwordFile.empty());
  EXPECT_NE(usageText().find("--password-file=PATH"), std::string::npos);
}

TEST(CommandLine, DashHIsHelpAndNoConfigurationPath) {
  const CommandLine line = parseCommandLine({"-h"});
  EXPECT_TRUE(line.error.empty()) << line.error;
  EXPECT_TRUE(line.help);
  EXPECT_TRUE(line.paths.empty());
  // Any other text with one dash is still a path.
  EXPECT_EQ(parseCommandLine({"-x"}).paths, std::vector<std::string>{"-x"});
  EXPECT_NE(usageText().find("-h, --help"), std::string::npos);
}

// The defaults follow the port that results, not the mere presence of the variable: --agones=7000
// alone gives 1 match and 300 seconds, while --agones=0 over a set variable gives 0 and 0. Each
// default is replaced separately, so --exit-when-empty=60 under Agones still leaves 1 match. An
// explicit 0 must survive as well, which means the parser has to tell "given as 0" from "not
// given" before it fills in these defaults.
TEST(CommandLine, UnderAgonesAServerPlaysOneMatchAndAnEmptyOneEndsAfterFiveMinutesUnlessTold) {
  const Environment agones{"9358"};
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    int64_t matches;
    int64_t exitWhenEmptySeconds;
  } cases[] = {
      {{}, {}, 0, 0},
      {{"--matches=3"}, {}, 3, 0},
      {{}, agones, 1, 300},
      {{"--agones=7000"}, {}, 1, 300},
      {{"--agones=0"}, agones, 0, 0},
      {{"--matches=0", "--exit-when-empty=0"}, agones, 0, 0},
      {{"--matches=5", "--exit-when-empty=60"}, agones, 5, 60},
      {{"--exit-when-empty=60"}, agones, 1, 60},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    trace += c.environment.agonesSdkHttpPort.value_or("(unset)");
    const CommandLine line = parseCommandLine(c.arguments, c.environment);
    EXPECT_TRUE(line.error.empty()) << trace << line.error;
    EXPECT_EQ(line.matches, c.matches) << trace;
    EXPECT_EQ(line.exitWhenEmptySeconds, c.exitWhenEmptySeconds) << trace;
  }
  // 1234567890 would fit a signed 32-bit integer, so its refusal shows a tighter limit than that
  // type's range.
  for (const char* refused : {"--matches=", "--matches=-1", "--matches=one", "--matches=1234567890"}) {
    EXPECT_FALSE(parseCommandLine({refused}).error.empty()) << refused;
  }
  EXPECT_NE(usageText().find("--matches=N"), std::string::npos);
}

}  // namespace
}  // namespace zindle

namespace zindle {
namespace {

// Options that give settings of the files: one table, named by rule, the
// value held to the file's rules at once.
TEST(CommandLine, SettingsOfTheFilesAreOptionsCheckedAtOnce) {
  // In an accepted row the option's "-" becomes "_" in the key while dots stay:
  // --fairplay.max-speed=12.5 gives the key fairplay.max_speed. An empty value is allowed where
  // the setting permits it, as --motd= shows. Refusals of a value start with the option's name,
  // and an underscore spelling is answered with the spelling to use. A password is an unknown
  // option here, although the file has a line for it.
  struct Case {
    std::string argument;
    std::string key;    // empty: refused
    std::string error;  // the refusal's text, when refused
  } cases[] = {
      {"--name=Friday Arena", "name", ""},
      {"--motd=", "motd", ""},
      {"--mode=4", "mode", ""},
      {"--max-players=16", "max_players", ""},
      {"--camping-interval=30", "camping_interval", ""},
      {"--fairplay=enforce", "fairplay", ""},
      {"--fairplay.max-speed=12.5", "fairplay.max_speed", ""},
      {"--fairplay.weapon.none.fire-interval-ms=40", "fairplay.weapon.none.fire_interval_ms", ""},
      {"--mode=7", "", "--mode: game mode 7 is not 1 to 4."},
      {"--max-players=0", "", "--max-players: max players 0 is not 1 to 100."},
      {"--echo=$1", "", "--echo: echo: \"$1\" is not a decimal whole number of at most nine digits."},
      {"--fairplay.kick-at=1e3",
       "", "--fairplay.kick-at: fairplay.kick_at must be a whole number from 0 to 1000000, not \"1e3\"."},
      {"--name=two\nlines", "", "--name: server name holds a line break, which no line of the file can."},
      {"--mode", "", "The option --mode takes a value: --mode=VALUE."},
      {"--max_players=8", "", "Unknown option: --max_players=8 (an option writes \"-\" for \"_\": --max-players=)"},
      {"--password=secret", "", "Unknown option: --password=secret"},
      {"--fairplay.colour=red", "", "Unknown option: --fairplay.colour=red"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine({"a.cfg", c.argument});
    if (c.key.empty()) {
      EXPECT_EQ(line.error, c.error) << c.argument;
      continue;
    }
    EXPECT_TRUE(line.error.empty()) << c.argument << ": " << line.error;
    // This has to be an ASSERT, because the lines below index settings[0]. When it fails it leaves
    // the whole test, so the remaining rows are not tried.
    ASSERT_EQ(line.settings.size(), 1u) << c.argument;
    EXPECT_EQ(line.settings[0].key, c.key);
    // Both expectations are cut from the argument at its first "=": --name=Friday Arena gives the
    // value "Friday Arena" and the source "--name". The source keeps the option's own spelling
    // with "-", unlike the key.
    EXPECT_EQ(line.settings[0].value, c.argument.substr(c.argument.find('=') + 1));
    EXPECT_EQ(line.settings[0].source, c.argument.substr(0, c.argument.find('=')));
    EXPECT_TRUE(line.settings[0].fromOption);
    EXPECT_EQ(line.paths, std::vector<std::string>{"a.cfg"});
  }
  // --port keeps its own option and its own words.
  const CommandLine port = parseCommandLine({"--port=0"});
  // Handled like the other settings, this refusal would begin with "--port: " and the next check
  // would find one entry in settings. The port travels in its own field instead.
  EXPECT_EQ(port.error, "The port option takes a port from 1 to 65535.");
  EXPECT_TRUE(parseCommandLine({"--port=7002"}).settings.empty());
  EXPECT_NE(usageText().find("--SETTING=VALUE"), std::string::npos);
}

// The variables are taken as they are: a refused one is a finding when its
// file is read, never a usage error.
TEST(CommandLine, SettingsOfTheEnvironmentAreTakenUncheckedBesideTheOptions) {
  Environment environment;
  environment.settings = {{"ZINDLE_MODE", "7"}, {"ZINDLE_NAME", "Box"}, {"ZINDLE_NOT_A_SETTING", "1"}};
  const CommandLine line = parseCommandLine({"--mode=2"}, environment);
  EXPECT_TRUE(line.error.empty()) << line.error;
  // Three entries remain from three variables and one option, because ZINDLE_NOT_A_SETTING matches
  // no setting and is left out without an error. Variables come first and options after them. The
  // mode appears twice, as 7 from the variable and 2 from the option; the parser keeps both and
  // does not settle which one wins.
  ASSERT_EQ(line.settings.size(), 3u);
  EXPECT_EQ(line.settings[0].key, "mode");
  EXPECT_EQ(line.settings[0].value, "7");
  EXPECT_EQ(line.settings[0].source, "ZINDLE_MODE");
  EXPECT_FALSE(line.settings[0].fromOption);
  EXPECT_EQ(line.settings[1].key, "name");
  EXPECT_EQ(line.settings[2].source, "--mode");
  EXPECT_TRUE(line.settings[2].fromOption);
}

TEST(CommandLine, TheProcessEnvironmentGivesTheSettingsVariablesSetAndNotEmpty) {
  ::setenv("ZINDLE_MAX_PLAYERS", "12", 1);
  ::setenv("ZINDLE_NAME", "", 1);
  ::setenv("ZINDLE_FAIRPLAY_WEAPON_NONE_RANGE", "20", 1);
  // The snapshot is taken while the variables are set, and they are removed before anything is
  // checked, so a failed expectation cannot leave them behind for later tests in the same process.
  const Environment environment = processEnvironment();
  ::unsetenv("ZINDLE_MAX_PLAYERS");
  ::unsetenv("ZINDLE_NAME");
  ::unsetenv("ZINDLE_FAIRPLAY_WEAPON_NONE_RANGE");
  // The comparison is exact and includes the order, so a further setting variable such as
  // ZINDLE_MODE, already present when the tests are started, would make it fail. ZINDLE_NAME was
  // set to an empty text and therefore does not appear.
  EXPECT_EQ(environment.settings, (std::vector<std::pair<std::string, std::string>>{
                                      {"ZINDLE_MAX_PLAYERS", "12"}, {"ZINDLE_FAIRPLAY_WEAPON_NONE_RANGE", "20"}}));
}

TEST(CommandLine, TheSendIntervalIsWholeMillisecondsFrom0To1000AndThePassByDefault) {
  struct Case {
    const char* argument;
    int64_t interval;  // -1: refused
  } cases[] = {
      {"--send-interval=0", 0},   {"--send-interval=16", 16}, {"--send-interval=1000", 1000},
      {"--send-interval=", -1},   {"--send-interval=1001", -1}, {"--send-interval=-1", -1},
      {"--send-interval=5ms", -1}, {"--send-interval=99999999999", -1},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine({c.argument});
    // Unlike most refusals above, the full text is compared: an empty value, text after the digits
    // and a number out of range all give the same sentence.
    if (c.interval < 0) {
      EXPECT_EQ(line.error, "The send interval must be a whole number of milliseconds from 0 to 1000.") << c.argument;
    } else {
      EXPECT_TRUE(line.error.empty()) << c.argument << ": " << line.error;
      EXPECT_EQ(line.sendIntervalMs, c.interval) << c.argument;
    }
  }
  EXPECT_EQ(parseCommandLine({}).sendIntervalMs, 16);
  // The usage text has to name the option twice, once in brackets in the synopsis and once at the
  // start of its own indented description.
  EXPECT_NE(usageText().find("[--send-interval=MS]"), std::string::npos);
  EXPECT_NE(usageText().find("  --send-interval=MS "), std::string::npos);
}

}  // namespace
}  // namespace zindle
