#include "optsift/ParseParams.h"

#include <initializer_list>
#include <optional>
#include <ostream>
#include <utility>

#include "runtime/Check.h"
#include "runtime/Numbers.h"
#include "runtime/Params.h"
#include "runtime/Process.h"

namespace ParseParams {
namespace {

using runtime::ErrorKind;

// The cursor is a non-negative 32-bit integer.
constexpr std::uint32_t kMaxCursor = 0x7FFFFFFF;
// Left-over arguments named one per line; the rest are given as a count.
constexpr std::uint32_t kNamedLimit = 5;

// One text from its pieces, allocated once.
std::string Concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

std::string Decimal(std::int32_t value) { return runtime::FormatInt(value, 10); }

// Writes one message line to wr, or nothing when wr is nullptr. A writer that
// fails, by its state or by throwing, loses the line; the failure goes no
// further, so a report always ends in Error and never in the writer's failure.
void Message(std::ostream* wr, std::string_view msg) noexcept {
  if (wr == nullptr) return;
  try {
    runtime::PutText(wr, "ParseParams: ");
    runtime::PutText(wr, msg);
    runtime::PutChar(wr, '\n');
    runtime::Flush(wr);
  } catch (...) {
    // The line is lost; the stream keeps the state the failure gave it.
  }
}

// Field access for the operations. The fields are public, so every access
// checks what the operation relies on: an initialised object, indices inside
// the arrays, a cursor inside its range. Each reports the caller's line.
void CheckReady(const Public& p, runtime::SourceLocation where = runtime::SourceLocation::current()) {
  runtime::Check(!p.arg.empty() && !p.parsed.empty(), ErrorKind::NoObject,
                 "parser not initialised, or finished", where);
}

std::uint32_t Count(const Public& p) { return static_cast<std::uint32_t>(p.arg.size()); }

std::uint32_t Cursor(const Public& p, runtime::SourceLocation where = runtime::SourceLocation::current()) {
  runtime::Check(p.next <= kMaxCursor, ErrorKind::Range, "cursor", where);
  return p.next;
}

bool IsParsed(const Public& p, std::uint32_t i,
              runtime::SourceLocation where = runtime::SourceLocation::current()) {
  runtime::Check(i < p.parsed.size(), ErrorKind::Subscript, "parsed", where);
  return p.parsed[i];
}

void MarkParsed(Public& p, std::uint32_t i,
                runtime::SourceLocation where = runtime::SourceLocation::current()) {
  runtime::Check(i < p.parsed.size(), ErrorKind::Subscript, "parsed", where);
  p.parsed[i] = true;
}

const std::string& ArgAt(const Public& p, std::uint32_t i,
                         runtime::SourceLocation where = runtime::SourceLocation::current()) {
  runtime::Check(i < p.arg.size(), ErrorKind::Subscript, "arg", where);
  return p.arg[i];
}

// Names the unconsumed arguments at indices below end, at most kNamedLimit of
// them and then how many more; returns how many there are. Flags stay as they
// are: a reported argument is still unconsumed.
std::uint32_t ReportUnparsed(const Public& p, std::ostream* wr, std::uint32_t end) {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < end; ++i) {
    if (IsParsed(p, i)) continue;
    ++count;
    if (count > kNamedLimit) continue;
    Message(wr, Concat({"parameter ", Decimal(static_cast<std::int32_t>(i)), " = \"", ArgAt(p, i),
                        "\" extraneous or misplaced."}));
  }
  if (count > kNamedLimit) {
    Message(wr, Concat({"(and ", Decimal(static_cast<std::int32_t>(count - kNamedLimit)), " more)."}));
  }
  return count;
}

// What the three numeric operations differ in.
template <class Number>
struct NumberKind {
  Number (*scan)(std::string_view text);
  std::string (*format)(Number value);
  std::string_view scanTail;
  std::string_view separator;
};

std::int32_t ScanDecimal(std::string_view text) { return runtime::ScanInt(text, 10); }
std::string FormatShort(float value) {
  return runtime::FormatReal(value, runtime::RealStyle::General, 8, false);
}
std::string FormatLong(double value) {
  return runtime::FormatLongReal(value, runtime::RealStyle::General, 16, false);
}

// Whether v lies in [min, max]. Ordered comparisons: a NaN value is never at
// most max, so it is rejected. Integers are totally ordered, so for them
// !(v < min) is min <= v.
template <class Number>
bool InRange(Number v, Number min, Number max) {
  return !(v < min) && v <= max;
}

constexpr NumberKind<std::int32_t> kInt{&ScanDecimal, &Decimal, "\" should be an integer.", ".."};
constexpr NumberKind<float> kReal{&runtime::ScanReal, &FormatShort, "\" should be a real number.", " __ "};
constexpr NumberKind<double> kLongReal{&runtime::ScanLongReal, &FormatLong, "\" should be a real number.",
                                       " __ "};

// Scans text, turning exactly the two scanning failures into none; any other
// failure passes through.
template <class Number>
std::optional<Number> TryScan(const NumberKind<Number>& kind, std::string_view text) {
  try {
    return kind.scan(text);
  } catch (const runtime::ScanError&) {
    return std::nullopt;
  } catch (const runtime::RangeError&) {
    return std::nullopt;
  }
}

// The index of the argument just taken, for a message: the cursor minus one
// when the message is made. A GetNext override that leaves the cursor at 0
// gives -1.
std::string TakenIndex(const Public& p) { return Decimal(static_cast<std::int32_t>(Cursor(p)) - 1); }

// Reports through the object's PrintError, so that an override applies. An
// override that returns breaks its contract; that ends the program here
// rather than letting the reporting operation go on without a value.
[[noreturn]] void Report(Public& self, std::string_view msg,
                         runtime::SourceLocation where = runtime::SourceLocation::current()) {
  self.PrintError(msg);
  runtime::ProgrammingError(ErrorKind::Range, "PrintError returned normally", where);
}

// Takes the text through the object's GetNext and reports through its
// PrintError, so that overrides of either apply.
template <class Number>
Number GetNextNumber(Public& self, const NumberKind<Number>& kind, Number min, Number max) {
  CheckReady(self);
  const std::string text = self.GetNext();
  const std::optional<Number> value = TryScan(kind, text);
  if (!value) Report(self, Concat({"parameter ", TakenIndex(self), " = \"", text, kind.scanTail}));
  if (InRange(*value, min, max)) return *value;
  Report(self, Concat({"parameter ", TakenIndex(self), " = ", kind.format(*value), " should be in [",
                       kind.format(min), kind.separator, kind.format(max), "]."}));
}

}  // namespace

