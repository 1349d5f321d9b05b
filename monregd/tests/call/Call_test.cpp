// monreg call and monreg methods against real objects: the worked example's
// Counter and an object that echoes a struct with a field of every kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "Harness.h"

namespace {

using namespace harness;

const std::string kCounter = COUNTER_SCHEMA;
const std::string kKinds = KINDS_SCHEMA;
const std::string kRoot = SCHEMA_ROOT;

// One daemon with a counter under "counter", a Kinds object under "kinds"
// and an entry without object under "empty", for the whole suite: each test
// leaves the registry as it found it.
class Call : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new Daemon();
    counter_ = new Child({COUNTER_SERVER_PATH, "counter"}, daemon_->env());
    counter_->expectLine("registered");
    kinds_ = new Child({KINDS_PEER_PATH, "kinds"}, daemon_->env());
    kinds_->expectLine("registered");
    View(*daemon_).registerNone("empty");
  }
  static void TearDownTestSuite() {
    delete kinds_;
    delete counter_;
    delete daemon_;
  }

  // monreg call ID METHOD [PARAMS] --schema SCHEMA --import ROOT [more].
  static CliRun RunCall(const std::string& id, const std::string& method, const std::string& schema,
                        std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"call", id, method, "--schema", schema, "--import", kRoot};
    args.insert(args.end(), more.begin(), more.end());
    return RunCli(args, daemon_->env());
  }

  static Daemon* daemon_;
  static Child* counter_;
  static Child* kinds_;
};
Daemon* Call::daemon_ = nullptr;
Child* Call::counter_ = nullptr;
Child* Call::kinds_ = nullptr;

// The counter counts across calls, whatever form its parameters take.
TEST_F(Call, CounterInTextAndJson) {
  const struct {
    std::vector<std::string> more;
    std::string out;
  } calls[] = {
      {{"(by = 2)"}, "(value = 2)\n"},
      {{}, "(value = 2)\n"},  // by defaults to 0
      {{"( by = -5 )"}, "(value = -3)\n"},
      {{"{\"by\": 45}", "--json"}, "{\"value\":\"42\"}\n"},
      {{"--json", "{\"by\": \"1\"}"}, "{\"value\":\"43\"}\n"},
      {{"--json"}, "{\"value\":\"43\"}\n"},
  };
  for (const auto& c : calls) {
    const CliRun run = RunCall("counter", "Counter.increment", kCounter, c.more);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
  }
}

