#include <windows.h>

#include "gtest/internal/custom/gtest-port.h"

namespace testing {
namespace internal {

// Manual reset: once notified, every waiter, early or late, goes on.
Notification::Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Notification::~Notification()
{
    CloseHandle(event_);
}

void Notification::Notify()
{
    SetEvent(event_);
}

void Notification::WaitForNotification()
{
    WaitForSingleObject(event_, INFINITE);
}

}  // namespace internal
}  // namespace testing
