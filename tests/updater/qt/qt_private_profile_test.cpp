#include <csignal>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt/qt_private_profile.h"

namespace {

class PrivateProfileTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath("vandrel.ini"); }
    void write(const QByteArray& bytes) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray contents() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QByteArray read(const QByteArray& fallback = "") const
    {
        return readProfileString("GENERAL", "FILENAME", fallback, path());
    }
    // The names in the folder: a write leaves nothing but the settings file behind.
    std::string folder() const
    {
        const auto filter = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        return QDir(m_dir.path()).entryList(filter).join(' ').toStdString();
    }
    struct stat status() const
    {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(QFile::encodeName(path()).constData(), &st));
        return st;
    }
    QTemporaryDir m_dir;
};

// A file as Windows writes it: CRLF, other sections, a comment.
const QByteArray kWindowsFile = "; written on Windows\r\n"
                                "[Other]\r\n"
                                "FILENAME=not this one\r\n"
                                "\r\n"
                                "[general]\r\n"
                                "  filename =  \"C:\\fw\\image.inc\"  \r\n"
                                "Extra=1\r\n"
                                "\r\n"
                                "[Last]\r\n"
                                "Key=Value\r\n";

} // namespace

TEST_F(PrivateProfileTest, ReadsLikeTheWindowsProfileFunctions)
{
    struct Case {
        const char* name;
        QByteArray file;
        QByteArray expected;
    };
    const Case cases[] = {
        {"WindowsStyle", kWindowsFile, "C:\\fw\\image.inc"},
        {"LineFeedsOnly", "[GENERAL]\nFILENAME=/home/u/fw.inc\n", "/home/u/fw.inc"},
        {"EmptyValue", "[GENERAL]\r\nFILENAME=\r\n", ""},
        {"MissingKey", "[GENERAL]\r\nOTHER=x\r\n", "<default>"},
        {"MissingSection", "[OTHER]\r\nFILENAME=x\r\n", "<default>"},
        {"FirstOfTwo", "[GENERAL]\nFILENAME=a\nFILENAME=b\n", "a"},
        {"NoFinalLineEnd", "[GENERAL]\nFILENAME=last", "last"},
        {"SingleQuotes", "[GENERAL]\nFILENAME='q'\n", "q"},
        {"LongValueIsCut", "[GENERAL]\nFILENAME=" + QByteArray(300, 'p') + "\n", QByteArray(255, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        EXPECT_EQ(c.expected, read("<default>"));
    }
    QFile::remove(path());
    EXPECT_EQ("<default>", read("<default>"));
}

TEST_F(PrivateProfileTest, WriteKeepsTheRestOfTheFile)
{
    write(kWindowsFile);
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "/srv/new.inc", path()));
    EXPECT_EQ("; written on Windows\r\n"
              "[Other]\r\n"
              "FILENAME=not this one\r\n"
              "\r\n"
              "[general]\r\n"
              "FILENAME=/srv/new.inc\r\n"
              "Extra=1\r\n"
              "\r\n"
              "[Last]\r\n"
              "Key=Value\r\n",
              contents());
    EXPECT_EQ("/srv/new.inc", read());
}

TEST_F(PrivateProfileTest, WriteAddsWhatIsMissing)
{
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "", path()));
    EXPECT_EQ("[GENERAL]\r\nFILENAME=\r\n", contents());

    write("[GENERAL]\nOTHER=1\n\n[B]\nK=V\n");
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "x", path()));
    EXPECT_EQ("[GENERAL]\nOTHER=1\nFILENAME=x\n\n[B]\nK=V\n", contents());

    write("[B]\nK=V\n");
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "x", path()));
    EXPECT_EQ("[B]\nK=V\n\n[GENERAL]\nFILENAME=x\n", contents());
}

TEST_F(PrivateProfileTest, FailedWritesLoseNothing)
{
    write(kWindowsFile);
    // A line break would turn the rest of the value into a line of its own.
    EXPECT_FALSE(writeProfileString("GENERAL", "FILENAME", "a\nb=c", path()));
    EXPECT_EQ(kWindowsFile, contents());

    // A file made read-only is not replaced, though its folder could be written.
    QFile::setPermissions(path(), QFileDevice::ReadOwner);
    if (!QFileInfo(path()).isWritable()) { // root writes anywhere
        EXPECT_FALSE(writeProfileString("GENERAL", "FILENAME", "lost", path()));
        EXPECT_EQ(kWindowsFile, contents());
    }
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // A folder that cannot be written: the old file stays whole.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (!QFileInfo(m_dir.path()).isWritable()) { // root writes anywhere
        EXPECT_FALSE(writeProfileString("GENERAL", "FILENAME", "lost", path()));
        EXPECT_EQ(kWindowsFile, contents());
    }
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ("vandrel.ini", folder());
}

