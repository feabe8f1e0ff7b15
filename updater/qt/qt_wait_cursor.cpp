#include "qt/qt_wait_cursor.h"

#include <QAbstractEventDispatcher>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>

namespace {

// GUI thread only, as the window that the pointer belongs to.
bool g_on = false;
QPointer<QAbstractEventDispatcher> g_watched;

void WaitCursorOff()
{
    if (!g_on)
        return;
    g_on = false;
    QGuiApplication::restoreOverrideCursor();
}

// The Windows busy pointer lasts until the next ordinary pointer update, which comes once
// the message loop runs again; Qt's override cursor would stay until restored, so a road
// that turns it on and never off would leave it for good.
void WatchEventLoop()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || dispatcher == g_watched)
        return;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, &WaitCursorOff);
    g_watched = dispatcher;
}

} // namespace

void DoWaitCursor(int code)
{
    if (code < 0) {
        WaitCursorOff();
        return;
    }
    if (code == 0 || g_on)
        return;
    WatchEventLoop();
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    g_on = true;
}

bool IsWaitCursorOn()
{
    return g_on;
}
