// Formatting and scanning of numbers, independent of the C locale.
//
// Scanning accepts exactly one number filling the whole text, with no blanks:
//   integers  an optional '+' or '-', then one or more digits of the base;
//   reals     an optional '+' or '-', then decimal digits with an optional '.'
//             and an optional exponent ('e' or 'E', an optional sign, digits),
//             or "inf", "infinity" or "nan" in any case.
// A text of any other form raises ScanError; a well-formed number whose value
// the type cannot hold (an integer out of range, a real exponent too large or
// too small for the type) raises RangeError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime {

// The text is not a well-formed number.
struct ScanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The number is well formed but its value does not fit the type.
struct RangeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Real formatting styles.
enum class RealStyle : int {
  Scientific = 0,  // d.ddde+XX with `precision` digits after the point
  Fixed = 1,       // ddd.ddd with `precision` digits after the point
  General = 2,     // the shorter of the two with `precision` significant digits
};

// Base 2 to 36; a minus sign precedes the digits of a negative value.
std::string FormatInt(std::int32_t value, int base = 10);

// `literal` makes the text read as a real even where it shows no point or
// exponent ("1" becomes "1.0").
std::string FormatReal(float value, RealStyle style, int precision, bool literal);
std::string FormatLongReal(double value, RealStyle style, int precision, bool literal);

std::int32_t ScanInt(std::string_view text, int base = 10);
float ScanReal(std::string_view text);
double ScanLongReal(std::string_view text);

}  // namespace runtime
