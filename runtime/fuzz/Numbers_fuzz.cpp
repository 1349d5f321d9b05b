// Number scanning and formatting on arbitrary texts. Invariants: scanning
// yields a value or one of its two errors, nothing else; a value formatted
// and scanned again is the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/Numbers.h"

namespace {

// Scans `text` with `scan`; nullopt-like false on the two scanning errors.
template <class Number, class Scan>
bool TryScan(Scan&& scan, std::string_view text, Number& value) {
  try {
    value = scan(text);
    return true;
  } catch (const runtime::ScanError&) {
    return false;
  } catch (const runtime::RangeError&) {
    return false;
  }
}

void Require(bool holds) {
  if (!holds) std::abort();
}

void Ints(int base, std::string_view text) {
  std::int32_t value = 0;
  if (!TryScan(
          [base](std::string_view t) { return runtime::ScanInt(t, base); }, text, value)) {
    return;
  }
  std::int32_t again = 0;
  Require(TryScan([base](std::string_view t) { return runtime::ScanInt(t, base); },
                  runtime::FormatInt(value, base), again));
  Require(again == value);
}

// The shortest general form with enough digits reads back as the same value.
template <class Real, class Scan, class Format>
void Reals(Scan&& scan, Format&& format, int digits, runtime::RealStyle style, int precision, std::string_view text) {
  Real value = 0;
  if (!TryScan(scan, text, value)) return;
  Real again = 0;
  Require(TryScan(scan, format(value, runtime::RealStyle::General, digits, false), again));
  Require(std::isnan(value) ? std::isnan(again) : again == value);
  // Any style and precision formats without failing.
  const std::string shown = format(value, style, precision, true);
  Require(!shown.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int base = 2 + data[0] % 35;
  const auto style = static_cast<runtime::RealStyle>(data[1] % 3);
  const int precision = data[1] / 3 % 60;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  Ints(base, text);
  Ints(10, text);
  Reals<float>(&runtime::ScanReal, &runtime::FormatReal, 9, style, precision, text);
  Reals<double>(&runtime::ScanLongReal, &runtime::FormatLongReal, 17, style, precision, text);
  return 0;
}
