#include "cli/CommandLine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/LinkOption.h"
#include "app/ProgramDir.h"
#include "app/package.h"
#include "cli/Batch.h"
#include "cli/ConvertSvf.h"
#include "cli/HistoryOptions.h"
#include "seal/SealGate.h"
#include "formats/text.h"
#include "seal/minisign_tool.h"

namespace {

const std::string kSeeHelp = "see qubra-updater --help for every option\n";

using Args = std::vector<std::string>;

TEST(CommandLine, ParsesModesAndValues) {
  struct Case {
    Args args;
    TCommandMode mode;
    std::string script;
    bool readid;
    int32_t timeout;
    std::string trace;
  };
  const Case cases[] = {
      {{}, cmWINDOW, "", false, -1, ""},
      {{"my.ini"}, cmWINDOW, "my.ini", false, -1, ""},
      {{"--check"}, cmCHECK, "", false, -1, ""},
      {{"--check", "a/b.ini"}, cmCHECK, "a/b.ini", false, -1, ""},
      {{"a.ini", "--check"}, cmCHECK, "a.ini", false, -1, ""},
      {{"--check", "--readid"}, cmCHECK, "", true, -1, ""},
      {{"--batch", "--timeout", "30", "--trace", "t.log", "x.ini"},
       cmBATCH,
       "x.ini",
       false,
       30,
       "t.log"},
      {{"--batch", "--readid", "--timeout=5", "--trace=t"}, cmBATCH, "", true, 5, "t"},
      {{"--batch", "--timeout", "0"}, cmBATCH, "", false, 0, ""},  // waits for ever
      {{"--check", "--help"}, cmHELP, "", false, -1, ""},
      {{"--version", "s.ini"}, cmVERSION, "s.ini", false, -1, ""},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.args, o, error)) << error;
    EXPECT_EQ(o.Mode, c.mode) << error;
    EXPECT_EQ(o.Script, c.script);
    EXPECT_EQ(o.ReadId, c.readid);
    EXPECT_EQ(o.TimeoutSeconds, c.timeout);
    // Nobody watches a run without a window: without --timeout a silent device ends it.
    EXPECT_EQ(SilenceLimitSeconds(o), c.timeout < 0 ? kDefaultTimeoutSeconds : c.timeout);
    EXPECT_EQ(o.TraceFile, c.trace);
  }

  struct LineCase {
    Args args;
    TCommandMode mode;
    std::string link, report, name, line;
    bool events;
    int32_t jobs;
  };
  const LineCase line_cases[] = {
      {{"--batch", "--link", "COM3", "--report", "r.jsonl", "--events", "--name", "dev 1"},
       cmBATCH,
       "COM3",
       "r.jsonl",
       "dev 1",
       "",
       true,
       0},
      {{"--batch", "--link=udp:127.0.0.1:10500:10501", "--name=-x"},
       cmBATCH,
       "udp:127.0.0.1:10500:10501",
       "",
       "-x",
       "",
       false,
       0},
      {{"--link", "/dev/serial/by-id/usb-1"},
       cmWINDOW,
       "/dev/serial/by-id/usb-1",
       "",
       "",
       "",
       false,
       0},
      {{"--line", "devices.txt", "-j", "4", "--report", "r", "--timeout", "9", "x.ini"},
       cmLINE,
       "",
       "r",
       "",
       "devices.txt",
       false,
       4},
      {{"-j", "2", "--line-window", "--report", "r", "devices.txt", "--start"},
       cmLINEWINDOW,
       "",
       "r",
       "",
       "devices.txt",
       false,
       2},
      {{"--line-window=l.txt"}, cmLINEWINDOW, "", "", "", "l.txt", false, 0},
      {{"--line-window"}, cmLINEWINDOW, "", "", "", "", false, 0},
  };
  for (const LineCase& c : line_cases) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.args, o, error)) << error;
    EXPECT_EQ(o.Mode, c.mode);
    EXPECT_EQ(o.Link, c.link);
    EXPECT_EQ(o.ReportFile, c.report);
    EXPECT_EQ(o.Name, c.name);
    EXPECT_EQ(o.LineFile, c.line);
    EXPECT_EQ(o.Events, c.events);
    EXPECT_EQ(o.Jobs, c.jobs);
    EXPECT_EQ(o.StartAll, c.args.back() == "--start");
    if (c.mode == cmLINEWINDOW) {
      EXPECT_EQ(o.Script, "");
    }
  }

  // WHO and the files to import stand where SCRIPT would, before or after their option.
  struct HistoryCase {
    Args args;
    TCommandMode mode;
    std::string who, db;
    Args files;
  };
  // clang-format off
  const HistoryCase history_cases[] = {
      {{"--history"}, cmHISTORY, "", "", {}},
      {{"--history", "qb-*", "--since", "today", "--history-db", "none"}, cmHISTORY, "qb-*", "none", {}},
      {{"--summary", "--by", "day", "--history", "--result=error", "qb-0412"}, cmHISTORY, "qb-0412", "", {}},
      {{"qb-1", "--history"}, cmHISTORY, "qb-1", "", {}},
      {{"a.jsonl", "--history-import", "b.jsonl", "c"}, cmHISTORYIMPORT, "", "", {"a.jsonl", "b.jsonl", "c"}},
      {{"--batch", "--history-db=sqlite:h.db"}, cmBATCH, "", "sqlite:h.db", {}},
      {{"--history-sync"}, cmHISTORYSYNC, "", "", {}},
  };
  // clang-format on
  for (const HistoryCase& c : history_cases) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.args, o, error)) << error;
    EXPECT_EQ(std::tie(o.Mode, o.Who, o.HistoryDb, o.HistoryFiles, o.Script),
              std::tie(c.mode, c.who, c.db, c.files, ""))
        << c.args[0];
  }
}

