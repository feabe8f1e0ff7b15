/*
 * Checks how the window title is built from a text version block: the block is parsed, the first
 * translation selects a string table, and that table supplies the description and the version. A
 * missing table or description gives an empty title, while an unusable version leaves the
 * description alone. One test reads the block built into the program as a Qt resource, and the
 * other feeds small blocks made by a helper.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "qt/qt_version_block.h"

namespace {

// Makes a block that is valid by default, so a case spells out just the part it spoils. The table
// key 040904e4 is fixed and matches the default translation, 0x0409 followed by 0x04E4; another
// translation finds no table.
std::string block(const std::string& version, const std::string& translation = "0x0409 0x04E4",
                  const std::string& description = "FileDescription=Heliomar FW Updater")
{
    return "[StringFileInfo 040904e4]\n" + description + "\nFileVersion=" + version +
           "\n[VarFileInfo]\nTranslation=" + translation + "\n";
}

} // namespace

TEST(VersionBlockTest, TitleFromTheShippedBlock)
{
    QFile file(":/vandrel.version");
    // Fails when the resource is not linked into the test program, before an empty block could be
    // parsed.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto parsed = VersionBlock::parse(file.readAll().toStdString());
    EXPECT_EQ("Heliomar FW Updater v" VANDREL_VERSION, titleFromVersion(&parsed));
    // The title takes the string entry, never the fixed part's file version.
    EXPECT_EQ("1.0.0.0", parsed.fixed("FileVersion").value_or(""));
}

TEST(VersionBlockTest, TitleCases)
{
    struct Case {
        const char* name;
        std::string text;
        std::string title;
    };
    // Four numbers are required though three are shown, so 1.1.6 adds no version. 4294967296 is 2
    // to the power 32 and would wrap to 0 in 32 bits; it is refused instead. In the same way
    // 0x10409 must not be cut to 0x0409. Translations may be decimal: 1033 1252 equals 0x0409
    // 0x04E4. An empty description still counts as present, hence the title that starts with a
    // blank.
    const Case cases[] = {
        {"TwoDigitMinor", block("2.10.3.7"), "Heliomar FW Updater v2.10.3"},
        {"ThreeNumbers", block("1.1.6"), "Heliomar FW Updater"},
        {"TrailingWord", block("1.1.6.0 beta"), "Heliomar FW Updater v1.1.6"},
        {"NotNumbers", block("one.two"), "Heliomar FW Updater"},
        {"BlanksAndSignsAsScanfReadsThem", block(" +1.-2. 3.4"), "Heliomar FW Updater v1.-2.3"},
        {"NumberBeyondInt", block("4294967296.1.2.3"), "Heliomar FW Updater"},
        {"TranslationBeyond16Bits", block("1.1.6.0", "0x10409 0x04E4"), ""},
        {"NegativeTranslation", block("1.1.6.0", "-1 0x04E4"), ""},
        {"NoVersionEntry", "[StringFileInfo 040904e4]\nFileDescription=D\n[VarFileInfo]\nTranslation=0x0409 0x04E4\n",
         "D"},
        {"NoTranslation", block("1.1.6.0", ""), ""},
        {"TranslationOfAnotherTable", block("1.1.6.0", "0x0407 0x04B0"), ""},
        {"NoDescription", block("1.1.6.0", "0x0409 0x04E4", "Comments=x"), ""},
        {"NamesWithoutRegardToCase",
         "[stringfileinfo 040904E4]\nfiledescription=D\nFILEVERSION=3.2.1.0\n[varfileinfo]\ntranslation=1033 1252\n",
         "D v3.2.1"},
        {"FirstTranslationWins", block("1.1.6.0", "0x0409 0x04E4 0x0407 0x04B0"), "Heliomar FW Updater v1.1.6"},
        {"EmptyDescription", block("1.1.6.0", "0x0409 0x04E4", "FileDescription="), " v1.1.6"},
        // Only [StringFileInfo <8 hex digits>] opens a table: entries under any other header are
        // not read, not even into the table before it.
        {"TableWithoutKey", block("1.1.6.0") + "[StringFileInfo]\nFileDescription=Other\nFileVersion=9.9.9.9\n",
         "Heliomar FW Updater v1.1.6"},
        {"KeyWithMoreWords",
         "[StringFileInfo 040904e4 extra]\nFileDescription=D\n[VarFileInfo]\nTranslation=0x0409 0x04E4\n", ""},
        {"KeyNotEightHexDigits",
         "[StringFileInfo 0409]\nFileDescription=D\n[StringFileInfo 040904g4]\nFileDescription=E\n"
         "[VarFileInfo]\nTranslation=0x0409 0x04E4\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = VersionBlock::parse(c.text);
        EXPECT_EQ(c.title, titleFromVersion(&parsed));
    }
    // A null block is allowed and gives an empty title.
    EXPECT_EQ("", titleFromVersion(nullptr));
}