const char* Error::what() const noexcept { return "ParseParams.Error"; }

Public::~Public() = default;

T& T::Init(std::ostream* writer) {
  wr = writer;
  const std::uint32_t n = runtime::ParamCount();
  std::vector<std::string> args;
  args.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) args.push_back(runtime::GetParam(i));
  arg = std::move(args);
  parsed = std::vector<bool>(n, false);
  parsed[0] = true;  // the program name is never a keyword, a value or a left-over
  next = 1;
  return *this;
}

bool T::KeywordPresent(std::string_view key) {
  CheckReady(*this);
  const std::uint32_t n = Count(*this);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (IsParsed(*this, i) || ArgAt(*this, i) != key) continue;
    next = i + 1;
    MarkParsed(*this, i);
    return true;
  }
  return false;
}

void T::GetKeyword(std::string_view key) {
  CheckReady(*this);
  if (KeywordPresent(key)) return;
  Report(*this, Concat({"keyword \"", key, "\" not found."}));
}

std::string T::GetNext() {
  CheckReady(*this);
  const std::uint32_t i = Cursor(*this);
  // A consumed argument at the cursor is missing too: GetNext never skips.
  if (i >= Count(*this) || IsParsed(*this, i)) {
    // Names the argument before the cursor, usually the keyword that wanted a value.
    const std::string& before = ArgAt(*this, i - 1);
    Report(*this, Concat({"missing argument after argument ", Decimal(static_cast<std::int32_t>(i - 1)),
                       " = \"", before, "\"."}));
  }
  MarkParsed(*this, i);
  next = i + 1;
  return ArgAt(*this, i);
}

bool T::TestNext(std::string_view key) {
  CheckReady(*this);
  const std::uint32_t i = Cursor(*this);
  if (i >= Count(*this) || IsParsed(*this, i) || ArgAt(*this, i) != key) return false;
  MarkParsed(*this, i);
  next = i + 1;
  return true;
}

std::int32_t T::GetNextInt(std::int32_t min, std::int32_t max) {
  return GetNextNumber(*this, kInt, min, max);
}

float T::GetNextReal(float min, float max) { return GetNextNumber(*this, kReal, min, max); }

double T::GetNextLongReal(double min, double max) {
  return GetNextNumber(*this, kLongReal, min, max);
}

void T::PrintError(std::string_view msg) {
  CheckReady(*this);
  Message(wr, msg);
  throw Error();
}

void T::SkipParsed() {
  CheckReady(*this);
  std::uint32_t cursor = Count(*this);
  while (cursor > 0 && !IsParsed(*this, cursor - 1)) --cursor;
  next = cursor;
  // The unconsumed arguments behind the cursor are what positional access takes next.
  if (ReportUnparsed(*this, wr, cursor) > 0) throw Error();
}

void T::Finish() {
  CheckReady(*this);
  const std::uint32_t count = ReportUnparsed(*this, wr, Count(*this));
  // Released before raising, so that a client catching Error holds a finished object.
  parsed = std::vector<bool>();
  arg = std::vector<std::string>();
  wr = nullptr;
  if (count > 0) throw Error();
}

}  // namespace ParseParams
