#pragma once
// The one way the Qt tests wait for something that the event loop brings about: run the loop
// until the condition holds, for at most a bound. Each round blocks in a real event loop
// for up to 10 ms, as the program's own loop does between events, so that what happens only
// when the loop goes idle (the busy pointer ends) happens here too.

#include <chrono>
#include <functional>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace test_wait {

// True once condition() holds; false when it still does not after `bound`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(2000))
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= bound.count())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace test_wait
