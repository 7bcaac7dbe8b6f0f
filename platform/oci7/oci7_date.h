// oci7_date.h: the 7-byte date of the call interface and the date text the backends store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvoci {

// A point in time to the second, without time zone, as the database DATE type holds it.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Length of the date text "YYYY-MM-DD HH:MM:SS".
constexpr size_t kDateTextLen = 19;

bool date_valid(const DateTime &d);
// 7 bytes -> date; false when the bytes hold no valid date of the years 1 to 9999.
bool date_from_bytes(const uint8_t b[7], DateTime &d);
void date_to_bytes(const DateTime &d, uint8_t b[7]);
// "YYYY-MM-DD[ HH:MM[:SS[.fraction]]]" (also with 'T' between); false when it is not a valid date.
bool date_parse(std::string_view text, DateTime &d);
// Writes the 19 characters of "YYYY-MM-DD HH:MM:SS" and a terminator into out (20 bytes).
void date_format(const DateTime &d, char out[kDateTextLen + 1]);

}  // namespace kvoci
