// The platform layer on Windows: clocks, calendars and waits.
#include "platform/platform.h"

#include <ctime>

#include <windows.h>

namespace platform {

namespace {

// The wall clock of the system.
class SystemClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(_time64(nullptr)); }
};

}  // namespace

std::int64_t local_standard_midnight(int year, int month, int day)
{
    std::tm fields{};
    fields.tm_mday = day;
    fields.tm_mon = month - 1;
    fields.tm_year = year - 1900;
    fields.tm_isdst = 0;
    return static_cast<std::int64_t>(_mktime64(&fields));
}

bool utc_calendar(std::int64_t seconds, std::tm& fields)
{
    const __time64_t t = static_cast<__time64_t>(seconds);
    return _gmtime64_s(&fields, &t) == 0;
}

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

namespace {

// A clock in whole seconds that never goes back.
class SteadyClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(GetTickCount64() / 1000); }
};

}  // namespace

Clock& steady_clock()
{
    static SteadyClock clock;
    return clock;
}

namespace {

// A clock in milliseconds that never goes back.
class SteadyMillisecondClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(GetTickCount64()); }
};

}  // namespace

Clock& steady_millisecond_clock()
{
    static SteadyMillisecondClock clock;
    return clock;
}

bool local_calendar(std::int64_t seconds, std::tm& fields)
{
    const __time64_t t = static_cast<__time64_t>(seconds);
    return _localtime64_s(&fields, &t) == 0;
}

void wait_milliseconds(int milliseconds)
{
    Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace platform
