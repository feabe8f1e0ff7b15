/*
 * A per-thread depth count makes one plain mutex re-entrant: only the outermost ApiLock locks and
 * unlocks it.
 */
#include "usbsim/libusb/api_lock.h"

#include <mutex>

namespace usbsim {

namespace {

std::mutex& apiMutex()
{
    static std::mutex mutex;
    return mutex;
}

thread_local int t_depth = 0; // calls of this thread inside one another

} // namespace

ApiLock::ApiLock()
{
    if (t_depth++ == 0)
        apiMutex().lock();
}

ApiLock::~ApiLock()
{
    if (--t_depth == 0)
        apiMutex().unlock();
}

ApiUnlock::ApiUnlock() : m_depth(t_depth)
{
    if (m_depth > 0) {
        // Zeroed so that an ApiLock taken during the wait really locks; the destructor restores
        // the depth after relocking.
        t_depth = 0;
        apiMutex().unlock();
    }
}

ApiUnlock::~ApiUnlock()
{
    if (m_depth > 0) {
        apiMutex().lock();
        t_depth = m_depth;
    }
}

} // namespace usbsim
