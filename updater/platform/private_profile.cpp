/*
 * Reads and rewrites INI files as a list of parsed lines, so that text it does not understand
 * survives a write. readLines() splits the bytes and parseLine() classes each line as section, key
 * or other; the reader and the writer both search that list with sameName(). The writer changes or
 * inserts single lines, then writes the whole list out through QSaveFile.
 */
#include "platform/private_profile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

namespace {

struct Line {
    QByteArray text; // without its line end
    bool isSection = false;
    QByteArray name;  // section name, or key name of a key line
    QByteArray value; // key lines: the raw text after '='
    bool isKey = false;
};

// The full text is kept beside the parsed parts, because a write puts back text, not name and
// value. A comment such as ";a=1" parses as a key named ";a", which a lookup of "a" does not
// match.
Line parseLine(const QByteArray& text)
{
    Line line;
    line.text = text;
    const QByteArray t = text.trimmed();
    if (t.startsWith('[')) {
        const int close = t.indexOf(']');
        line.isSection = true;
        line.name = (close < 0 ? t.mid(1) : t.mid(1, close - 1)).trimmed();
    } else if (const int eq = t.indexOf('='); eq >= 0) {
        line.isKey = true;
        line.name = t.left(eq).trimmed();
        line.value = t.mid(eq + 1);
    }
    return line;
}

QList<Line> readLines(const QByteArray& bytes)
{
    QList<Line> lines;
    if (bytes.isEmpty())
        return lines;
    const QList<QByteArray> parts = bytes.split('\n');
    for (int i = 0; i < parts.size(); ++i) {
        QByteArray text = parts[i];
        // split() yields an empty last part for "a\n", which must not become an extra blank line
        // at each write.
        if (i == parts.size() - 1 && text.isEmpty())
            break; // the file ended with a line end
        if (text.endsWith('\r'))
            text.chop(1);
        lines.push_back(parseLine(text));
    }
    return lines;
}

bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QByteArray unquoted(QByteArray value)
{
    value = value.trimmed();
    // The size test keeps a lone quote character from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value;
}

} // namespace

QByteArray readProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& fallback,
                             const QString& path, int bufferSize)
{
    QByteArray result = fallback;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        bool inSection = false;
        for (const Line& line : readLines(file.readAll())) {
            // Later sections of the same name are searched too; the first matching key wins, even
            // with an empty value.
            if (line.isSection)
                inSection = sameName(line.name, section);
            else if (inSection && line.isKey && sameName(line.name, key)) {
                result = unquoted(line.value);
                break;
            }
        }
    }
    // One byte of bufferSize is left out, as for a terminator: 256 gives at most 255 bytes, and 1
    // or less gives an empty result.
    return result.left(qMax(0, bufferSize - 1));
}

bool writeProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& value,
                        const QString& path)
{
    if (value.contains('\n') || value.contains('\r'))
        return false;

    QByteArray bytes;
    // The file is closed at the end of this block, before QSaveFile replaces it.
    if (QFile file(path); file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return false; // never replace a file that could not be read: its other keys would be lost
        bytes = file.readAll();
    }
    // New lines follow the file's own line ends; a new file gets CRLF, as Windows writes it.
    const QByteArray eol = bytes.contains('\n') && !bytes.contains("\r\n") ? "\n" : "\r\n";
    QList<Line> lines = readLines(bytes);
    const QByteArray keyLine = key + "=" + value;

    int sectionAt = -1;
    for (int i = 0; i < lines.size() && sectionAt < 0; ++i)
        if (lines[i].isSection && sameName(lines[i].name, section))
            sectionAt = i;
    if (sectionAt < 0) {
        if (!lines.isEmpty() && !lines.back().text.trimmed().isEmpty())
            lines.push_back(Line{});
        lines.push_back(parseLine("[" + section + "]"));
        lines.push_back(parseLine(keyLine));
    } else {
        int end = sectionAt + 1;
        while (end < lines.size() && !lines[end].isSection)
            ++end;
        int keyAt = -1;
        for (int i = sectionAt + 1; i < end && keyAt < 0; ++i)
            if (lines[i].isKey && sameName(lines[i].name, key))
                keyAt = i;
        if (keyAt >= 0) {
            lines[keyAt] = parseLine(keyLine);
        } else {
            // Steps back over blank lines so that the new key joins its section: with the section
            // at 0, a key at 1, a blank at 2 and the next section at 3, it goes in at 2.
            int insertAt = end;
            while (insertAt > sectionAt + 1 && lines[insertAt - 1].text.trimmed().isEmpty())
                --insertAt;
            lines.insert(insertAt, parseLine(keyLine));
        }
    }

    QByteArray out;
    for (const Line& line : lines)
        out += line.text + eol;

    // QSaveFile does not create folders; if the folder cannot be made, the open below fails.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(out) != out.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
