// Runs the driver with real command lines and checks the exact transcript:
// the lines on the error writer, interleaved with each step's result.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ExecPointers.h"

// POSIX has programs declare environ themselves. RunDriver reads it to hand the test's own
// environment on to the driver.
extern char** environ;

namespace {

// What RunDriver learned about one run. At most one of exitStatus and signal is changed from its
// initial value. When the spawn fails both keep them, so a run that never started fails the check
// for exit status 0 in Transcript and the check for SIGABRT in ProgrammingError.
struct Outcome {
  int exitStatus = -1;  // -1 when a signal ended the driver
  // Stays 0 when the driver exited by itself; ProgrammingError expects SIGABRT here.
  int signal = 0;
  // The transcript, including what the parser wrote, because the driver's recording writer passes
  // flushed text on to its standard output.
  std::string out;
  // Standard error carries the runtime's report of a programming error, which is why Transcript
  // wants it empty and ProgrammingError searches it.
  std::string err;
};

// Starts the driver with exactly `argv` (argv[0] included) and the script in
// its environment, and collects both output streams until it ends.
Outcome RunDriver(const std::vector<std::string>& argv, const std::string& script) {
  // The script travels in the environment rather than in argv, because the command line itself is
  // what the parser is tested on and must hold nothing but the case's arguments.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited OPTSIFT_SCRIPT is left out, so the entry appended below is the one getenv finds
    // in the driver. The count 15 covers the 14 letters of the name and the '=', so a longer name
    // such as OPTSIFT_SCRIPT2 is still passed on.
    if (std::strncmp(*e, "OPTSIFT_SCRIPT=", 15) != 0) env.emplace_back(*e);
  }
  env.push_back("OPTSIFT_SCRIPT=" + script);
  // posix_spawn wants pointers to mutable characters, so the const argv is copied first.
  std::vector<std::string> args = argv;
  // From here on args and env must not be changed: the arrays point into their strings, and an
  // append could move them. That is why the script was added to env before this point.
  std::vector<char*> argp = optsift_testing::ExecPointers(args);
  std::vector<char*> envp = optsift_testing::ExecPointers(env);

  // In both pairs index 0 is the end the test reads and index 1 the end the driver writes.
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe descriptors themselves from staying open in the driver. The checks
  // here are EXPECT and not ASSERT because ASSERT needs a function returning void.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made on descriptors 1 and 2 do not inherit close-on-exec, so the driver starts
  // with the two pipes as its standard output and standard error while the originals close at
  // exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  // The program to run is given by OPTSIFT_DRIVER and not by argv[0], and posix_spawn makes no
  // PATH search. A case can therefore put whatever it likes in argv[0], as ProgramNameAlone does
  // with "./bin/prog".
  const int rc = posix_spawn(&pid, OPTSIFT_DRIVER, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The test must give up its own copies of the write ends. While one stayed open, read would
  // never see end of file and the loop below would wait forever after the driver had ended.
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc). The
  // function goes on after a failure so that the read ends are still closed.
  EXPECT_EQ(rc, 0) << std::strerror(rc);