TEST(CommandLine, UsageErrors) {
  const std::pair<Args, std::string> cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"-x"}, "unknown option -x"},
      {{"--check", "-"}, "unknown option -"},
      {{"a.ini", "b.ini"}, "only one SCRIPT may be given, \"b.ini\" is a second one"},
      {{"--check", "--batch"}, "--batch cannot be combined with --check"},
      {{"--batch", "--timeout"}, "--timeout needs a value"},
      {{"--batch", "--timeout", "--readid"}, "--timeout needs a value"},
      {{"--batch", "--timeout", "-1"},
       "--timeout needs a whole number of seconds from 0 (no limit) to 2147483, not \"-1\""},
      {{"--batch", "--timeout", "5s"},
       "--timeout needs a whole number of seconds from 0 (no limit) to 2147483, not \"5s\""},
      {{"--batch", "--trace="}, "--trace needs a value"},
      {{"--check=1"}, "--check takes no value"},
      {{"--readid"}, "--readid needs --batch, --check or --line"},
      {{"--check", "--readid", "x.ini"}, "--readid runs readid.ini and takes no SCRIPT"},
      {{"--check", "--timeout", "3"}, "--timeout needs --batch, --line or --line-window"},
      {{"--timeout", "0"}, "--timeout needs --batch, --line or --line-window"},
      {{"--trace", "f"}, "--trace needs --batch"},
      {{"--line", "l", "--trace", "f"}, "--trace needs --batch"},
      {{"--line", "l", "--batch"}, "--batch cannot be combined with --line"},
      {{"--batch", "--link"}, "--link needs a value"},
      {{"--check", "--link", "COM1"}, "--link needs --batch or the window"},
      {{"--line", "l", "--link", "COM1"},
       "--link cannot be combined with --line: the device list names each link"},
      {{"--report", "r"}, "--report needs --batch, --line or --line-window"},
      {{"--events"}, "--events needs --batch"},
      {{"--line", "l", "--name", "a"}, "--name needs --batch"},
      {{"--batch", "-j", "2"}, "-j needs --line or --line-window"},
      {{"--line-window", "a", "b"}, "only one FILE may be given, \"b\" is a second one"},
      {{"--line-window=a", "b"}, "--line-window takes one FILE, and no SCRIPT or --readid"},
      {{"--line-window", "--readid"}, "--line-window takes one FILE, and no SCRIPT or --readid"},
      {{"--line-window="}, "--line-window needs a value"},
      {{"--line", "l", "--line-window"}, "--line-window cannot be combined with --line"},
      {{"--line-window", "--link", "COM1"},
       "--link cannot be combined with --line-window: the device list names each link"},
      {{"--line", "l", "--start"}, "--start needs --line-window"},
      {{"--line", "l", "-j", "0"}, "-j needs a whole number of devices from 1 to 1000, not \"0\""},
      {{"--line", "l", "-j"}, "-j needs a value"},
      {{"--events=1"}, "--events takes no value"},
      {{"--convert-svf", "a.svf"}, "--convert-svf needs IN and OUT"},
      {{"--convert-svf", "a", "b", "--check"}, "--check cannot be combined with --convert-svf"},
      {{"--convert-svf", "a", "b", "--convert-svf", "c", "d"}, "--convert-svf may be given once"},
      // A second value would silently win over the first.
      {{"--line", "a", "--line", "b"}, "--line may be given once"},
      {{"--folder", "x", "--check", "--folder=y"}, "--folder may be given once"},
      {{"--line", "l", "-j", "2", "-j", "3"}, "-j may be given once"},
      {{"--check", "--check"}, "--check may be given once"},
      {{"--convert-svf", "a", "b", "c"}, "--convert-svf takes IN and OUT only, not \"c\""},
      {{"--convert-svf", "a", "b", "--tck-hz", "0"},
       "--tck-hz needs a TCK rate in Hz above 0, such as 1E6, not \"0\""},
      {{"--tck-hz=1E6"}, "--tck-hz needs --convert-svf"},
      {{"--seal", "pkg", "x.ini"},
       "--seal seals the whole package (script.ini and readid.ini) and takes no SCRIPT"},
      {{"--seal", "a", "--folder", "b"}, "--seal a and --folder b name two folders"},
      {{"--seal", "--batch"}, "--batch cannot be combined with --seal"},
      {{"--seal", "--trust", "k.pub"},
       "--trust needs the window, --batch, --check, --line or --line-window"},
      {{"--list-ports", "--require-seal"},
       "--require-seal needs the window, --batch, --check, --line or --line-window"},
      {{"--check", "--trust"}, "--trust needs a value"},
      {{"--history", "a", "b"}, "only one WHO may be given, \"b\" is a second one"},
      {{"--batch", "--since", "today"}, "--since needs --history"},
      {{"--history-sync", "--history-db", "none"},
       "--history-db needs the window, --batch, --line, --line-window, --history or "
       "--history-import"},
      {{"--batch", "--history-db", "mysql://x"},
       "--history-db: history database mysql://x: not sqlite:PATH, "
       "postgresql://user@host:port/db or none"},
      {{"--" + std::string(5000, 'x')},
       "unknown option --" + std::string(254, 'x') + "...[4746 more characters cut]"},
  };
  for (const auto& [args, message] : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(args, o, error)) << message;
    EXPECT_EQ(error, message);
  }

  // A bad --link says what is wrong with it (tests_app holds every case) and shows every
  // accepted form.
  Options o;
  std::string error;
  EXPECT_FALSE(ParseCommandLine({"--batch", "--link", "tcp:127.0.0.1"}, o, error));
  EXPECT_EQ(error,
            "--link \"tcp:127.0.0.1\" is not tcp:A.B.C.D:PORT; LINK is COM1..COM9, a device path "
            "(/dev/ttyUSB0), tcp:A.B.C.D:PORT or udp:A.B.C.D:PORT[:LOCALPORT]");
}