// Every kind of field goes to the object and comes back as it was written.
TEST_F(Call, EveryFieldKindRoundTrips) {
  const std::string zeros = "flag = false, i8 = 0, i16 = 0, i32 = 0, i64 = 0, u8 = 0, u16 = 0, u32 = 0, u64 = 0, "
                            "f32 = 0, f64 = 0";
  const struct {
    std::string params;
    bool json;
    std::string out;
  } calls[] = {
      {"(value = (flag = true, i8 = -128, i16 = 32767, i32 = -2147483648, i64 = -9223372036854775808, "
       "u8 = 255, u16 = 65535, u32 = 4294967295, u64 = 18446744073709551615, f32 = 1.5, f64 = -2.25e300, "
       "text = \"tab\\there \\\"q\\\"\", data = 0x\"00ff41\", numbers = [1, -2, 3], words = [\"a\", \"\"], "
       "inner = (name = \"n\", weights = [0.5, 4]), inners = [(name = \"x\"), ()], colour = blue, "
       "choice = (label = \"L\"), withDefault = 7, textDefault = \"set\"))",
       false,
       "(value = (flag = true, i8 = -128, i16 = 32767, i32 = -2147483648, i64 = -9223372036854775808, "
       "u8 = 255, u16 = 65535, u32 = 4294967295, u64 = 18446744073709551615, f32 = 1.5, f64 = -2.25e300, "
       "text = \"tab\\there \\\"q\\\"\", data = \"\\000\\377A\", numbers = [1, -2, 3], words = [\"a\", \"\"], "
       "inner = (name = \"n\", weights = [0.5, 4]), inners = [(name = \"x\"), ()], colour = blue, "
       "choice = (label = \"L\"), withDefault = 7, textDefault = \"set\"))\n"},
      // Defaults: a field's own default, the union's first member.
      {"(value = ())", false, "(value = (" + zeros + ", colour = red, choice = (nothing = void), withDefault = 42))\n"},
      {"(value = (choice = (count = 9)))", false,
       "(value = (" + zeros + ", colour = red, choice = (count = 9), withDefault = 42))\n"},
      {"{\"value\": {\"i64\": \"-5\", \"u64\": 7, \"f64\": 0.25, \"text\": \"\\u00e9\\u20ac\\ud83d\\ude00\\\"\\u0041\", \"data\": [0, 255], "
       "\"words\": [\"w\"], \"inners\": [{\"weights\": [1]}], \"colour\": \"green\", \"choice\": {\"count\": 3}}}",
       true,
       "{\"value\":{\"flag\":false,\"i8\":0,\"i16\":0,\"i32\":0,\"i64\":\"-5\",\"u8\":0,\"u16\":0,\"u32\":0,"
       "\"u64\":\"7\",\"f32\":0,\"f64\":0.25,\"text\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\\"A\",\"data\":[0,255],\"words\":[\"w\"],"
       "\"inners\":[{\"weights\":[1]}],\"colour\":\"green\",\"choice\":{\"count\":3},\"withDefault\":42}}\n"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.params);
    std::vector<std::string> more = {c.params};
    if (c.json) more.push_back("--json");
    const CliRun run = RunCall("kinds", "Kinds.echo", kKinds, more);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// The caller's mistakes: status 2 and one line that says what is wrong,
// before anything is asked of the object.
TEST_F(Call, MistakesAreUsageErrorsOfOneLine) {
  TempDir dir;
  const std::string bad = dir.path() + "/Bad.capnp";
  std::ofstream(bad) << "@0xbf5147cbbecf40c1;\ninterface X {\n  m @0 (a :Missing) -> ();\n}\n";
  // An import found neither in --import nor in the standard folders.
  const std::string lost = dir.path() + "/Lost.capnp";
  std::ofstream(lost) << "@0xbf5147cbbecf40c2;\nusing M = import \"/monreg-tests/Missing.capnp\";\n";
  const struct {
    std::string id, method, schema;
    std::vector<std::string> more;
    std::string err;
  } calls[] = {
      {"counter", "Counter.increment", bad, {}, bad + ":3:12: Not defined: Missing"},
      {"counter", "Counter.increment", lost, {}, lost + ":2:18: Import failed: /monreg-tests/Missing.capnp"},
      {"counter", "Counter.increment", dir.path() + "/None.capnp", {}, "cannot read schema " + dir.path() + "/None.capnp"},
      {"counter", "Counter.increment", kCounter, {"--import", dir.path() + "/none"},
       "--import: cannot open folder " + dir.path() + "/none"},
      {"counter", "Nothing.increment", kCounter, {}, "no interface Nothing in the schema"},
      {"counter", "Counter.decrement", kCounter, {}, "no method decrement in interface Counter"},
      {"counter", "increment", kCounter, {}, "\"increment\" is not Interface.method"},
      {"kinds", "Everything.echo", kKinds, {}, "Everything is not an interface"},
      // Parameters, as text.
      {"counter", "Counter.increment", kCounter, {"(bx = 2)"},
       "parameters do not fit at byte 2: Struct has no field named 'bx'."},
      {"counter", "Counter.increment", kCounter, {"(by = \"2\")"},
       "parameters do not fit: field by: Type mismatch; expected Int64."},
      {"counter", "Counter.increment", kCounter, {"(by = 2"}, "parameters do not fit at their end: Parse error."},
      {"kinds", "Kinds.echo", kKinds, {"(value = (colour = purple))"},
       "parameters do not fit: a name that is no enumerant of its field's enum"},
      {"kinds", "Kinds.echo", kKinds, {"(value = (i8 = 128))"},
       "parameters do not fit: field i8: Integer value out of range."},
      // Past 64 bits the codec itself would wrap the number around.
      {"kinds", "Kinds.echo", kKinds, {"(value = (u64 = 18446744073709551616))"},
       "parameters do not fit: field u64: Integer value out of range."},
      // Parameters, as JSON: unknown members, which the codec would ignore, and the path of a bad value.
      {"counter", "Counter.increment", kCounter, {"--json", "{\"bx\": 2}"}, "parameters do not fit: no field bx"},
      {"kinds", "Kinds.echo", kKinds, {"--json", "{\"value\": {\"inners\": [{}, {\"nam\": 1}]}}"},
       "parameters do not fit: no field value.inners[1].nam in Inner"},
      {"kinds", "Kinds.echo", kKinds, {"--json", "{\"value\": {\"numbers\": [1, 3000000000]}}"},
       "parameters do not fit: field value.numbers[1]: Value out-of-range for requested type.; value = 3000000000"},
      {"kinds", "Kinds.echo", kKinds, {"--json", "{\"value\": {\"colour\": \"purple\"}}"},
       "parameters do not fit: field value.colour: enum has no such enumerant; name = purple"},
      {"counter", "Counter.increment", kCounter, {"--json", "[2]"},
       "parameters do not fit: the parameters: not an object"},
      {"counter", "Counter.increment", kCounter, {"--json", "{\"by\": 2"},
       "parameters are not JSON: JSON message ends prematurely."},
      // Capabilities, whether taken or returned, however deep.
      {"kinds", "Kinds.keep", kKinds, {},
       "Kinds.keep takes a capability (obj): calls that pass capabilities are not supported from the shell"},
      {"kinds", "Kinds.find", kKinds, {},
       "Kinds.find returns a capability (found.obj): calls that pass capabilities are not supported from the shell"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + (c.more.empty() ? "" : c.more.back()));
    const CliRun run = RunCall(c.id, c.method, c.schema, c.more);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "monreg: " + c.err + "\n");
  }
  // None of them reached the counter (each test runs with a counter of its own).
  EXPECT_EQ(RunCall("counter", "Counter.increment", kCounter, {"(by = 0)"}).out, "(value = 0)\n");
}

// What the object or the registry answers: status 1 with its text, which
// comes once, without the RPC system's prefixes; no daemon is status 3.
TEST_F(Call, FailuresBeyondTheCaller) {
  const struct {
    std::string id, method, schema, params;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  } calls[] = {
      {"kinds", "Kinds.fail", kKinds, "(message = \"disk on fire\")", daemon_->env(), 1,
       "monreg: Kinds.fail failed: disk on fire\n"},
      {"absent", "Counter.increment", kCounter, "", daemon_->env(), 1, "monreg: no entry \"absent\"\n"},
      {"empty", "Counter.increment", kCounter, "", daemon_->env(), 1, "monreg: the entry \"empty\" holds no object\n"},
      {"counter", "Counter.increment", kCounter, "", NoDaemon(), 3, ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.id + " " + c.method);
    const CliRun run = RunCli({"call", c.id, c.method, c.params, "--schema", c.schema, "--import", kRoot}, c.env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(run.err.find("remote exception"), std::string::npos) << run.err;
  }
  // An object that does not implement the interface.
  const CliRun wrong = RunCall("kinds", "Counter.increment", kCounter);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "monreg: the object under \"kinds\" does not implement Counter.increment\n");
}

TEST_F(Call, MethodsListsEachInterfaceWithItsTypes) {
  const struct {
    std::string schema;
    std::vector<std::string> interface;
    std::string out;
  } listings[] = {
      {kCounter, {}, "Counter.increment (by :Int64) -> (value :Int64)\n"},
      {kKinds, {},
       "Kinds.echo (value :Everything) -> (value :Everything)\n"
       "Kinds.fail (message :Text) -> ()\n"
       "Kinds.keep (obj :T) -> ()\n"
       "Kinds.find (name :Text) -> (found :List(Holder))\n"},
      {kKinds, {"Kinds"}, "Kinds.echo (value :Everything) -> (value :Everything)\n"
                          "Kinds.fail (message :Text) -> ()\n"
                          "Kinds.keep (obj :T) -> ()\n"
                          "Kinds.find (name :Text) -> (found :List(Holder))\n"},
      // Inherited methods are listed under the interface that inherits them.
      {kRoot + "/monregd/Directory.capnp", {"Directory"},
       "Directory.lookup (id :Text) -> (entry :Entry)\n"
       "Directory.entries (prefix :Text) -> (entries :List(Entry))\n"
       "Directory.watch (prefix :Text, watcher :Watcher) -> (subscription :Subscription)\n"
       "Directory.status () -> (status :Status)\n"
       "Directory.entriesFrom (prefix :Text, after :Text, limit :UInt32) -> (entries :List(Entry), more :Bool)\n"
       "Directory.register (obj :T, id :Text) -> ()\n"
       "Directory.list () -> (ids :List(Text))\n"
       "Directory.get (id :Text) -> (obj :T)\n"},
  };
  for (const auto& l : listings) {
    SCOPED_TRACE(l.schema);
    std::vector<std::string> args = {"methods", "--schema", l.schema, "--import", kRoot};
    args.insert(args.end(), l.interface.begin(), l.interface.end());
    const CliRun run = RunCli(args, NoDaemon());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, l.out);
  }
  // The options' NAME=VALUE forms.
  const CliRun joined = RunCli({"methods", "--schema=" + kCounter, "--import=" + kRoot}, NoDaemon());
  EXPECT_EQ(joined.out, "Counter.increment (by :Int64) -> (value :Int64)\n") << joined.err;
  // An inherited method is called through the interface that inherits it.
  const CliRun list = RunCall("empty", "Directory.list", kRoot + "/monregd/Directory.capnp");
  EXPECT_EQ(list.status, 1);  // "empty" holds no object: the method was found
  EXPECT_EQ(list.err, "monreg: the entry \"empty\" holds no object\n");
}

