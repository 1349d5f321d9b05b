/*
 * Checks the conversions between text and 32-bit integers or single and double reals, in both
 * directions. The scanning tests walk tables that pair a text with an outcome, and the outcome
 * selects whether a value or one of two exception types is expected. The formatting tests compare
 * exact strings, so a change in digit count, exponent form or trailing zeros fails them. The tests
 * share no state and can run in any order.
 */
#include "runtime/Numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using runtime::RealStyle;

// Malformed stands for text that is not a number and expects ScanError; OutOfRange stands for a
// well-formed number the type cannot hold and expects RangeError.
enum class Outcome { Value, Malformed, OutOfRange };

struct IntCase {
  const char* text;
  Outcome outcome;
  // Read only when outcome is Value; the 0 in the other rows is filler.
  std::int32_t value;
};

TEST(Numbers, ScanIntAcceptsWholeDecimalNumbersOnly) {
  const IntCase cases[] = {
      {"0", Outcome::Value, 0},
      {"42", Outcome::Value, 42},
      {"-17", Outcome::Value, -17},
      {"+5", Outcome::Value, 5},
      {"007", Outcome::Value, 7},
      {"2147483647", Outcome::Value, 2147483647},
      {"-2147483648", Outcome::Value, std::numeric_limits<std::int32_t>::min()},
      {"2147483648", Outcome::OutOfRange, 0},
      {"-2147483649", Outcome::OutOfRange, 0},
      {"99999999999999999999", Outcome::OutOfRange, 0},
      {"", Outcome::Malformed, 0},
      {" 1", Outcome::Malformed, 0},
      {"1 ", Outcome::Malformed, 0},
      {"12abc", Outcome::Malformed, 0},
      {"abc", Outcome::Malformed, 0},
      {"+", Outcome::Malformed, 0},
      {"-", Outcome::Malformed, 0},
      {"++1", Outcome::Malformed, 0},
      {"+-1", Outcome::Malformed, 0},
      {"1.5", Outcome::Malformed, 0},
      {"0x10", Outcome::Malformed, 0},
  };
  for (const auto& c : cases) {
    // Adds the row's text to any failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.text);
    switch (c.outcome) {
      case Outcome::Value: EXPECT_EQ(runtime::ScanInt(c.text), c.value); break;
      case Outcome::Malformed: EXPECT_THROW(runtime::ScanInt(c.text), runtime::ScanError); break;
      case Outcome::OutOfRange: EXPECT_THROW(runtime::ScanInt(c.text), runtime::RangeError); break;
    }
  }
  // With base 16 the digits stand alone, without a prefix: 15 * 16 + 15 = 255.
  EXPECT_EQ(runtime::ScanInt("ff", 16), 255);
}

struct RealCase {
  const char* text;
  // Separate outcomes because the ranges differ: 1e39 is above the largest float, about 3.4e38,
  // and 1e-50 is below the smallest, about 1.4e-45, yet both fit a double.
  Outcome single, dbl;
  double value;
};