// A station whose policy names its history keeps every run there, whatever a run is given;
// asking another database is no escape. A password in the policy's URL is never shown.
TEST(CommandLine, TheStationsHistoryIsNotEscaped) {
  TSealPolicy station;
  station.HistoryDb = "postgresql://st@127.0.0.1/runs";
  const std::string kept =
      ": this station keeps every run in postgresql://st@127.0.0.1/runs (HISTORY_DB of "
      "/etc/qubra-updater/policy); a run may not keep its record elsewhere";
  const std::pair<Args, std::string> cases[] = {
      {{"--batch", "--history-db", "none"}, "--history-db none" + kept},
      {{"--line", "d.txt", "--history-db=sqlite:o.db"}, "--history-db sqlite:o.db" + kept},
      {{"--batch", "--history-db", "postgresql://st@127.0.0.1/runs"}, ""},
      {{"--history", "--history-db", "none"}, ""},
  };
  for (const auto& [args, message] : cases) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(args, o, error)) << error;
    EXPECT_EQ(StationHistoryAllowed(o, station, error), message.empty()) << args[0];
    if (!message.empty()) {
      EXPECT_EQ(error, message);
    }
  }
  station.HistoryDb = "postgresql://st:secret@127.0.0.1/runs";
  Options o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--history"}, o, error));
  EXPECT_FALSE(StationHistoryAllowed(o, station, error));
  EXPECT_EQ(error,
            "HISTORY_DB of /etc/qubra-updater/policy: history database "
            "postgresql://st:***@127.0.0.1/runs: holds a password; put it in ~/.pgpass or "
            "PGPASSWORD instead");
}

