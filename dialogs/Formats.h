// Numbers, counts and byte sizes in the user's regional format, for the dialogs' labels and
// lists. The format is passed in, so tests can use a fixed one.
#pragma once

#include <cstdint>
#include <string>

namespace lorivan::dialogs {

struct TNumberFormat {
    std::string Decimal = ",";
    std::string Thousands = "\u00a0";  // a no-break space, as Czech writes it
};

// The user's LC_NUMERIC separators. Without a configured locale (C or POSIX, which has no
// grouping) the Czech format of the interface's own language.
TNumberFormat UserNumberFormat();

// `value` rounded to `maxDecimals` places, trailing zeros dropped down to `minDecimals`,
// the whole part grouped by thousands: "#,##0.##" is (2, 0), "#,##0.00" is (2, 2).
std::string FormatNumber(double value, int maxDecimals, int minDecimals, const TNumberFormat& format);

// "#,##0".
std::string FormatCount(std::int64_t value, const TNumberFormat& format);

// Divided by 1024 while at least 1024, at most four times, as "#,##0.##" and a unit:
// "B", "KiB", "MiB", "GiB", "TiB".
std::string FormatByteSize(std::int64_t bytes, const TNumberFormat& format);

}  // namespace lorivan::dialogs
