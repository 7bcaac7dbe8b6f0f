// oci7_date.cpp: conversions between the 7-byte date, the calendar record and the date text.
#include "oci7_date.h"

namespace kvoci {

// Month is used as an index with no check of its own, so a caller must pass 1 to 12.
static int month_days(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    // Century years are leap only when 400 divides them: 2000 has 29 days in February, 1900 has
    // 28.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return days[month - 1];
}

// The month range must be tested before month_days is called, since && stops there and keeps a
// month of 0 or 13 from indexing outside its table.
bool date_valid(const DateTime &d) {
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= month_days(d.year, d.month) && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 &&
         d.minute <= 59 && d.second >= 0 && d.second <= 59;
}

bool date_from_bytes(const uint8_t b[7], DateTime &d) {
  // Centuries below 100 are years before Christ, which no column of ours holds.
  if (b[0] < 100 || b[1] < 100 || b[1] > 199) return false;
  // Century and year of century each carry an offset of 100: bytes 120 and 104 give 2004. Bytes
  // 100 and 100 give year 0, which date_valid refuses.
  d.year = (b[0] - 100) * 100 + (b[1] - 100);
  d.month = b[2];
  d.day = b[3];
  // Time bytes are stored one higher than their value, so a zero byte becomes -1 and fails
  // date_valid. By then d has already been overwritten, so its content means nothing after false.
  d.hour = b[4] - 1;
  d.minute = b[5] - 1;
  d.second = b[6] - 1;
  return date_valid(d);
}

// Nothing is checked here: d must already be valid, or the casts to one byte can wrap. Year 9999
// gives 199 and 199, the highest pair date_from_bytes accepts.
void date_to_bytes(const DateTime &d, uint8_t b[7]) {
  b[0] = static_cast<uint8_t>(d.year / 100 + 100);
  b[1] = static_cast<uint8_t>(d.year % 100 + 100);
  b[2] = static_cast<uint8_t>(d.month);
  b[3] = static_cast<uint8_t>(d.day);
  b[4] = static_cast<uint8_t>(d.hour + 1);
  b[5] = static_cast<uint8_t>(d.minute + 1);
  b[6] = static_cast<uint8_t>(d.second + 1);
}

// Reads exactly n digits at text[pos]; false when one of them is not a digit.
static bool digits(std::string_view t, size_t pos, size_t n, int &out) {
  if (pos + n > t.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool date_parse(std::string_view t, DateTime &d) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // Parsing fills a local copy, so d keeps its old value on failure. Fields the text leaves out
  // stay 0, which makes a date alone midnight.
  DateTime r;
  // The length test must come before t[4] and t[7] are read; digits checks its own bounds.
  if (!digits(t, 0, 4, r.year) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, r.month) ||
      t[7] != '-' || !digits(t, 8, 2, r.day))
    return false;
  size_t p = 10;
  if (p < t.size()) {
    if (t[p] != ' ' && t[p] != 'T') return false;
    if (!digits(t, p + 1, 2, r.hour) || p + 3 >= t.size() || t[p + 3] != ':' ||
        !digits(t, p + 4, 2, r.minute))
      return false;
    // Now at 16, just past HH:MM; seconds are optional from here.
    p += 6;
    if (p < t.size()) {
      if (t[p] != ':' || !digits(t, p + 1, 2, r.second)) return false;
      p += 3;
      if (p < t.size()) {
        // A fraction of a second is dropped: the DATE type keeps whole seconds.
        if (t[p] != '.' || p + 1 >= t.size()) return false;
        // At least one digit must follow the point, and nothing but digits up to the end.
        for (size_t i = p + 1; i < t.size(); i++)
          if (t[i] < '0' || t[i] > '9') return false;
      }
    }
  }
  if (!date_valid(r)) return false;
  d = r;
  return true;
}

void date_format(const DateTime &d, char out[kDateTextLen + 1]) {
  // Digits are written from the right, so short values get leading zeros: 7 in width 2 becomes 07.
  // Digits beyond the width are lost, so d should be valid.
  auto put = [&](int pos, int v, int width) {
    for (int i = width - 1; i >= 0; i--) {
      out[pos + i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, d.year, 4);
  out[4] = '-';
  put(5, d.month, 2);
  out[7] = '-';
  put(8, d.day, 2);
  out[10] = ' ';
  put(11, d.hour, 2);
  out[13] = ':';
  put(14, d.minute, 2);
  out[16] = ':';
  put(17, d.second, 2);
  out[19] = '\0';
}

}  // namespace kvoci