TEST(CommandLine, FolderAndListPorts) {
  const std::pair<Args, std::string> good[] = {
      {{"--folder", "pkg"}, "pkg"},
      {{"--check", "--folder=/a b/"}, "/a b/"},
      {{"--list-ports", "--folder", "p"}, "p"},
      {{"--batch", "--readid", "--folder", "p"}, "p"},
      {{"--seal", "p"}, "p"},
      {{"--folder=p", "--seal"}, "p"},
      {{"--seal=p", "--folder", "p"}, "p"},
  };
  for (const auto& [args, folder] : good) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(args, o, error)) << error;
    EXPECT_EQ(o.Folder, folder);
  }
  Options o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--list-ports"}, o, error));
  EXPECT_EQ(o.Mode, cmLISTPORTS);
  ASSERT_TRUE(ParseCommandLine(
      {"--trust", "a.pub", "--line", "l", "--trust=b.pub", "--require-seal"}, o, error));
  EXPECT_EQ(o.TrustFiles, (Args{"a.pub", "b.pub"}));
  EXPECT_TRUE(o.RequireSeal);

  const std::pair<Args, std::string> bad[] = {
      {{"--folder"}, "--folder needs a value"},
      {{"--folder", "--check"}, "--folder needs a value"},
      {{"--folder="}, "--folder needs a value"},
      {{"--list-ports", "x.ini"}, "--list-ports takes no SCRIPT"},
      {{"--list-ports", "--readid"}, "--readid needs --batch, --check or --line"},
      {{"--check", "--list-ports"}, "--list-ports cannot be combined with --check"},
      {{"--list-ports", "--batch"}, "--batch cannot be combined with --list-ports"},
      {{"--list-ports=1"}, "--list-ports takes no value"},
  };
  for (const auto& [args, message] : bad) {
    EXPECT_FALSE(ParseCommandLine(args, o, error)) << message;
    EXPECT_EQ(error, message);
  }
}

// DIR stands in for the program folder once it is found fit for the mode.
TEST(CommandLine, UseFolder) {
  TPackage pkg;
  pkg.Write("readid.ini", "M0\n");
  pkg.Write("notes.txt", "");
  std::filesystem::create_symlink("script.ini", pkg.Path() + "script.ini");
  struct Case {
    Args args;
    std::string error;  // after "--folder " + the folder given
  };
  const Case cases[] = {
      // A script there that cannot be looked at is not "no script".
      {{"--check"}, "script.ini: cannot be read: Too many levels of symbolic links"},
      {{"--batch", "--readid"}, ""},
      {{}, ""},  // the window: readid.ini will do
      {{"--list-ports"}, ""},
      {{"--check", "other.ini"}, ""},  // a SCRIPT named apart: only the folder must be there
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.end(), {"--folder", pkg.Path()});
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(args, o, error)) << error;
    bool usage = false;
    error.clear();
    EXPECT_EQ(UseFolder(o, usage, error), c.error.empty());
    EXPECT_EQ(error, c.error.empty() ? "" : "--folder " + pkg.Path() + c.error);
    EXPECT_TRUE(usage);
  }
  EXPECT_EQ(ProgramDir(), pkg.Path());
  for (const auto& [folder, problem] :
       {std::pair<std::string, std::string>{pkg.Path() + "none", ": no such folder"},
        {pkg.Path() + "notes.txt", ": not a folder"}}) {
    Options o;
    o.Folder = folder;
    bool usage = false;
    std::string error;
    EXPECT_FALSE(UseFolder(o, usage, error));
    EXPECT_EQ(error, "--folder " + folder + problem);
  }
  Options help;
  help.Mode = cmHELP;
  help.Folder = pkg.Path() + "none";
  bool usage = false;
  std::string error;
  EXPECT_TRUE(UseFolder(help, usage, error)) << error;
  // Without it, SCRIPT's folder holds the package.
  Options batch;
  batch.Mode = cmBATCH;
  batch.Script = pkg.Path() + "readid.ini";
  SetProgramDir("/");
  EXPECT_TRUE(UseFolder(batch, usage, error)) << error;
  EXPECT_EQ(ProgramDir(), pkg.Path());
  Options window;  // found nowhere: the line window asks the operator, as the main window does
  window.Mode = cmLINEWINDOW;
  EXPECT_TRUE(UseFolder(window, usage, error)) << error;
  EXPECT_EQ(ProgramDir(), "");
}

TEST(CommandLine, ScriptPath) {
  Options o;
  EXPECT_EQ(ScriptPathFor(o, "/p/"), "/p/script.ini");
  o.ReadId = true;
  EXPECT_EQ(ScriptPathFor(o, "/p/"), "/p/readid.ini");
  o.ReadId = false;
  o.Script = "rel/x.ini";
  EXPECT_EQ(ScriptPathFor(o, "/p/"), "rel/x.ini");
}

// What a paper says of one option: its placeholders ("IN OUT") and the modes it is said to work
// with ("--batch", "the window"); no modes when it is not limited to some.
struct TOptionText {
  std::string option, placeholders;
  std::set<std::string> with;
};