TEST(Numbers, ScanRealsOfBothPrecisions) {
  const double inf = std::numeric_limits<double>::infinity();
  const RealCase cases[] = {
      {"1.5", Outcome::Value, Outcome::Value, 1.5},
      {"-0.25", Outcome::Value, Outcome::Value, -0.25},
      {"+3", Outcome::Value, Outcome::Value, 3},
      {"1e3", Outcome::Value, Outcome::Value, 1000},
      {"2.5E-1", Outcome::Value, Outcome::Value, 0.25},
      {".5", Outcome::Value, Outcome::Value, 0.5},
      {"5.", Outcome::Value, Outcome::Value, 5},
      {"inf", Outcome::Value, Outcome::Value, inf},
      {"-Infinity", Outcome::Value, Outcome::Value, -inf},
      {"1e39", Outcome::OutOfRange, Outcome::Value, 1e39},
      {"1e-50", Outcome::OutOfRange, Outcome::Value, 1e-50},
      {"1e400", Outcome::OutOfRange, Outcome::OutOfRange, 0},
      {"", Outcome::Malformed, Outcome::Malformed, 0},
      {"abc", Outcome::Malformed, Outcome::Malformed, 0},
      {"1.5x", Outcome::Malformed, Outcome::Malformed, 0},
      {" 1.5", Outcome::Malformed, Outcome::Malformed, 0},
      {"1e", Outcome::Malformed, Outcome::Malformed, 0},
      {"0x1p3", Outcome::Malformed, Outcome::Malformed, 0},
      {"1,5", Outcome::Malformed, Outcome::Malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    switch (c.single) {
      // The cast is reached only in rows whose value fits a float, so 1e39 is never narrowed here.
      case Outcome::Value: EXPECT_EQ(runtime::ScanReal(c.text), static_cast<float>(c.value)); break;
      case Outcome::Malformed: EXPECT_THROW(runtime::ScanReal(c.text), runtime::ScanError); break;
      case Outcome::OutOfRange: EXPECT_THROW(runtime::ScanReal(c.text), runtime::RangeError); break;
    }
    switch (c.dbl) {
      case Outcome::Value: EXPECT_EQ(runtime::ScanLongReal(c.text), c.value); break;
      case Outcome::Malformed: EXPECT_THROW(runtime::ScanLongReal(c.text), runtime::ScanError); break;
      case Outcome::OutOfRange: EXPECT_THROW(runtime::ScanLongReal(c.text), runtime::RangeError); break;
    }
  }
  // NaN compares unequal even to itself, so EXPECT_EQ in the table could not check it.
  EXPECT_TRUE(std::isnan(runtime::ScanLongReal("nan")));
  EXPECT_TRUE(std::isnan(runtime::ScanReal("NaN")));
}

TEST(Numbers, FormatIntInDecimalAndOtherBases) {
  EXPECT_EQ(runtime::FormatInt(0), "0");
  EXPECT_EQ(runtime::FormatInt(-17), "-17");
  // The minimum has no positive counterpart in 32 bits, so negating it in that type before writing
  // digits would overflow.
  EXPECT_EQ(runtime::FormatInt(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  EXPECT_EQ(runtime::FormatInt(255, 16), "ff");
}

TEST(Numbers, FormatRealGeneralStyleHasTheGivenSignificantDigits) {
  struct Case {
    double value;
    const char* single8;
    const char* double16;
  };
  const Case cases[] = {
      {1.5, "1.5", "1.5"},
      {100, "100", "100"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.33333334", "0.3333333333333333"},
      {123456789, "1.2345679e+08", "123456789"},
      {1e-5, "9.9999997e-06", "1e-05"},
      {-std::ldexp(1.0, 70), "-1.1805916e+21", "-1.180591620717411e+21"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Narrowing comes before formatting, so the float's own rounding shows: 1e-5 becomes
    // 9.9999997e-06 at 8 digits. 123456789 needs nine integer digits, hence an exponent here but
    // not at 16 digits.
    EXPECT_EQ(runtime::FormatReal(static_cast<float>(c.value), RealStyle::General, 8, false), c.single8);
    EXPECT_EQ(runtime::FormatLongReal(c.value, RealStyle::General, 16, false), c.double16);
  }
  EXPECT_EQ(runtime::FormatLongReal(std::nan(""), RealStyle::General, 16, false), "nan");
}

TEST(Numbers, FormatRealOtherStylesAndLiteralForm) {
  EXPECT_EQ(runtime::FormatLongReal(1.5, RealStyle::Fixed, 3, false), "1.500");
  EXPECT_EQ(runtime::FormatLongReal(1.5, RealStyle::Scientific, 2, false), "1.50e+00");
  // 1e300 has 301 integer digits; the point and two decimals add 3.
  EXPECT_EQ(runtime::FormatLongReal(1e300, RealStyle::Fixed, 2, false).size(), 301u + 3u);
  // The last argument keeps a whole number recognisable as a real: 3 gains ".0", while 2.5 already
  // has a point and stays unchanged.
  EXPECT_EQ(runtime::FormatLongReal(3, RealStyle::General, 16, true), "3.0");
  EXPECT_EQ(runtime::FormatLongReal(2.5, RealStyle::General, 16, true), "2.5");
}

}  // namespace
