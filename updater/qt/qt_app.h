#pragma once
// The application: it runs the main dialog once and ends when the dialog closes.

#include <QApplication>

class CVandrelApp : public QApplication {
public:
    CVandrelApp(int& argc, char** argv);

    // Runs the main dialog modally and destroys it; false, so that no further event loop
    // runs after it.
    bool InitInstance();
};