std::string Summary(const TOptionText& t) {
  std::string s = t.option + (t.placeholders.empty() ? "" : " " + t.placeholders) + " (with:";
  for (const std::string& mode : t.with) s += " " + mode;
  return s + ")";
}

std::vector<std::string> Summaries(const std::vector<TOptionText>& texts) {
  std::vector<std::string> lines;
  for (const TOptionText& t : texts) lines.push_back(Summary(t));
  return lines;
}

// "--timeout SECONDS ...": the option and its placeholders, which are written in capitals.
TOptionText OptionHead(const std::string& line) {
  std::istringstream words(line);
  TOptionText t;
  words >> t.option;
  std::string word;
  while (words >> word &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    t.placeholders += (t.placeholders.empty() ? "" : " ") + word;
  return t;
}

std::set<std::string> ModesNamed(const std::string& text) {
  static const std::regex mode("--[a-z][a-z-]*|the window");
  std::set<std::string> modes;
  for (std::sregex_iterator m(text.begin(), text.end(), mode), end; m != end; ++m)
    modes.insert(m->str());
  return modes;
}

// The modes of a description that opens with "with --check, --batch or the window: ...".
std::set<std::string> WithModes(const std::string& description) {
  const std::string text =
      description.substr(std::min(description.find_first_not_of(' '), description.size()));
  if (text.rfind("with ", 0) != 0 && text.rfind("With ", 0) != 0) return {};
  return ModesNamed(text.substr(0, text.find(':')));
}

std::string SourceFile(const std::string& path) {
  std::ifstream in(std::string(QUBRA_SOURCE_DIR) + "/" + path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The modes by the names the papers give them, with the arguments that select each.
struct TModeArgs {
  TCommandMode mode;
  Args args;
};
const std::map<std::string, TModeArgs>& Modes() {
  static const std::map<std::string, TModeArgs> modes = {
      {"the window", {cmWINDOW, {}}},
      {"--check", {cmCHECK, {"--check"}}},
      {"--batch", {cmBATCH, {"--batch"}}},
      {"--line", {cmLINE, {"--line", "devices.txt"}}},
      {"--line-window", {cmLINEWINDOW, {"--line-window", "devices.txt"}}},
      {"--list-ports", {cmLISTPORTS, {"--list-ports"}}},
      {"--convert-svf", {cmCONVERT, {"--convert-svf", "in.svf", "out.svf"}}},
      {"--seal", {cmSEAL, {"--seal"}}},
      {"--history", {cmHISTORY, {"--history"}}},
      {"--history-import", {cmHISTORYIMPORT, {"--history-import", "r.jsonl"}}},
      {"--history-sync", {cmHISTORYSYNC, {"--history-sync"}}},
  };
  return modes;
}

// The option table, in its order, as the papers should say it.
std::vector<TOptionText> TableOptions() {
  std::vector<TOptionText> options;
  for (const TOptionSpec& option : OptionTable()) {
    TOptionText t = OptionHead(option.Name + " " + option.ValueName);
    for (const TCommandMode mode : option.With)
      for (const auto& [name, mode_args] : Modes())
        if (mode_args.mode == mode) t.with.insert(name);
    options.push_back(t);
  }
  return options;
}

// A roff line as read: macro names, font changes, quotes and escaped hyphens gone.
std::string RoffText(const std::string& line) {
  std::string text =
      line.rfind('.', 0) == 0 ? line.substr(std::min(line.find(' '), line.size())) : line;
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP]|")"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-") + " ";
}

// The .TP entries of the manual page's OPTIONS section, in its order.
std::vector<TOptionText> ManualOptions() {
  std::vector<TOptionText> options;
  std::string description;
  bool in_options = false, tag_next = false, in_entry = false;
  const auto finish = [&] {
    if (in_entry) options.back().with = WithModes(description);
    description.clear();
    in_entry = false;
  };
  for (const std::string& line : SplitLines(SourceFile("docs/man/qubra-updater.1.in"))) {
    if (line.rfind(".SH", 0) == 0) {
      if (in_options) break;
      in_options = line == ".SH OPTIONS";
    } else if (in_options && (line == ".TP" || line == ".PP")) {
      finish();
      tag_next = line == ".TP";
    } else if (in_options && tag_next) {
      tag_next = false;
      TOptionText head = OptionHead(RoffText(line));
      in_entry = head.option.rfind('-', 0) == 0;
      if (in_entry) options.push_back(head);
    } else if (in_entry) {
      description += RoffText(line);
    }
  }
  finish();
  return options;
}

// The rows of the README's option table: "| `--timeout SECONDS` | `--batch`, `--line` | ...".
std::vector<TOptionText> ReadmeOptions() {
  std::vector<TOptionText> options;
  bool in_section = false;
  for (const std::string& line : SplitLines(SourceFile("README.md"))) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Command-line options";
    if (!in_section || line.rfind("| `-", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    TOptionText t = OptionHead(std::regex_replace(cells[0], std::regex("`"), " "));
    t.with = ModesNamed(cells[1]);
    options.push_back(t);
  }
  return options;
}

// The manual page and the README are the user's references besides --help, which is made from
// the option table: they name the table's options in its order, with the same placeholders,
// limited to the same modes, and the parser takes each option in just those modes (everywhere
// when none are named).
TEST(CommandLine, HelpManualPageAndReadmeAgreeOnEveryOption) {
  EXPECT_EQ(HelpText().rfind(UsageLine() + "\n\n", 0), 0u);
  const std::vector<TOptionText> table = TableOptions();
  ASSERT_GE(table.size(), 17u);
  std::set<std::string> in_list;
  for (const TOptionText& t : table) {
    in_list.insert(t.option);
    EXPECT_NE(HelpText().find("\n  " + t.option + (t.placeholders.empty() ? "" : " ")),
              std::string::npos)
        << t.option;
  }
  for (const auto& [mode, mode_args] : Modes()) {
    Options o;
    std::string error;
    EXPECT_TRUE(ParseCommandLine(mode_args.args, o, error)) << mode << ": " << error;
    EXPECT_EQ(o.Mode, mode_args.mode) << mode;
    EXPECT_TRUE(mode == "the window" || in_list.count(mode)) << mode;
  }
  for (const TOptionText& t : table) {
    if (Modes().count(t.option)) continue;
    Args args = {t.option};
    std::istringstream placeholders(t.placeholders);
    for (std::string p; placeholders >> p;)
      args.push_back(p == "LINK" ? "COM1" : p == "URL" ? "none" : "5");
    for (const auto& [mode, mode_args] : Modes()) {
      Args both = mode_args.args;
      both.insert(both.end(), args.begin(), args.end());
      Options o;
      std::string error;
      EXPECT_EQ(ParseCommandLine(both, o, error), t.with.empty() || t.with.count(mode) > 0)
          << Summary(t) << " given with " << mode << ": " << error;
    }
  }
  std::set<std::string> in_usage;
  const std::string usage = UsageLine();
  const std::regex usage_option("(?:^|[^a-z])(--?[a-z][a-z-]*)");
  for (std::sregex_iterator m(usage.begin(), usage.end(), usage_option), end; m != end; ++m)
    in_usage.insert((*m)[1].str());
  EXPECT_EQ(in_list, in_usage);

  EXPECT_EQ(Summaries(ManualOptions()), Summaries(table));
  EXPECT_EQ(Summaries(ReadmeOptions()), Summaries(table));
}

TEST(CommandLine, RunCheckPrintsFindingsAndStatus) {
  TPackage pkg;
  pkg.WriteSound();
  Options o;
  o.Mode = cmCHECK;
  std::ostringstream sound;
  EXPECT_EQ(RunCheck(o, pkg.Path(), sound), 0);
  EXPECT_EQ(sound.str(), "no findings, 10 files checked\n");

  pkg.Write("DVI/script.ini", "UV 0200\nXX\n");
  std::ostringstream faulty;
  EXPECT_EQ(RunCheck(o, pkg.Path(), faulty), 1);
  EXPECT_EQ(faulty.str(), pkg.Path() + "DVI/script.ini:2: Syntax Error in script file line : 2\n" +
                              "1 finding in 1 file (9 files checked)\n");

  // What the package names reaches the terminal escaped.
  pkg.Write("DVI/script.ini",
            "P9 \xC2\x9B"
            "2J\x07.svf\n");
  std::ostringstream hostile;
  EXPECT_EQ(RunCheck(o, pkg.Path(), hostile), 1);
  EXPECT_THAT(hostile.str(), ::testing::HasSubstr("DVI/\\xC2\\x9B2J\\x07.svf File not found"));
}

// OUT is replaced only by a whole conversion; what went wrong or was dropped is said with the line.
TEST(CommandLine, ConvertSvf) {
  TPackage pkg;
  Options o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(
      {"--convert-svf", pkg.Path() + "in.svf", pkg.Path() + "out.svf", "--tck-hz=2E6"}, o, error))
      << error;
  EXPECT_EQ(o.Mode, cmCONVERT);
  pkg.Write("in.svf", "TRST ON;\nRUNTEST 1E-3 SEC;\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunConvertSvf(o, out, err), 0);
  EXPECT_EQ(err.str(), o.ConvertIn +
                           ":1: warning: TRST ON: the device does not drive TRST, the "
                           "chain is not reset\n");
  EXPECT_EQ(out.str(),
            o.ConvertIn + ": 2 statements converted into " + o.ConvertOut + " (5 lines)\n");
  const std::string converted =
      "// Converted from in.svf by qubra-updater --convert-svf --tck-hz 2E6\r\n"
      "ENDIR IDLE;\r\nENDDR IDLE;\r\nTRST ON;\r\nRUNTEST IDLE 2000 TCK;\r\n";
  std::ifstream written(o.ConvertOut, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), converted);

  pkg.Write("in.svf", "SIR 8 TDI (FE);\nPIO (HL);\nTRST ON;\nSIR 8 TDI (0X);\n");
  std::ostringstream out2, err2;
  EXPECT_EQ(RunConvertSvf(o, out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), o.ConvertIn +
                            ":2: PIO: the device drives no parallel pins; it cannot play this "
                            "file\n" +
                            o.ConvertIn + ":3: warning: TRST ON: the device does not drive TRST, " +
                            "the chain is not reset\n" + o.ConvertIn +
                            ":4: SIR: TDI: \"X\" is not a hex digit\n" + o.ConvertOut +
                            " not written\n");
  std::ifstream kept(o.ConvertOut, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), converted);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pkg.Path()), {}), 2)
      << "no temporary file left behind";

  // The vendor original is never the output, by any name.
  std::filesystem::create_symlink(o.ConvertIn, pkg.Path() + "link.svf");
  for (const std::string& same : {o.ConvertIn, pkg.Path() + "link.svf", pkg.Path() + "./in.svf"}) {
    Options self = o;
    self.ConvertOut = same;
    std::ostringstream out3, err3;
    EXPECT_EQ(RunConvertSvf(self, out3, err3), 2) << same;
    EXPECT_EQ(err3.str(), "qubra-updater: --convert-svf " + o.ConvertIn + " " + same +
                              ": IN and OUT are the same file; the vendor original would be "
                              "replaced\n");
  }
  std::ifstream original(o.ConvertIn, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(original), {}),
            "SIR 8 TDI (FE);\nPIO (HL);\nTRST ON;\nSIR 8 TDI (0X);\n");
}

