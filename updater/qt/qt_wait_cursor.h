#pragma once
// Stands in for the application's wait cursor (DoWaitCursor). Code 1 shows the busy
// pointer at once, -1 the normal one; one -1 ends any number of 1s. As with the Windows
// pointer, the busy one never outlives the work that blocks the window: it also ends as soon
// as the thread's event loop is about to wait for input again. A message pump that only
// dispatches what is waiting does not end it.
void DoWaitCursor(int code);

// Whether the busy pointer shows.
bool IsWaitCursorOn();
