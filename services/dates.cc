/*
 * Checks eight-digit YYYYMMDD text as a date of 2000 to 2030, then turns it into either the
 * seconds of local standard midnight, through the platform, or the integer YYYYMMDD used to
 * compare days. Each entry point validates first and returns 0 on bad text.
 */
#include "services/dates.h"

#include <cstring>

#include "platform/platform.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Every fourth year is a leap year; in 2000 to 2030 there is no exception.
    if (month == 2 && year % 4 == 0) return 29;
    return days[month - 1];
}

}  // namespace

bool is_valid_date_text(const char* digits)
{
    // A terminating null is no digit, so text shorter than eight bytes fails here without being
    // read past its end.
    for (int i = 0; i < 8; ++i)
        if (!is_digit(digits[i])) return false;
    const int year = two_digits(digits) * 100 + two_digits(digits + 2);
    const int month = two_digits(digits + 4);
    const int day = two_digits(digits + 6);
    if (year < 2000 || year > 2030) return false;
    if (month < 1 || month > 12) return false;
    return day >= 1 && day <= days_in_month(year, month);
}

std::int64_t parse_date(const char* text)
{
    // The length check rejects longer text, whose first eight bytes alone would pass.
    if (std::strlen(text) != 8 || !is_valid_date_text(text)) return 0;
    const int year = two_digits(text) * 100 + two_digits(text + 2);
    return platform::local_standard_midnight(year, two_digits(text + 4), two_digits(text + 6));
}

std::int32_t day_number(const char* digits)
{
    if (!is_valid_date_text(digits)) return 0;
    std::int32_t number = 0;
    // For example, "20240229" gives 20240229.
    for (int i = 0; i < 8; ++i) number = number * 10 + (digits[i] - '0');
    return number;
}

DayRange day_range(const char* first, const char* last)
{
    return {day_number(first), day_number(last)};
}