// The real program, in a folder of its own (the program folder is where the program file is),
// with no display at all.
class Executable : public ::testing::Test {
 protected:
  struct TResult {
    int status = -1;
    std::string out, err;
  };

  void SetUp() override {
    const std::filesystem::path exe = std::string(QUBRA_BINARY_DIR) + "/qubra-updater";
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built";
    std::filesystem::copy_file(exe, pkg.Path() + "qubra-updater");
    std::filesystem::permissions(pkg.Path() + "qubra-updater", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  }

  TResult Run(const std::string& args) {
    const std::string out = pkg.Path() + "stdout.txt", err = pkg.Path() + "stderr.txt";
    const std::string cmd = "cd '" + pkg.Path() +
                            "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "
                            "./qubra-updater " +
                            args + " >'" + out + "' 2>'" + err + "'";
    TResult r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TPackage pkg;
};

TEST_F(Executable, CheckSoundAndFaultyPackage) {
  pkg.WriteSound();
  TResult sound = Run("--check");
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "no findings, 10 files checked\n");
  EXPECT_EQ(sound.err, "");

  pkg.Remove("Qubra/bank0.hex");
  pkg.Write("Qubra/prom1.svf", "SIR 8 TDI (FE);\nSIR x;\n");
  TResult faulty = Run("--check");
  EXPECT_EQ(faulty.status, 1);
  EXPECT_EQ(faulty.out, pkg.Path() + "Qubra/script.ini:2: " + pkg.Path() +
                            "Qubra/bank0.hex File not found !!!\n" + pkg.Path() +
                            "Qubra/prom1.svf:2: Error in Effect file line : 2 (SIR bit length "
                            "is not a number)\n" +
                            "2 findings in 2 files (9 files checked)\n");
  EXPECT_EQ(faulty.err, "");

  // A SCRIPT is taken as given, relative to the current folder.
  pkg.Write("other.ini", "prompt hello\n");
  TResult other = Run("--check other.ini");
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "no findings, 1 file checked\n");
}

