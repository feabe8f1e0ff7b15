// Sets the image path in a settings file the way Vandrel does when it closes, for the
// tests that run the writer on file systems of their own. Exit status 0 when the file was
// written, 1 when it was not.
#include <cstdio>

#include <QByteArray>
#include <QString>

#include "qt/qt_private_profile.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: profile_write FILE IMAGE-PATH\n");
        return 2;
    }
    return writeProfileString("GENERAL", "FILENAME", argv[2], QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
