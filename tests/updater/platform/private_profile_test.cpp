/*
 * Checks an INI reader and writer on real files in a temporary folder. A test puts down exact
 * bytes with write(), calls the function under test, and compares the value from read() or the
 * whole file from contents(), so that line ends and untouched lines count too. All of them work on
 * the key FILENAME in the section GENERAL.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/private_profile.h"

namespace {

class PrivateProfileTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath("vandrel.ini"); }
    // Replaces the whole file, as WriteOnly truncates, so a case never sees the bytes of the one
    // before. A failed ASSERT_TRUE ends only this helper, not the test that called it.
    void write(const QByteArray& bytes) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray contents() const
    {
        QFile file(path());
        // The marker keeps a file that cannot be opened apart from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QByteArray read(const QByteArray& fallback = "") const
    {
        return readProfileString("GENERAL", "FILENAME", fallback, path());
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
    // Section and key match without regard to case, and outer blanks and quotes are dropped. A key
    // set to nothing gives an empty value while a key not found gives the fallback, so the
    // fallback here must not be empty. A value of 300 characters comes back as its first 255.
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
    // The line is rewritten whole: its indent, its quotes and its own spelling of the key go,
    // while the section header keeps its spelling and the FILENAME under [Other] stays.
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
    // No file exists yet, so there are no line ends to follow and the new one gets CRLF.
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "", path()));
    EXPECT_EQ("[GENERAL]\r\nFILENAME=\r\n", contents());

    // The new key goes below the last entry of its section, before the blank line that sets off
    // [B], and takes the file's LF.
    write("[GENERAL]\nOTHER=1\n\n[B]\nK=V\n");
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "x", path()));
    EXPECT_EQ("[GENERAL]\nOTHER=1\nFILENAME=x\n\n[B]\nK=V\n", contents());

    // A missing section is added at the end, after a blank line.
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

    // A folder that cannot be written: the old file stays whole.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (!QFileInfo(m_dir.path()).isWritable()) { // root writes anywhere
        EXPECT_FALSE(writeProfileString("GENERAL", "FILENAME", "lost", path()));
        EXPECT_EQ(kWindowsFile, contents());
    }
    // QTemporaryDir can remove its contents only once the folder is writable again.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(PrivateProfileTest, CreatesTheFolder)
{
    // Neither config nor config/vandrel exists, so the write has to make both levels.
    const QString nested = m_dir.filePath("config/vandrel/vandrel.ini");
    ASSERT_TRUE(writeProfileString("GENERAL", "FILENAME", "v", nested));
    EXPECT_EQ("v", readProfileString("GENERAL", "FILENAME", "", nested));
}
