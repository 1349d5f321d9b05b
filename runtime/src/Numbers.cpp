/*
 * Converts integers and reals to text and back with the charconv functions, which ignore the
 * locale. A scan must use up the whole text: malformed input throws ScanError, a value the type
 * cannot hold RangeError. The float and double entry points share templates, so each value is
 * converted in its own type.
 */
#include "runtime/Numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "runtime/Check.h"

namespace runtime {
namespace {

std::string Quoted(std::string_view text) {
  std::string s = "\"";
  s.append(text);
  s += '"';
  return s;
}

// from_chars takes no '+' and treats "-+1" as malformed already; strip one
// leading '+' so that "+5" scans and "++5", "+-5" do not.
std::string_view StripPlus(std::string_view text) {
  // A lone "+" is left as it is, and from_chars then rejects it.
  if (!text.empty() && text[0] == '+' && text.size() > 1 && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  return text;
}

template <class Real>
Real ScanRealOf(std::string_view text) {
  const std::string_view digits = StripPlus(text);
  Real value{};
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // Leftover text is checked before the range, so "1e999x" is malformed while "1e999" is out of
  // range.
  if (ec == std::errc::invalid_argument || ptr != end || digits.empty()) {
    throw ScanError("not a real number: " + Quoted(text));
  }
  if (ec == std::errc::result_out_of_range) {
    throw RangeError("real out of range: " + Quoted(text));
  }
  return value;
}

template <class Real>
std::string FormatRealOf(Real value, RealStyle style, int precision, bool literal) {
  Check(precision >= 0 && precision <= 1000, ErrorKind::Range, "real precision");
  std::chars_format format = std::chars_format::general;
  switch (style) {
    case RealStyle::Scientific: format = std::chars_format::scientific; break;
    case RealStyle::Fixed: format = std::chars_format::fixed; break;
    case RealStyle::General: format = std::chars_format::general; break;
    default: ProgrammingError(ErrorKind::Range, "real style");
  }
  // Fixed notation of a large double with a large precision is the longest
  // case: 309 integer digits plus the fraction.
  std::string text(static_cast<size_t>(precision) + 400, '\0');
  // At precision 1000 the buffer has 1400 characters; the longest fixed double needs a sign, 309
  // digits, a point and 1000 more, 1311 in all.
  auto [ptr, ec] = std::to_chars(text.data(), text.data() + text.size(), value, format, precision);
  Check(ec == std::errc(), ErrorKind::Range, "real formatting buffer");
  text.resize(static_cast<size_t>(ptr - text.data()));
  // A literal must still read as a real: "5" becomes "5.0", while "1e+20" stays. Infinities and
  // NaNs have neither mark and must not get a ".0".
  if (literal && std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace

std::string FormatInt(std::int32_t value, int base) {
  Check(base >= 2 && base <= 36, ErrorKind::Range, "integer base");
  // The longest result is the smallest value in base 2, a sign and 32 digits, so the conversion
  // cannot run out of room.
  char buffer[40];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  return std::string(buffer, ptr);
}

std::string FormatReal(float value, RealStyle style, int precision, bool literal) {
  return FormatRealOf(value, style, precision, literal);
}

std::string FormatLongReal(double value, RealStyle style, int precision, bool literal) {
  return FormatRealOf(value, style, precision, literal);
}

std::int32_t ScanInt(std::string_view text, int base) {
  Check(base >= 2 && base <= 36, ErrorKind::Range, "integer base");
  const std::string_view digits = StripPlus(text);
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  // No base prefix is recognised: in base 16 "7f" gives 127, but "0x7f" stops at the x and is
  // malformed.
  if (ec == std::errc::invalid_argument || ptr != end) {
    throw ScanError("not an integer: " + Quoted(text));
  }
  if (ec == std::errc::result_out_of_range) {
    throw RangeError("integer out of range: " + Quoted(text));
  }
  return value;
}

// Scanned as a float from the start, so "1e39" is out of range here though ScanLongReal takes it.
float ScanReal(std::string_view text) { return ScanRealOf<float>(text); }

double ScanLongReal(std::string_view text) { return ScanRealOf<double>(text); }

}  // namespace runtime
