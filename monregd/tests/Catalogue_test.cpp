// The catalogue's keys and values, and the refusals of the mirror and of
// `monreg fleet` that need no fleet: bad settings and command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "CatalogueFormat.h"
#include "Settings.h"
#include "Harness.h"
#include "TlsLab.h"

namespace {

using namespace monreg::catalogue;
using tlslab::Ran;
using tlslab::RunToEnd;
using namespace std::chrono_literals;

// An id key ends at its last "/": ids may hold any bytes, "/" among them;
// other keys are not id keys.
TEST(CatalogueKeys, AnIdKeyEndsAtItsLastSlash) {
  const struct {
    std::string id, host;
  } ids[] = {{"svc", "A"}, {"a/b/c", "web-1"}, {std::string("\xff\x00/x", 4), "h"}, {"", "h"}, {"/", "h"}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    const auto parsed = ParseIdKey(IdKey(c.id, c.host));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->id, c.id);
    EXPECT_EQ(parsed->host, c.host);
  }
  for (const std::string key : {"/monreg/v1/ids/nohost", "/monreg/v1/ids/x/", "/monreg/v1/hosts/A", "/other/ids/x/A"}) {
    EXPECT_FALSE(ParseIdKey(key).has_value()) << key;
  }
  EXPECT_EQ(ParseHostKey(HostKey("web-1")), "web-1");
  EXPECT_FALSE(ParseHostKey("/monreg/v1/hosts/").has_value());
}

// Values are ASCII JSON whatever bytes they carry, and read back the same.
TEST(CatalogueValues, AnyBytesSurviveAsAsciiJson) {
  for (const std::string holder : {std::string("uid:0"), std::string("cn:\xe5\x90\x8d\"\\"), std::string("cn:\xff\x01\x7f", 6)}) {
    SCOPED_TRACE(holder);
    const EntryRecord entry{true, holder, 1797796757664};
    const std::string text = Encode(entry);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << text;
    EXPECT_EQ(DecodeEntry(text), entry);
  }
  const HostRecord host{"tls:10.0.0.5:48621", "0.1.0", 42};
  EXPECT_EQ(DecodeHost(Encode(host)), host);
  for (const std::string bad : {"", "not json", "[1]", "{\"endpoint\": 1}"}) {
    EXPECT_FALSE(DecodeEntry(bad).has_value()) << bad;
  }
}

TEST(CatalogueSettings, HostNamesAndUrlsAreChecked) {
  EXPECT_EQ(HostNameProblem("web-1"), "");
  EXPECT_NE(HostNameProblem(""), "");
  EXPECT_NE(HostNameProblem("a/b"), "");
  EXPECT_NE(HostNameProblem(std::string(254, 'h')), "");
  EXPECT_EQ(HostNameProblem(std::string(253, 'h')), "");
  EXPECT_EQ(CatalogueUrls("etcd:https://10.0.0.1:2379,http://h:2379/"),
            (std::vector<std::string>{"https://10.0.0.1:2379", "http://h:2379"}));
  for (const std::string bad : {"", "10.0.0.1:2379", "etcd:", "etcd:ftp://h:1", "etcd:https://h:1/v3", "etcd:https://"}) {
    EXPECT_THROW(CatalogueUrls(bad), std::invalid_argument) << bad;
  }
}

// Under a service manager the mirror may run as a user of its own that
// cannot read a key only root may read: the manager hands the files in as
// credentials, which stand for unset variables. For etcd the variables come
// first, then the catalogue's own credentials, then the daemon's; towards the
// local daemon its variables, then its credentials, as the daemon takes them.
TEST(CatalogueSettings, UnsetTlsFilesComeFromCredentials) {
  harness::TempDir credentials;
  const std::string dir = credentials.path();
  for (const char* name : {"catalogue-cert", "tls-cert", "tls-key", "tls-ca"}) std::ofstream(dir + "/" + name) << "x";
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    monreg::TlsFiles etcd, daemon;
  } cases[] = {
      {"credentials alone",
       {{"CREDENTIALS_DIRECTORY", dir}},
       {dir + "/catalogue-cert", dir + "/tls-key", dir + "/tls-ca"},
       {dir + "/tls-cert", dir + "/tls-key", dir + "/tls-ca"}},
      {"a variable wins over every credential",
       {{"CREDENTIALS_DIRECTORY", dir}, {"MONREGD_TLS_CERT", "/d.pem"}, {"MONREG_CATALOGUE_KEY", "/k.pem"}},
       {"/d.pem", "/k.pem", dir + "/tls-ca"},
       {"/d.pem", dir + "/tls-key", dir + "/tls-ca"}},
      {"no credentials directory", {{"MONREGD_TLS_CA", "/ca.pem"}}, {"", "", "/ca.pem"}, {"", "", "/ca.pem"}},
      {"a directory that is not there", {{"CREDENTIALS_DIRECTORY", dir + "/none"}}, {"", "", ""}, {"", "", ""}},
  };
  auto fields = [](const monreg::TlsFiles& f) { return std::vector<std::string>{f.certificate, f.key, f.authority}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = c.env;
    env["MONREG_CATALOGUE"] = "etcd:https://127.0.0.1:1";
    env["MONREG_CATALOGUE_HOST"] = "h";
    env["MONREGD_ADDRESS"] = "tls:10.0.0.5:7000";
    const auto getenv = [&env](const char* name) -> const char* {
      const auto found = env.find(name);
      return found != env.end() ? found->second.c_str() : nullptr;
    };
    EXPECT_EQ(fields(CatalogueTlsFiles(getenv)), fields(c.etcd));
    EXPECT_EQ(fields(DaemonTlsFiles(getenv)), fields(c.daemon));
  }

  // The mirror reads the etcd files it takes from credentials at once, and
  // names the one that cannot be used.
  const Ran ran = RunToEnd({MONREG_CATALOGUE_PATH},
                           {{"MONREG_CATALOGUE", "etcd:https://127.0.0.1:1"},
                            {"MONREG_CATALOGUE_HOST", "h"},
                            {"MONREGD_ADDRESS", "unix:/nowhere,tls:10.0.0.5:7000"},
                            {"CREDENTIALS_DIRECTORY", dir}},
                           10s);
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("TLS key " + dir + "/tls-key:"), std::string::npos) << ran.err;
}

