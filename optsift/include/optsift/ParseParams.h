// A parser over the client program's own command line.
//
// The client makes a ParseParams::T, calls Init with the writer that is to
// receive error messages, and then asks for keywords and positional arguments
// in whatever order its syntax needs. Each argument is consumed at most once;
// SkipParsed and Finish report the ones nobody asked for. Every failure is
// written to the writer as one line "ParseParams: <message>\n" per reported
// item and then raised as ParseParams::Error, which carries no text.
//
//   ParseParams::T pp;
//   pp.Init(&std::cerr);
//   const bool verbose = pp.KeywordPresent("-v");
//   std::int32_t jobs = 1;
//   if (pp.KeywordPresent("-j")) jobs = pp.GetNextInt(1, 64);
//   pp.SkipParsed();
//   const std::string input = pp.GetNext();
//   pp.Finish();
//
// Argument 0 is the program name as invoked; it counts as consumed from the
// start. Calling anything but Init on an object that has not been initialised,
// or that Finish has released, ends the program with a programming-error
// report, and so does a cursor that a client moved outside the arguments.
//
// Numbers: GetNextInt takes an optional '+' or '-' followed by decimal digits
// (leading zeros allowed), filling the whole argument, no blanks or other
// characters, and fitting in 32 signed bits; anything else is reported as not
// an integer, never wrapped. GetNextReal and GetNextLongReal take an optional
// '+' or '-', then decimal digits with an optional '.' ("5.", ".5") and an
// optional exponent ('e' or 'E', an optional sign, digits), or "inf",
// "infinity" or "nan" in any case; no hexadecimal form, no blanks. A value too
// large for the type, or too small even for its denormals, is reported as not
// a real number. A NaN scans but never lies within bounds, so it is reported
// with the range message. Bounds and values in messages are printed in the
// shortest general form with 8 (GetNextReal) or 16 (GetNextLongReal)
// significant digits, as printf's "%.8g" and "%.16g" print them.
//
// One parser object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#define OPTSIFT_API __attribute__((visibility("default")))

namespace ParseParams {

// Raised after the reason has been written to the error writer.
struct OPTSIFT_API Error : std::exception {
  const char* what() const noexcept override;
};

// The parser's public face: three fields that clients may read and set, and
// the eleven operations. T is its one implementation.
class OPTSIFT_API Public {
 public:
  std::vector<std::string> arg;  // the command line, argument 0 first
  std::vector<bool> parsed;      // parsed[i]: argument i has been consumed
  std::uint32_t next = 0;        // cursor for positional access, 0 .. 2^31 - 1

  virtual ~Public();

  // Reads the command line afresh: every argument but the program name
  // unconsumed, cursor at 1. wr is borrowed, never closed; nullptr writes
  // nothing. Returns *this.
  virtual Public& Init(std::ostream* wr) = 0;
  // Consumes the lowest unconsumed argument equal to key and puts the cursor
  // just behind it; false, changing nothing, when there is none.
  virtual bool KeywordPresent(std::string_view key) = 0;
  // KeywordPresent, reporting "keyword \"key\" not found." on a miss.
  virtual void GetKeyword(std::string_view key) = 0;
  // Consumes and returns the argument at the cursor, which must be unconsumed.
  virtual std::string GetNext() = 0;
  // Consumes the argument at the cursor if it is unconsumed and equals key.
  virtual bool TestNext(std::string_view key) = 0;
  // The argument at the cursor as a number within [min, max], both inclusive.
  // The argument stays consumed also when it is reported.
  virtual std::int32_t GetNextInt(std::int32_t min, std::int32_t max) = 0;
  virtual float GetNextReal(float min, float max) = 0;
  virtual double GetNextLongReal(double min, double max) = 0;
  // Writes one line "ParseParams: msg" and raises Error. An override must not
  // return normally either: it raises, or ends the program.
  [[noreturn]] virtual void PrintError(std::string_view msg) = 0;
  // Moves the cursor just behind the last consumed argument and reports every
  // unconsumed argument in front of it as extraneous or misplaced.
  virtual void SkipParsed() = 0;
  // Reports every unconsumed argument and releases the arrays and the writer,
  // also when it raises. Only Init may follow.
  virtual void Finish() = 0;
};

// The parser. Clients may derive from it and override its operations; where
// one operation uses another, it calls it through the object, so that the
// override takes effect: GetKeyword calls KeywordPresent; GetKeyword, GetNext
// and the numeric operations report through PrintError; the numeric
// operations take their text through GetNext. SkipParsed and Finish write
// their lines and raise Error themselves, whatever is overridden.
class OPTSIFT_API T : public Public {
 public:
  T& Init(std::ostream* wr) override;
  bool KeywordPresent(std::string_view key) override;
  void GetKeyword(std::string_view key) override;
  std::string GetNext() override;
  bool TestNext(std::string_view key) override;
  std::int32_t GetNextInt(std::int32_t min, std::int32_t max) override;
  float GetNextReal(float min, float max) override;
  double GetNextLongReal(double min, double max) override;
  [[noreturn]] void PrintError(std::string_view msg) override;
  void SkipParsed() override;
  void Finish() override;

 private:
  std::ostream* wr = nullptr;  // borrowed; nullptr: no output
};

}  // namespace ParseParams