// The package lies apart from the program and from the current folder.
TEST_F(Executable, FolderNamesThePackage) {
  TPackage elsewhere;
  elsewhere.WriteSound();
  TResult sound = Run("--check --folder " + elsewhere.Path());
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "no findings, 10 files checked\n");
  elsewhere.Remove("DVI/script.ini");
  TResult faulty = Run("--check --folder=" + elsewhere.Path());
  EXPECT_EQ(faulty.status, 1);
  EXPECT_EQ(faulty.out.substr(0, elsewhere.Path().size()), elsewhere.Path()) << faulty.out;

  // The program's own folder holds no package here.
  TResult missing = Run("--batch --folder " + pkg.Path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "qubra-updater: --folder " + pkg.Path() +
                             ": holds no script.ini\nusage: qubra-updater --folder DIR\n" + kSeeHelp);
  // Nor does any other folder: one line says where the package was looked for.
  TResult nowhere = Run("--batch");
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err, "qubra-updater: no package folder: " + pkg.Path() +
                             " holds no script.ini; name the package folder with --folder DIR\n");
}

// Each failure names its own cause: no stale errno, no COM slot that was never named.
TEST_F(Executable, MessagesNameTheRealCause) {
  pkg.WriteSound();
  const std::pair<std::string, std::string> cases[] = {
      {"--line /dev/zero", "qubra-updater: /dev/zero: cannot be read: is not a regular file\n"},
      {"--batch --link /dev/null",
       "Error while opening /dev/null\nTCOMPORT : cannot open /dev/null\n"},
  };
  for (const auto& [args, err] : cases) {
    const TResult r = Run(args);
    EXPECT_EQ(r.status, args.rfind("--line", 0) == 0 ? 2 : 1) << args;
    EXPECT_EQ(r.err.substr(0, err.size()), err) << args;
  }
}