TEST_F(PrivateProfileTest, WriteChangesOnlyTheLineItSets)
{
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray after;
    };
    // Every line keeps its own line end; a new line takes the one most lines of the file have.
    const Case cases[] = {
        {"OtherCrlfLineInLfFile", "[a]\nx=1\r\n\n[GENERAL]\nFILENAME=old\n", "[a]\nx=1\r\n\n[GENERAL]\nFILENAME=new\n"},
        {"SetLineKeepsItsCrlf", "[GENERAL]\nFILENAME=old\r\nY=2\n", "[GENERAL]\nFILENAME=new\r\nY=2\n"},
        {"NewKeyTakesMostLinesEnd", "[GENERAL]\r\nY=2\n\n", "[GENERAL]\r\nY=2\nFILENAME=new\n\n"},
        {"NewSectionInCrlfFile", "[B]\r\nK=V\r\nL=W\n", "[B]\r\nK=V\r\nL=W\n\r\n[GENERAL]\r\nFILENAME=new\r\n"},
        {"SetLastLineWithoutEnd", "[GENERAL]\nFILENAME=last", "[GENERAL]\nFILENAME=new"},
        {"AppendAfterLastLineWithoutEnd", "[B]\nK=V", "[B]\nK=V\n\n[GENERAL]\nFILENAME=new\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.before);
        ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "new", path()));
        EXPECT_EQ(c.after, contents());
        // The same write again finds nothing to change and leaves the file alone.
        const struct stat first = status();
        ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "new", path()));
        EXPECT_EQ(c.after, contents());
        EXPECT_EQ(first.st_ino, status().st_ino) << "the file was written again";
    }
}

// Only a regular file of a settings file's size is read or replaced: a FIFO would block
// the window before it shows, a device or a huge file would be read into memory.
TEST_F(PrivateProfileTest, LeavesAloneWhatIsNotASettingsFile)
{
    const QByteArray file = path().toLocal8Bit();
    const QByteArray settings = "[GENERAL]\nFILENAME=x\n";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"Fifo", [&] { ASSERT_EQ(0, ::mkfifo(file.constData(), 0600)); }},
        {"LinkToDevZero", [&] { ASSERT_EQ(0, ::symlink("/dev/zero", file.constData())); }},
        {"Directory", [&] { ASSERT_TRUE(QDir().mkdir(path())); }},
        {"Oversized",
         [&] {
             write(settings);
             ASSERT_TRUE(QFile::resize(path(), 200 << 20)); // sparse: the size alone must refuse it
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const struct stat before = status();
        ::alarm(20); // a read that blocks ends the test instead of hanging it
        EXPECT_EQ("<default>", read("<default>"));
        EXPECT_FALSE(writeProfileString("GENERAL", "FILENAME", "replaced", path()));
        ::alarm(0);
        const struct stat after = status();
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        EXPECT_EQ("vandrel.ini", folder());
        QDir(path()).removeRecursively();
        QFile::remove(path());
    }
    // The bound is far above any real settings file.
    write(settings + "; " + QByteArray(512 << 10, 'c') + "\n");
    EXPECT_EQ("x", read());
}

// A writer killed at any moment leaves the old file or the new one, never a cut one, and
// the next write clears what the killed one left beside it.
TEST_F(PrivateProfileTest, KilledWriterLeavesAWholeFile)
{
    const QByteArray a(8000, 'a'), b(8000, 'b');
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", a, path()));
    const QByteArray versionA = contents();
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", b, path()));
    const QByteArray versionB = contents();

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                (void)writeProfileString("GENERAL", "FILENAME", i % 2 ? a : b, path());
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(1000, 30000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        const QByteArray now = contents();
        EXPECT_TRUE(now == versionA || now == versionB) << now.size() << " bytes";
    }
    // What a write killed before its rename leaves, whatever round it came from.
    write(versionA);
    QFile stale(path() + ".tmp");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write(versionB.left(100));
    stale.close();
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "done", path()));
    EXPECT_EQ("done", read());
    EXPECT_EQ("vandrel.ini", folder());
    // Also when the next write changes nothing, the file it leaves goes.
    stale.open(QIODevice::WriteOnly);
    stale.close();
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "done", path()));
    EXPECT_EQ("vandrel.ini", folder());
}

TEST_F(PrivateProfileTest, CreatesTheFolder)
{
    const QString nested = m_dir.filePath("config/vandrel/vandrel.ini");
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "v", nested));
    EXPECT_EQ("v", readProfileString("GENERAL", "FILENAME", "", nested));
}

// A settings file reached through a link is written where it lies; the link stays.
TEST_F(PrivateProfileTest, WritesThroughALink)
{
    const QString real = m_dir.filePath("real.ini");
    write("[GENERAL]\nFILENAME=old\n");
    ASSERT_TRUE(QFile::rename(path(), real));
    ASSERT_TRUE(QFile::link(real, path()));
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "new", path()));
    EXPECT_EQ(real, QFileInfo(path()).symLinkTarget());
    EXPECT_EQ("new", read());
    EXPECT_EQ("real.ini vandrel.ini", folder());

    // A link to nothing names no file to write: it is left as it is.
    ASSERT_TRUE(QFile::remove(real));
    EXPECT_FALSE(writeProfileString("GENERAL", "FILENAME", "new", path()));
    EXPECT_EQ(real, QFileInfo(path()).symLinkTarget());
    EXPECT_EQ("vandrel.ini", folder());
}
