// GoogleTest's own customisation point, taken in place of Debian's empty one
// where the C++ library has no std::mutex (MinGW's win32 thread model, which
// the Windows builds use, before GCC 13): GoogleTest's Notification is built
// on std::mutex, so this one waits on a Windows event instead. Only
// GoogleTest's thread helpers use it; these tests run on one thread.
#ifndef BYTEPATCH_GTEST_CUSTOM_PORT_H
#define BYTEPATCH_GTEST_CUSTOM_PORT_H

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification();
    ~Notification();
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;

    void Notify();
    void WaitForNotification();

private:
    void *event_;  // a HANDLE, kept opaque so that tests need not see <windows.h>
};

}  // namespace internal
}  // namespace testing

#endif