// The author seals and signs; the check names what differs; a key file without a key is a usage
// error, and a package the check faults is not sealed.
TEST_F(Executable, SealedPackage) {
  if (!HaveMinisign()) GTEST_SKIP() << "the minisign tool is not installed";
  pkg.WriteSound();
  const std::string manifest = pkg.Path() + "package.manifest";
  TResult sealed = Run("--seal");
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(sealed.out,
            manifest + ": 10 files sealed\nsign it with: minisign -Sm " + manifest + "\n");
  ScratchDir spaced;  // the command pastes into a shell whatever the folder is called
  std::filesystem::create_directory_symlink(pkg.Path(), spaced.Path() + "a b");
  EXPECT_THAT(Run("--seal --folder '" + spaced.Path() + "a b'").out,
              ::testing::EndsWith("minisign -Sm '" + spaced.Path() + "a b/package.manifest'\n"));
  ScratchDir keys;
  const TToolKey author(keys, "author");
  ASSERT_TRUE(author.Sign(manifest));
  const std::string pub = ReadAll(author.Pub);
  const std::string key_id = pub.substr(39, pub.find('\n') - 39);  // after "...public key "
  TResult trusted = Run("--check --trust " + author.Pub);
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out,
            "Package sealed by key " + key_id + " (trusted)\nno findings, 10 files checked\n");

  pkg.Write("Qubra/edid.hex", ":00000001FF\r\n");
  pkg.Remove("DVI/dvi.svf");
  TResult changed = Run("--check --trust " + author.Pub);
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.out, ::testing::HasSubstr(manifest + ": DVI/dvi.svf: missing\n" + manifest +
                                                ": Qubra/edid.hex: size differs"));
  TResult bad_key = Run("--check --trust " + manifest + ".minisig");
  EXPECT_EQ(bad_key.status, 2);
  EXPECT_EQ(
      bad_key.err.rfind("qubra-updater: --trust " + manifest + ".minisig:2: the public key", 0), 0u)
      << bad_key.err;
  TResult faulty = Run("--seal");
  EXPECT_EQ(faulty.status, 1);
  EXPECT_THAT(faulty.err, ::testing::HasSubstr("DVI/dvi.svf File not found !!!"));
}

TEST_F(Executable, ListPorts) {
  TResult listed = Run("--list-ports");
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::string last = listed.out.substr(listed.out.rfind('\n', listed.out.size() - 2) + 1);
  EXPECT_TRUE(last == "no serial devices found\n" ||
              last.find(" serial device") != std::string::npos)
      << listed.out;
}

TEST_F(Executable, VersionHelpAndUsage) {
  TResult version = Run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("Varnell Qubra Updater ", 0), 0u) << version.out;
  TResult help = Run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--check"), std::string::npos);
  TResult usage = Run("--check --bogus");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "qubra-updater: unknown option --bogus\n" + kSeeHelp);
}

}  // namespace
