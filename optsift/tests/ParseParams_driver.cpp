// A client of ParseParams that runs a script of operations against its own
// command line and prints a transcript on standard output: each step as
// "<step> -> <result>", preceded by whatever the step wrote on the error
// writer. The script comes from the environment variable OPTSIFT_SCRIPT,
// steps separated by ';', a step's arguments by ':':
//
//   Make:CLASS       replace the parser by a new one of CLASS (T by default;
//                    ReportOverride, NextOverride, KeywordOverride,
//                    ReturningReport)
//   Init[:WRITER]    WRITER: recording (default), none, bad, throwing,
//                    raising, flushfail
//   KeywordPresent:K GetKeyword:K GetNext TestNext:K PrintError:MSG
//   GetNextInt:MIN:MAX GetNextReal:MIN:MAX GetNextLongReal:MIN:MAX
//   SkipParsed Finish
//   State            the cursor and the flags, e.g. "next=2 parsed=110"
//   SetNext:N        sets the cursor
//   LookupAllocs:K   how many allocations 100 calls each of KeywordPresent
//                    and TestNext with the key K make
//
// The recording writer holds what is written until it is flushed, so a line
// that the parser forgets to flush shows up at the end as "unflushed: ...".
#include <cstdio>
#include <cstdlib>
#include <new>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <optsift/ParseParams.h>

#include "AllocationCount.h"

using optsift_testing::AllocationCount;

namespace {

// Holds written text until sync(), then hands it to the transcript.
class RecordingBuf final : public std::streambuf {
 public:
  ~RecordingBuf() override {
    if (!pending_.empty()) std::cout << "unflushed: " << pending_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    std::cout << pending_;
    pending_.clear();
    return 0;
  }

 private:
  std::string pending_;
};

// A device that takes nothing.
class RefusingBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int sync() override { return -1; }
};

// A device that throws an exception of its own on every write.
class RaisingBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type) override { throw std::runtime_error("device gone"); }
  std::streamsize xsputn(const char*, std::streamsize) override {
    throw std::runtime_error("device gone");
  }
};

// Takes the text straight into the transcript, but cannot flush.
class UnflushableBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    std::cout.put(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::cout.write(s, n);
    return n;
  }
  int sync() override { return -1; }
};

// The error writers a script can choose from; each lives as long as the driver.
struct Writers {
  RecordingBuf recordingBuf;
  RefusingBuf refusingBuf;
  RaisingBuf raisingBuf;
  UnflushableBuf unflushableBuf;
  std::ostream recording{&recordingBuf};
  std::ostream bad{nullptr};  // no buffer: bad from the start
  std::ostream throwing{&refusingBuf};
  std::ostream raising{&raisingBuf};
  std::ostream flushfail{&unflushableBuf};

  Writers() {
    throwing.exceptions(std::ios::badbit | std::ios::failbit);
    raising.exceptions(std::ios::badbit);
    flushfail.exceptions(std::ios::badbit);
  }

  std::ostream* Get(std::string_view name) {
    if (name.empty() || name == "recording") return &recording;
    if (name == "none") return nullptr;
    if (name == "bad") return &bad;
    if (name == "throwing") return &throwing;
    if (name == "raising") return &raising;
    if (name == "flushfail") return &flushfail;
    std::cout << "unknown writer " << name << "\n";
    std::exit(3);
  }
};

// Raised by ReportOverride instead of ParseParams::Error.
struct OwnReport {};

// Reports in its own form, on standard output, with its own exception.
struct ReportOverride : ParseParams::T {
  [[noreturn]] void PrintError(std::string_view msg) override {
    std::cout << "own report: " << msg << "\n";
    throw OwnReport{};
  }
};

// Breaks the contract of PrintError: it returns.
struct ReturningReport : ParseParams::T {
  void PrintError(std::string_view msg) override { std::cout << "returning from: " << msg << "\n"; }
};

// Appends a 0 to every text it takes: "4" reads as 40.
struct NextOverride : ParseParams::T {
  std::string GetNext() override { return T::GetNext() + "0"; }
};

