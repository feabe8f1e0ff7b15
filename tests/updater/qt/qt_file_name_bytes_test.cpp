#include "qt/qt_file_name_bytes.h"

#include <gtest/gtest.h>

namespace {

// Any bytes come back as they were, whatever the window made of them.
TEST(FileNameBytesTest, BytesSurviveTheTripThroughText)
{
    const QByteArray cases[] = {
        "",
        "/tmp/firmware.inc",
        "/tmp/caf\xE9.inc",                   // Latin-1
        "/tmp/Ger\xC3\xA4t/\xF0\x9F\x94\xA7", // UTF-8, one character outside the BMP
        "\xC3",                               // cut sequence at the end
        "\xC0\xAF \xE0\x80\xAF",              // overlong forms
        "\xED\xB2\x80",                       // an encoded surrogate
        "\xF4\x90\x80\x80",                   // above U+10FFFF
        "\x80\xFF\xFE",                       // lone continuation and bytes never used
        QByteArray("a\0b", 3),
    };
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        EXPECT_EQ(bytes, fileNameBytes(fileNameText(bytes)));
    }
}

TEST(FileNameBytesTest, TextShowsUtf8AsCharactersAndOtherBytesApart)
{
    EXPECT_EQ(QStringLiteral(u"/tmp/Ger\u00E4t"), fileNameText("/tmp/Ger\xC3\xA4t"));
    EXPECT_EQ(QStringLiteral(u"caf\xDCE9"), fileNameText("caf\xE9"));
    EXPECT_EQ(QByteArray("/tmp/Ger\xC3\xA4t"), fileNameBytes(QStringLiteral(u"/tmp/Ger\u00E4t")));
    // Typed text holds no unpaired surrogates but the escapes; any other cannot be a name.
    EXPECT_EQ(QByteArray("x\xEF\xBF\xBDy"), fileNameBytes(QStringLiteral(u"x") + QChar(0xD800) + QChar(u'y')));
}

} // namespace