// The mirror refuses bad settings with status 2 and a message that names
// the setting, before it connects anywhere.
TEST(CatalogueMirror, BadSettingsStopItWithStatus2) {
  const std::map<std::string, std::string> good = {{"MONREG_CATALOGUE", "etcd:http://127.0.0.1:1"},
                                                   {"MONREGD_ADDRESS", "unix:/nowhere,tls:10.0.0.5:7000"},
                                                   {"MONREG_CATALOGUE_HOST", "h"}};
  const struct {
    std::string name, value, message;
  } cases[] = {
      {"MONREG_CATALOGUE", "", "MONREG_CATALOGUE is not set"},
      {"MONREG_CATALOGUE", "http://127.0.0.1:2379", "expected etcd:URL"},
      {"MONREG_CATALOGUE_HOST", "a/b", "MONREG_CATALOGUE_HOST=a/b"},
      {"MONREG_CATALOGUE_TTL", "1", "MONREG_CATALOGUE_TTL=1: expected seconds, 2 to 300"},
      {"MONREG_CATALOGUE_TTL", "301", "MONREG_CATALOGUE_TTL=301"},
      {"MONREG_CATALOGUE_TTL", "10s", "MONREG_CATALOGUE_TTL=10s"},
      {"MONREGD_ADDRESS", "unix:/nowhere", "MONREG_CATALOGUE_ADVERTISE is not set"},
      {"MONREGD_ADDRESS", "tls:0.0.0.0:7000", "not a wildcard"},
      {"MONREG_CATALOGUE_ADVERTISE", "10.0.0.5:7000", "MONREG_CATALOGUE_ADVERTISE=10.0.0.5:7000"},
      {"MONREG_CATALOGUE", "etcd:https://127.0.0.1:1", "MONREG_CATALOGUE_CERT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto env = good;
    env[c.name] = c.value;
    const Ran ran = RunToEnd({MONREG_CATALOGUE_PATH}, env, 10s);
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
  }
}

// `monreg fleet` refuses a bad command line with status 2, and an
// unreachable catalogue with status 3, naming it.
TEST(Fleet, BadCommandLinesAndAnUnreachableCatalogue) {
  const std::vector<std::string> bad[] = {{},           {"nonsense"},        {"get"},
                                          {"get", "a", "b"}, {"hosts", "x"}, {"list", "--host", "A"},
                                          {"get", "a", "--host"}, {"list", "--bogus"}};
  for (const auto& args : bad) {
    std::vector<std::string> argv = {harness::CliPath(), "fleet"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran ran = RunToEnd(argv, {{"MONREG_CATALOGUE", "etcd:http://127.0.0.1:1"}}, 10s);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find("usage: monreg fleet"), std::string::npos) << ran.err;
  }
  for (const std::string command : {"list", "hosts"}) {
    const Ran ran = RunToEnd({harness::CliPath(), "fleet", command}, {{"MONREG_CATALOGUE", "etcd:http://127.0.0.1:1"}}, 10s);
    EXPECT_EQ(ran.status, 3);
    EXPECT_NE(ran.err.find("cannot reach the catalogue at etcd:http://127.0.0.1:1"), std::string::npos) << ran.err;
  }
  const Ran unset = RunToEnd({harness::CliPath(), "fleet", "list"}, {{"MONREG_CATALOGUE", ""}}, 10s);
  EXPECT_EQ(unset.status, 3);
  EXPECT_NE(unset.err.find("MONREG_CATALOGUE is not set"), std::string::npos) << unset.err;
}

}  // namespace
