#pragma once
// Several threads may call the libusb functions at once, as libusb allows on one context
// (each thread with its own handles, one thread handling the events). The bus has no locks
// of its own, so each call holds one lock for its whole run, but for the time a transfer
// occupies the wire or waits out its timeout: transfers to different devices then overlap
// in time as they do on real hardware. A call made from inside another on the same thread
// (a hot-plug callback that takes a reference) does not lock again.

namespace usbsim {

class ApiLock {
public:
    ApiLock();
    ~ApiLock();
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;
};

// Lets other threads' calls run while this thread waits; takes the lock back on leaving.
class ApiUnlock {
public:
    ApiUnlock();
    ~ApiUnlock();
    ApiUnlock(const ApiUnlock&) = delete;
    ApiUnlock& operator=(const ApiUnlock&) = delete;

private:
    int m_depth;
};

} // namespace usbsim