  // Both pipes are watched at once. Reading one to its end before the other could deadlock: the
  // driver would block on the full second pipe while the test waited for the first to close.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // sinks[i] receives what is read from fds[i], so the two arrays must keep the same order.
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  // How many pipes have not yet been retired; the loop ends when both have. The name hides the
  // library function open inside this function.
  int open = 2;
  while (rc == 0 && open > 0) {
    // The timeout of -1 waits without limit, so a driver that hangs also hangs the test.
    if (poll(fds, 2, -1) < 0) {
      // A signal handled by the test process interrupts poll without anything being wrong, so the
      // wait is simply repeated.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A retired stream has descriptor -1, which poll ignores. The test is for a non-zero revents
      // and not for POLLIN, because a closed pipe with nothing left may be signalled by POLLHUP
      // alone; read then returns 0 and the stream is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // One read per ready stream and round takes at most 4096 bytes; longer output arrives over
      // several rounds. After poll has reported the descriptor this read does not block.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file (0) and a read error (-1) both retire the stream. This clears just the entry
        // in fds; the descriptor itself is still in out or err and is closed after the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closing before waitpid matters when the loop was left by a poll error: a driver still writing
  // then meets a pipe without a reader instead of blocking on a full one while the test waits for
  // it to end.
  close(out[0]);
  close(err[0]);
  int status = 0;
  // pid names a child only after a successful spawn, so rc is tested first. The wait also reaps
  // the driver, so that no zombie is left behind for each case.
  if (rc == 0 && waitpid(pid, &status, 0) == pid) {
    // The two tests exclude each other: a driver that returns 0 gives exitStatus 0 and signal 0,
    // one that calls abort gives exitStatus -1 and signal SIGABRT.
    if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

// One run: the command line, the script, and the transcript it must print.
struct Case {
  // Becomes the last part of the test's name, so it must be unique within its table and made of
  // letters, digits and underscores, as googletest requires.
  const char* name;
  // The complete command line, with the program name at index 0. Argument numbers in the expected
  // messages are indices into this vector.
  std::vector<std::string> argv;
  // The driver cuts this at ';' and then at ':' and knows no escape, so a key or message in a
  // script cannot contain either character.
  const char* script;
  // Compared byte for byte. The driver repeats the step's text before " -> ", so a change to a
  // script needs the same change here; a line from the parser stands before the result of the step
  // that caused it.
  const char* transcript;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state; the tables below are all run through the one test body, and the prefix of each
// instantiation tells them apart, as in Core/Transcript.Matches/NoWriter.
class Transcript : public testing::TestWithParam<Case> {};

// Every case starts a driver process of its own, so no parser state or consumed argument carries
// over from one case to another.
TEST_P(Transcript, Matches) {
  const Case& c = GetParam();
  const Outcome outcome = RunDriver(c.argv, c.script);
  // A status of 3 means the driver rejected the script, for instance an unknown step or writer.
  // The checks do not stop at the first failure, so the transcript is compared as well and shows
  // how far the run got.
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out, c.transcript);
  // Messages of the parser arrive in the transcript, so text here comes from elsewhere, such as
  // the runtime's report of a programming error.
  EXPECT_EQ(outcome.err, "");
}

// Names the instances after their cases; without it googletest would number them, and inserting a
// row would rename those behind it.
std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Initialisation, keyword search, positional access and their reports.
const Case kCore[] = {
    {"InitReturnsSelfAndResets", {"prog", "-k", "v"},
     "Init;KeywordPresent:-k;GetNext;State;Init;State",
     "Init -> self\nKeywordPresent:-k -> true\nGetNext -> \"v\"\n"
     "State -> next=3 parsed=111 args=3\nInit -> self\nState -> next=1 parsed=100 args=3\n"},
    {"ProgramNameAlone", {"./bin/prog"},
     "Init;KeywordPresent:./bin/prog;TestNext:./bin/prog;GetNext",
     "Init -> self\nKeywordPresent:./bin/prog -> false\nTestNext:./bin/prog -> false\n"
     "ParseParams: missing argument after argument 0 = \"./bin/prog\".\nGetNext -> Error\n"},
    {"KeywordLastThenMissingValue", {"prog", "a", "-o"},
     "Init;KeywordPresent:-o;State;GetNext;State",
     "Init -> self\nKeywordPresent:-o -> true\nState -> next=3 parsed=101 args=3\n"
     "ParseParams: missing argument after argument 2 = \"-o\".\nGetNext -> Error\n"
     "State -> next=3 parsed=101 args=3\n"},
    {"ConsumedArgumentAtCursorIsMissing", {"prog", "-a", "-b"},
     "Init;KeywordPresent:-b;KeywordPresent:-a;State;GetNext",
     "Init -> self\nKeywordPresent:-b -> true\nKeywordPresent:-a -> true\n"
     "State -> next=2 parsed=111 args=3\n"
     "ParseParams: missing argument after argument 1 = \"-a\".\nGetNext -> Error\n"},
    {"RepeatedKeywordLowestFirst", {"prog", "-I", "x", "-I", "y"},
     "Init;KeywordPresent:-I;GetNext;KeywordPresent:-I;GetNext;KeywordPresent:-I",
     "Init -> self\nKeywordPresent:-I -> true\nGetNext -> \"x\"\nKeywordPresent:-I -> true\n"
     "GetNext -> \"y\"\nKeywordPresent:-I -> false\n"},
    {"ExactTextEquality", {"prog", "-v", "-k"},
     "Init;KeywordPresent:-V;KeywordPresent:-v ;KeywordPresent:-;TestNext:-v ;State",
     "Init -> self\nKeywordPresent:-V -> false\nKeywordPresent:-v  -> false\n"
     "KeywordPresent:- -> false\nTestNext:-v  -> false\nState -> next=1 parsed=100 args=3\n"},
    {"EmptyArgumentIsAKeyword", {"prog", "", "x"},
     "Init;KeywordPresent:;GetNext",
     "Init -> self\nKeywordPresent: -> true\nGetNext -> \"x\"\n"},
    {"TestNextMissLeavesArgument", {"prog", "-x", "-y"},
     "Init;TestNext:-y;State;TestNext:-x;TestNext:-x;GetNext;TestNext:-y",
     "Init -> self\nTestNext:-y -> false\nState -> next=1 parsed=100 args=3\nTestNext:-x -> true\n"
     "TestNext:-x -> false\nGetNext -> \"-y\"\nTestNext:-y -> false\n"},
    {"GetKeyword", {"prog", "-f", "file"},
     "Init;GetKeyword:-f;GetNext;GetKeyword:-f;GetKeyword:say \"hi\"",
     "Init -> self\nGetKeyword:-f -> ok\nGetNext -> \"file\"\n"
     "ParseParams: keyword \"-f\" not found.\nGetKeyword:-f -> Error\n"
     "ParseParams: keyword \"say \"hi\"\" not found.\nGetKeyword:say \"hi\" -> Error\n"},
    {"ClientPrintError", {"prog"}, "Init;PrintError:input is empty",
     "Init -> self\nParseParams: input is empty\nPrintError:input is empty -> Error\n"},
    {"ArgumentsWithBlanksAndQuotes", {"prog", "a b", "\"q\""},
     "Init;GetNext;GetNext;GetNext",
     "Init -> self\nGetNext -> \"a b\"\nGetNext -> \"\"q\"\"\n"
     "ParseParams: missing argument after argument 2 = \"\"q\"\".\nGetNext -> Error\n"},
    // Look-ups compare in place: no copy of the key or of an argument, also
    // for texts longer than a string keeps inline.
    {"LookupsDoNotAllocate",
     {"prog", "--a-keyword-longer-than-small-strings", "--another-long-argument-after-it"},
     "Init;LookupAllocs:--a-keyword-longer-than-small-strings;State",
     "Init -> self\nLookupAllocs:--a-keyword-longer-than-small-strings -> 0\n"
     "State -> next=2 parsed=110 args=3\n"},
    {"NoWriter", {"prog", "x"},
     "Init:none;GetKeyword:-k;GetNext;GetNext;Init:none;SkipParsed;Finish",
     "Init:none -> self\nGetKeyword:-k -> Error\nGetNext -> \"x\"\nGetNext -> Error\n"
     "Init:none -> self\nSkipParsed -> ok\nFinish -> Error\n"},
};
// In ConsumedArgumentAtCursorIsMissing, taking -b at index 2 puts the cursor at 3, and taking -a
// at index 1 then moves it back to 2. That argument is already consumed, so GetNext reports it
// missing after argument 1. In LookupsDoNotAllocate the first of the 100 rounds consumes index 1,
// and the later ones count failing look-ups too, which ends in next=2 parsed=110.
INSTANTIATE_TEST_SUITE_P(Core, Transcript, testing::ValuesIn(kCore), CaseName);

// Integer and real arguments: bounds, scanning failures, range failures.
const Case kNumeric[] = {
    {"IntBoundsInclusive", {"prog", "1", "10", "-2147483648", "2147483647"},
     "Init;GetNextInt:1:10;GetNextInt:1:10;GetNextInt:-2147483648:0;GetNextInt:0:2147483647",
     "Init -> self\nGetNextInt:1:10 -> 1\nGetNextInt:1:10 -> 10\n"
     "GetNextInt:-2147483648:0 -> -2147483648\nGetNextInt:0:2147483647 -> 2147483647\n"},
    {"IntOutOfRange", {"prog", "x", "100", "0"},
     "Init;GetNext;GetNextInt:1:10;State;GetNextInt:1:-1",
     "Init -> self\nGetNext -> \"x\"\n"
     "ParseParams: parameter 2 = 100 should be in [1..10].\nGetNextInt:1:10 -> Error\n"
     "State -> next=3 parsed=1110 args=4\n"
     "ParseParams: parameter 3 = 0 should be in [1..-1].\nGetNextInt:1:-1 -> Error\n"},
    {"IntScanFailures",
     {"prog", "abc", "", " 5", "5 ", "0x10", "2147483648", "-2147483649", "1e3", "+"},
     "Init;GetNextInt:0:9;GetNextInt:0:9;GetNextInt:0:9;GetNextInt:0:9;GetNextInt:0:9;"
     "GetNextInt:0:9;GetNextInt:0:9;GetNextInt:0:9;GetNextInt:0:9;Finish",
     "Init -> self\n"
     "ParseParams: parameter 1 = \"abc\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 2 = \"\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 3 = \" 5\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 4 = \"5 \" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 5 = \"0x10\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 6 = \"2147483648\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 7 = \"-2147483649\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 8 = \"1e3\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "ParseParams: parameter 9 = \"+\" should be an integer.\nGetNextInt:0:9 -> Error\n"
     "Finish -> ok\n"},
    {"IntSignsAndZeros", {"prog", "+7", "-0", "-7", "007"},
     "Init;GetNextInt:-9:9;GetNextInt:-9:9;GetNextInt:-9:9;GetNextInt:-9:9",
     "Init -> self\nGetNextInt:-9:9 -> 7\nGetNextInt:-9:9 -> 0\nGetNextInt:-9:9 -> -7\n"
     "GetNextInt:-9:9 -> 7\n"},
    {"MissingNumberIsMissingArgument", {"prog", "-n"},
     "Init;KeywordPresent:-n;GetNextInt:0:1;GetNextReal:0:1;GetNextLongReal:0:1",
     "Init -> self\nKeywordPresent:-n -> true\n"
     "ParseParams: missing argument after argument 1 = \"-n\".\nGetNextInt:0:1 -> Error\n"
     "ParseParams: missing argument after argument 1 = \"-n\".\nGetNextReal:0:1 -> Error\n"
     "ParseParams: missing argument after argument 1 = \"-n\".\nGetNextLongReal:0:1 -> Error\n"},
    {"RealBoundsInclusive", {"prog", "0.5", "1.5", "0.5", "1.5", "2.5e-1", "+.5"},
     "Init;GetNextReal:0.5:1.5;GetNextReal:0.5:1.5;GetNextLongReal:0.5:1.5;"
     "GetNextLongReal:0.5:1.5;GetNextLongReal:0:1;GetNextReal:0:1",
     "Init -> self\nGetNextReal:0.5:1.5 -> 0.5\nGetNextReal:0.5:1.5 -> 1.5\n"
     "GetNextLongReal:0.5:1.5 -> 0.5\nGetNextLongReal:0.5:1.5 -> 1.5\n"
     "GetNextLongReal:0:1 -> 0.25\nGetNextReal:0:1 -> 0.5\n"},
    {"RealOutOfRange", {"prog", "3.25", "1e10", "-0.1", "0.1"},
     "Init;GetNextReal:0:1;GetNextReal:0.1:1e-3;GetNextLongReal:0:1;GetNextLongReal:0.2:0.3",
     "Init -> self\n"
     "ParseParams: parameter 1 = 3.25 should be in [0 __ 1].\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 2 = 1e+10 should be in [0.1 __ 0.001].\n"
     "GetNextReal:0.1:1e-3 -> Error\n"
     "ParseParams: parameter 3 = -0.1 should be in [0 __ 1].\nGetNextLongReal:0:1 -> Error\n"
     "ParseParams: parameter 4 = 0.1 should be in [0.2 __ 0.3].\n"
     "GetNextLongReal:0.2:0.3 -> Error\n"},
    {"RealPrecision", {"prog", "3.14159265358979", "3.14159265358979"},
     "Init;GetNextReal:0:1;GetNextLongReal:0:1",
     "Init -> self\n"
     "ParseParams: parameter 1 = 3.1415927 should be in [0 __ 1].\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 2 = 3.14159265358979 should be in [0 __ 1].\n"
     "GetNextLongReal:0:1 -> Error\n"},
    {"RealScanFailures",
     {"prog", "1.5x", "", "1e", "1e39", "1e309", "0x1p3", " 1", "1e-50", "1,5"},
     "Init;GetNextReal:0:1;GetNextLongReal:0:1;GetNextReal:0:1;GetNextReal:0:1;"
     "GetNextLongReal:0:1;GetNextLongReal:0:9;GetNextReal:0:1;GetNextReal:0:1;GetNextLongReal:0:2",
     "Init -> self\n"
     "ParseParams: parameter 1 = \"1.5x\" should be a real number.\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 2 = \"\" should be a real number.\nGetNextLongReal:0:1 -> Error\n"
     "ParseParams: parameter 3 = \"1e\" should be a real number.\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 4 = \"1e39\" should be a real number.\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 5 = \"1e309\" should be a real number.\n"
     "GetNextLongReal:0:1 -> Error\n"
     "ParseParams: parameter 6 = \"0x1p3\" should be a real number.\n"
     "GetNextLongReal:0:9 -> Error\n"
     "ParseParams: parameter 7 = \" 1\" should be a real number.\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 8 = \"1e-50\" should be a real number.\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 9 = \"1,5\" should be a real number.\n"
     "GetNextLongReal:0:2 -> Error\n"},
    {"DoubleFitsWhereSingleDoesNot", {"prog", "1e39"}, "Init;GetNextLongReal:0:1e40",
     "Init -> self\nGetNextLongReal:0:1e40 -> 9.9999999999999994e+38\n"},
    {"NanAndInfinity", {"prog", "nan", "NaN", "inf", "-Infinity"},
     "Init;GetNextReal:0:1;GetNextLongReal:nan:1;GetNextLongReal:0:inf;GetNextReal:-inf:0",
     "Init -> self\n"
     "ParseParams: parameter 1 = nan should be in [0 __ 1].\nGetNextReal:0:1 -> Error\n"
     "ParseParams: parameter 2 = nan should be in [nan __ 1].\nGetNextLongReal:nan:1 -> Error\n"
     "GetNextLongReal:0:inf -> inf\nGetNextReal:-inf:0 -> -inf\n"},
    {"NanBounds", {"prog", "0.5", "0.5"},
     "Init;GetNextReal:nan:1;GetNextReal:0:nan",
     "Init -> self\nGetNextReal:nan:1 -> 0.5\n"
     "ParseParams: parameter 2 = 0.5 should be in [0 __ nan].\nGetNextReal:0:nan -> Error\n"},
    {"ReportedNumberStaysConsumed", {"prog", "x", "7"},
     "Init;GetNextInt:0:9;GetNextInt:0:5;Finish",
     "Init -> self\nParseParams: parameter 1 = \"x\" should be an integer.\n"
     "GetNextInt:0:9 -> Error\nParseParams: parameter 2 = 7 should be in [0..5].\n"
     "GetNextInt:0:5 -> Error\nFinish -> ok\n"},
};
// NanBounds follows from InRange: with min NaN, 0.5 < NaN is false and 0.5 <= 1 holds, so 0.5 is
// accepted; with max NaN, 0.5 <= NaN is false, so it is reported. The text 1e39 fails as a float,
// whose largest value is about 3.4e38, yet scans as a double. IntScanFailures can end in "Finish
// -> ok" because its nine rejected arguments were consumed by GetNext before they were scanned.
INSTANTIATE_TEST_SUITE_P(Numeric, Transcript, testing::ValuesIn(kNumeric), CaseName);

// SkipParsed and Finish.
const Case kCompletion[] = {
    {"NothingLeftOver", {"prog", "-k", "v"},
     "Init;KeywordPresent:-k;GetNext;SkipParsed;Finish;State",
     "Init -> self\nKeywordPresent:-k -> true\nGetNext -> \"v\"\nSkipParsed -> ok\nFinish -> ok\n"
     "State -> next=3 parsed= args=0\n"},
    {"SkipParsedNamesGapAndMovesCursor", {"prog", "a", "-k"},
     "Init;KeywordPresent:-k;SetNext:1;SkipParsed;State",
     "Init -> self\nKeywordPresent:-k -> true\nSetNext:1 -> ok\n"
     "ParseParams: parameter 1 = \"a\" extraneous or misplaced.\nSkipParsed -> Error\n"
     "State -> next=3 parsed=101 args=3\n"},
    {"SkipParsedLeavesTailForPositional", {"prog", "-k", "v"},
     "Init;KeywordPresent:-k;SetNext:3;SkipParsed;State;GetNext",
     "Init -> self\nKeywordPresent:-k -> true\nSetNext:3 -> ok\nSkipParsed -> ok\n"
     "State -> next=2 parsed=110 args=3\nGetNext -> \"v\"\n"},
    {"SkipParsedWithOnlyProgramName", {"prog", "a", "b"}, "Init;SkipParsed;State",
     "Init -> self\nSkipParsed -> ok\nState -> next=1 parsed=100 args=3\n"},
    {"ExactlyFive", {"prog", "1", "2", "3", "4", "5"}, "Init;Finish",
     "Init -> self\n"
     "ParseParams: parameter 1 = \"1\" extraneous or misplaced.\n"
     "ParseParams: parameter 2 = \"2\" extraneous or misplaced.\n"
     "ParseParams: parameter 3 = \"3\" extraneous or misplaced.\n"
     "ParseParams: parameter 4 = \"4\" extraneous or misplaced.\n"
     "ParseParams: parameter 5 = \"5\" extraneous or misplaced.\n"
     "Finish -> Error\n"},
    {"SixNamesLowestFive", {"prog", "a", "b", "c", "d", "e", "f"}, "Init;Finish",
     "Init -> self\n"
     "ParseParams: parameter 1 = \"a\" extraneous or misplaced.\n"
     "ParseParams: parameter 2 = \"b\" extraneous or misplaced.\n"
     "ParseParams: parameter 3 = \"c\" extraneous or misplaced.\n"
     "ParseParams: parameter 4 = \"d\" extraneous or misplaced.\n"
     "ParseParams: parameter 5 = \"e\" extraneous or misplaced.\n"
     "ParseParams: (and 1 more).\nFinish -> Error\n"},
    {"TwelveLeftAroundConsumed",
     {"prog", "1", "2", "-k", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
     "Init;KeywordPresent:-k;SkipParsed;Finish;State",
     "Init -> self\nKeywordPresent:-k -> true\n"
     "ParseParams: parameter 1 = \"1\" extraneous or misplaced.\n"
     "ParseParams: parameter 2 = \"2\" extraneous or misplaced.\n"
     "SkipParsed -> Error\n"
     "ParseParams: parameter 1 = \"1\" extraneous or misplaced.\n"
     "ParseParams: parameter 2 = \"2\" extraneous or misplaced.\n"
     "ParseParams: parameter 4 = \"3\" extraneous or misplaced.\n"
     "ParseParams: parameter 5 = \"4\" extraneous or misplaced.\n"
     "ParseParams: parameter 6 = \"5\" extraneous or misplaced.\n"
     "ParseParams: (and 7 more).\nFinish -> Error\n"
     "State -> next=4 parsed= args=0\n"},
    {"FinishedObjectCanStartOver", {"prog", "x"},
     "Init;Finish;Init;GetNext;Finish",
     "Init -> self\nParseParams: parameter 1 = \"x\" extraneous or misplaced.\nFinish -> Error\n"
     "Init -> self\nGetNext -> \"x\"\nFinish -> ok\n"},
    {"FinishDropsTheWriter", {"prog", "x"},
     "Init;Finish;Init:none;Finish",
     "Init -> self\nParseParams: parameter 1 = \"x\" extraneous or misplaced.\nFinish -> Error\n"
     "Init:none -> self\nFinish -> Error\n"},
};
// In TwelveLeftAroundConsumed, -k at index 3 leaves 12 of the 13 arguments behind the program name
// unconsumed. SkipParsed reports just indices 1 and 2, those in front of the cursor it sets to 4;
// Finish counts all 12, names five and gives 12 - 5 = 7 as the rest. The State after it still
// shows next=4, since Finish empties the arrays but leaves the cursor alone.
INSTANTIATE_TEST_SUITE_P(Completion, Transcript, testing::ValuesIn(kCompletion), CaseName);

// Overrides in client subclasses: which calls go through the object.
const Case kOverrides[] = {
    {"PrintErrorOverrideReportsForKeywordAndNext", {"prog", "-k"},
     "Make:ReportOverride;Init;GetKeyword:-x;KeywordPresent:-k;GetNext",
     "Make:ReportOverride -> ok\nInit -> self\nown report: keyword \"-x\" not found.\n"
     "GetKeyword:-x -> OwnReport\nKeywordPresent:-k -> true\n"
     "own report: missing argument after argument 1 = \"-k\".\nGetNext -> OwnReport\n"},
    {"PrintErrorOverrideReportsForNumbers", {"prog", "x", "99", "2e3", "nan"},
     "Make:ReportOverride;Init;GetNextInt:0:9;GetNextInt:0:9;GetNextReal:0:1;"
     "GetNextLongReal:0:1;GetNextInt:0:9",
     "Make:ReportOverride -> ok\nInit -> self\n"
     "own report: parameter 1 = \"x\" should be an integer.\nGetNextInt:0:9 -> OwnReport\n"
     "own report: parameter 2 = 99 should be in [0..9].\nGetNextInt:0:9 -> OwnReport\n"
     "own report: parameter 3 = 2000 should be in [0 __ 1].\nGetNextReal:0:1 -> OwnReport\n"
     "own report: parameter 4 = nan should be in [0 __ 1].\nGetNextLongReal:0:1 -> OwnReport\n"
     "own report: missing argument after argument 4 = \"nan\".\nGetNextInt:0:9 -> OwnReport\n"},
    {"CompletionChecksIgnorePrintErrorOverride", {"prog", "a", "-k", "b"},
     "Make:ReportOverride;Init;KeywordPresent:-k;SkipParsed;Finish",
     "Make:ReportOverride -> ok\nInit -> self\nKeywordPresent:-k -> true\n"
     "ParseParams: parameter 1 = \"a\" extraneous or misplaced.\nSkipParsed -> Error\n"
     "ParseParams: parameter 1 = \"a\" extraneous or misplaced.\n"
     "ParseParams: parameter 3 = \"b\" extraneous or misplaced.\nFinish -> Error\n"},
    {"NumbersTakeTextThroughGetNext", {"prog", "4", "0.5", "2.5", "9"},
     "Make:NextOverride;Init;GetNextInt:0:100;GetNextReal:0:10;GetNextLongReal:0:100;"
     "GetNextInt:0:10;GetNextInt:0:10",
     "Make:NextOverride -> ok\nInit -> self\nGetNextInt:0:100 -> 40\nGetNextReal:0:10 -> 0.5\n"
     "GetNextLongReal:0:100 -> 2.5\n"
     "ParseParams: parameter 4 = 90 should be in [0..10].\nGetNextInt:0:10 -> Error\n"
     "ParseParams: missing argument after argument 4 = \"9\".\nGetNextInt:0:10 -> Error\n"},
    {"GetKeywordSearchesThroughKeywordPresent", {"prog", "-a", "-b"},
     "Make:KeywordOverride;Init;GetKeyword:--all;State;GetKeyword:--all",
     "Make:KeywordOverride -> ok\nInit -> self\nGetKeyword:--all -> ok\n"
     "State -> next=2 parsed=110 args=3\n"
     "ParseParams: keyword \"--all\" not found.\nGetKeyword:--all -> Error\n"},
};
// NextOverride turns "9" into "90", and the range message shows 90 because the number is scanned
// from what the override returned. The missing-argument message after it quotes "9", which
// T::GetNext takes from arg itself. Likewise the failed GetKeyword names --all and not -a, since
// the override translates the key inside KeywordPresent while the message is built from the
// caller's key.
INSTANTIATE_TEST_SUITE_P(Overrides, Transcript, testing::ValuesIn(kOverrides), CaseName);

// Writers that fail: the report still ends in Error, and nothing else escapes.
const Case kWriters[] = {
    {"BadStream", {"prog", "x"}, "Init:bad;GetKeyword:-k;Finish",
     "Init:bad -> self\nGetKeyword:-k -> Error\nFinish -> Error\n"},
    {"RefusingStreamThatThrows", {"prog", "x"}, "Init:throwing;GetNextInt:0:1;GetNext;Finish",
     "Init:throwing -> self\nGetNextInt:0:1 -> Error\nGetNext -> Error\nFinish -> ok\n"},
    {"DeviceThatRaises", {"prog", "1", "2", "3", "4", "5", "6", "7"},
     "Init:raising;SkipParsed;Finish",
     "Init:raising -> self\nSkipParsed -> ok\nFinish -> Error\n"},
    // The failed flush leaves the stream bad, so the second line is lost.
    {"FlushThatFails", {"prog", "x"}, "Init:flushfail;PrintError:one;Finish",
     "Init:flushfail -> self\nParseParams: one\nPrintError:one -> Error\nFinish -> Error\n"},
};
// The results show which arguments were consumed although the text was lost. In
// RefusingStreamThatThrows the failed GetNextInt has already taken "x", so GetNext finds nothing
// and Finish succeeds. In DeviceThatRaises SkipParsed succeeds because nothing behind the program
// name was consumed, so no argument lies in front of the cursor; Finish then tries five names and
// a count, loses them all, and still raises Error.
INSTANTIATE_TEST_SUITE_P(Writers, Transcript, testing::ValuesIn(kWriters), CaseName);

// Programming errors: the driver must end with the runtime's report, naming
// this library's source file.
struct Fault {
  // Follows the same naming rules as Case::name.
  const char* name;
  std::vector<std::string> argv;
  // The last step is the one expected to end the driver; the steps before it bring the parser into
  // the faulty state.
  const char* script;
  // Inserted into a regular expression as it stands, so a character with a special meaning there
  // would have to be escaped.
  const char* report;  // the report after "FILE:LINE: runtime error: "
};

// The counterpart of PrintTo for Case, needed because googletest picks the overload by the
// parameter's type.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// Kept apart from Transcript because success means the opposite here: death by a signal instead of
// exit status 0, and a pattern on standard error instead of an exact text on standard output.
class ProgrammingError : public testing::TestWithParam<Fault> {};

TEST_P(ProgrammingError, EndsTheProgram) {
  const Fault& f = GetParam();
  const Outcome outcome = RunDriver(f.argv, f.script);
  // The exit status and transcript are shown on failure to tell a driver that carried on (exit 0)
  // from one that rejected the script (exit 3). SIGABRT alone does not prove the case, since an
  // exception the driver does not catch also ends in abort; the report checked below makes the
  // difference.
  EXPECT_EQ(outcome.signal, SIGABRT) << "exit " << outcome.exitStatus << "\n" << outcome.out;
  // The line number is left open so that edits to the library do not break the tests. The file
  // name is not: the checks report their caller's position, so a report naming another file fails.
  // The doubled backslash makes the dot literal.
  const std::string report = std::string("ParseParams\\.cpp:[0-9]+: runtime error: ") + f.report;
  // A search and not a full match, so a directory in front of the file name or further text around
  // the report does no harm.
  EXPECT_THAT(outcome.err, testing::ContainsRegex(report));
}

// A second function beside CaseName because TestParamInfo is typed by the parameter.
std::string FaultName(const testing::TestParamInfo<Fault>& info) { return info.param.name; }

// The two subscript cases come from GetNext naming the argument before the cursor. With two
// arguments, cursor 3 makes it look up index 2, one past the end, whereas cursor 2 would give the
// ordinary missing-argument message. At cursor 0 the program name is consumed, and 0 - 1 wraps to
// 4294967295 in unsigned arithmetic, which the bounds check rejects. The value 2147483648 is one
// more than the largest cursor allowed, so TestNext stops before comparing it with the argument
// count.
const Fault kFaults[] = {
    {"NeverInitialised", {"prog", "x"}, "GetNext",
     "use of an absent reference: parser not initialised, or finished"},
    {"NeverInitialisedKeyword", {"prog", "x"}, "KeywordPresent:x",
     "use of an absent reference: parser not initialised, or finished"},
    {"Finished", {"prog"}, "Init;Finish;TestNext:x",
     "use of an absent reference: parser not initialised, or finished"},
    {"FinishedPrintError", {"prog"}, "Init;Finish;PrintError:late",
     "use of an absent reference: parser not initialised, or finished"},
    {"CursorBeyondTheArguments", {"prog", "x"}, "Init;SetNext:3;GetNext",
     "subscript out of range: arg"},
    {"CursorAtZero", {"prog", "x"}, "Init;SetNext:0;GetNext", "subscript out of range: arg"},
    // An override of PrintError that returns breaks its contract; the
    // reporting operation must not go on as if it had a value.
    {"PrintErrorOverrideReturns", {"prog", "x"}, "Make:ReturningReport;Init;GetNextInt:0:1",
     "value out of range: PrintError returned normally"},
    {"CursorOutOfItsRange", {"prog", "x"}, "Init;SetNext:2147483648;TestNext:x",
     "value out of range: cursor"},
};
// Uses FaultName for the same reason as the other tables, giving names such as
// Faults/ProgrammingError.EndsTheProgram/CursorAtZero.
INSTANTIATE_TEST_SUITE_P(Faults, ProgrammingError, testing::ValuesIn(kFaults), FaultName);

}  // namespace