// Treats the key --all as the key -a.
struct KeywordOverride : ParseParams::T {
  bool KeywordPresent(std::string_view key) override {
    return T::KeywordPresent(key == "--all" ? std::string_view("-a") : key);
  }
};

std::unique_ptr<ParseParams::T> Make(std::string_view name) {
  if (name == "T") return std::make_unique<ParseParams::T>();
  if (name == "ReportOverride") return std::make_unique<ReportOverride>();
  if (name == "NextOverride") return std::make_unique<NextOverride>();
  if (name == "KeywordOverride") return std::make_unique<KeywordOverride>();
  if (name == "ReturningReport") return std::make_unique<ReturningReport>();
  std::cout << "unknown class " << name << "\n";
  std::exit(3);
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string Real(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

std::string Bool(bool value) { return value ? "true" : "false"; }

// Runs one step and returns its result; ParseParams::Error and OwnReport are
// caught by the caller.
std::string Step(std::unique_ptr<ParseParams::T>& pp, Writers& writers,
                 const std::vector<std::string>& s) {
  const std::string& op = s[0];
  auto at = [&s](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < s.size() ? s[i] : none;
  };
  if (op == "Make") {
    pp = Make(at(1));
    return "ok";
  }
  if (op == "Init") {
    ParseParams::T& self = pp->Init(writers.Get(at(1)));
    return &self == pp.get() ? "self" : "other";
  }
  if (op == "KeywordPresent") return Bool(pp->KeywordPresent(at(1)));
  if (op == "GetKeyword") {
    pp->GetKeyword(at(1));
    return "ok";
  }
  if (op == "GetNext") return "\"" + pp->GetNext() + "\"";
  if (op == "TestNext") return Bool(pp->TestNext(at(1)));
  if (op == "GetNextInt") {
    return std::to_string(pp->GetNextInt(std::stoi(at(1)), std::stoi(at(2))));
  }
  if (op == "GetNextReal") {
    return Real(pp->GetNextReal(std::strtof(at(1).c_str(), nullptr),
                                std::strtof(at(2).c_str(), nullptr)), 9);
  }
  if (op == "GetNextLongReal") {
    return Real(pp->GetNextLongReal(std::strtod(at(1).c_str(), nullptr),
                                    std::strtod(at(2).c_str(), nullptr)), 17);
  }
  if (op == "PrintError") pp->PrintError(at(1));
  if (op == "SkipParsed") {
    pp->SkipParsed();
    return "ok";
  }
  if (op == "Finish") {
    pp->Finish();
    return "ok";
  }
  if (op == "State") {
    std::string flags;
    for (bool flag : pp->parsed) flags += flag ? '1' : '0';
    return "next=" + std::to_string(pp->next) + " parsed=" + flags +
           " args=" + std::to_string(pp->arg.size());
  }
  if (op == "SetNext") {
    pp->next = static_cast<std::uint32_t>(std::stoul(at(1)));
    return "ok";
  }
  if (op == "LookupAllocs") {
    const std::string_view key = at(1);
    const std::size_t before = AllocationCount();
    for (int i = 0; i < 100; ++i) {
      pp->KeywordPresent(key);
      pp->TestNext(key);
    }
    return std::to_string(AllocationCount() - before);
  }
  std::cout << "unknown step " << op << "\n";
  std::exit(3);
}

}  // namespace

int main() {
  const char* script = std::getenv("OPTSIFT_SCRIPT");
  if (script == nullptr) {
    std::cerr << "OPTSIFT_SCRIPT is not set\n";
    return 3;
  }
  Writers writers;
  std::unique_ptr<ParseParams::T> pp = std::make_unique<ParseParams::T>();
  for (const std::string& text : Split(script, ';')) {
    std::string result;
    try {
      result = Step(pp, writers, Split(text, ':'));
    } catch (const ParseParams::Error&) {
      result = "Error";
    } catch (const OwnReport&) {
      result = "OwnReport";
    }
    std::cout << text << " -> " << result << "\n";
  }
  return 0;
}