// The bash completion offers ids for ID and the schema's methods for METHOD.
TEST_F(Call, BashCompletion) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const struct {
    std::vector<std::string> words;
    size_t completed;   // which word, counted from 1 (0: the last)
    std::string reply;  // sorted, one per line
  } cases[] = {
      {{"call", ""}, 0, "counter\nempty\nkinds\n"},
      {{"call", "--s"}, 0, "--schema\n"},
      {{"methods", "--"}, 0, "--help\n--import\n--schema\n"},
      {{"call", "kinds", "--schema", kKinds, "--import", kRoot, "Kinds.f"}, 0, "Kinds.fail\nKinds.find\n"},
      // METHOD before the options that name its schema.
      {{"call", "kinds", "Kinds.e", "--schema", kKinds, "--import", kRoot}, 3, "Kinds.echo\n"},
      {{"call", "kinds", "Kinds.e"}, 0, ""},  // no schema yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const size_t completed = c.completed == 0 ? c.words.size() : c.completed;
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        "source \"$0\"; COMP_WORDS=(monreg \"${@:3}\"); COMP_CWORD=$2; _monreg \"$1\"; "
        "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | sed '/^$/d'",
        MONREG_COMPLETION, CliPath(), std::to_string(completed)};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Child bash(argv, daemon_->env());
    ASSERT_TRUE(bash.wait().has_value());
    EXPECT_EQ(bash.errors(), "");
    EXPECT_EQ(bash.output(), c.reply);
  }
}

}  // namespace
