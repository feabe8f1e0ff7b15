// Fuzzes the settings file's reader and writer: a file of any bytes, then a write of one
// key and a read of it.
//
// Input: section NUL key NUL value NUL buffer-size byte, then the file's bytes.
//
// What must hold:
// - the read gives at most bufferSize - 1 bytes, whatever the file;
// - a write of a value with a line break fails and leaves the file as it was;
// - any other write succeeds, and the value reads back as the format gives it: trimmed, one
//   pair of enclosing quotes gone, at most 255 bytes;
// - every other line of the file keeps its bytes, its line end included (a last line
//   without one may gain one), and in its order; the write adds at most the key line, a
//   section line and an empty line before that section;
// - writing the same value again changes nothing.
// Section and key are kept to names the format can carry: no line break, no surrounding
// white space, no ']' in a section, no '=' in a key and no '[' at its start.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "qt/qt_private_profile.h"

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& detail = {})
{
    std::fprintf(stderr, "private_profile oracle: %s %s\n", what, detail.toHex(' ').constData());
    std::abort();
}

QByteArray slurp(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("cannot read back the file");
    return file.readAll();
}

void spill(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool carriableName(const QByteArray& name)
{
    if (name.contains('\n') || name.contains('\r'))
        return false;
    return name.isEmpty() || (!isSpace(name.front()) && !isSpace(name.back()));
}

// The value as a reader of the format gives it back.
QByteArray asRead(QByteArray value)
{
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value.left(255);
}

// The file's lines, each with its own line end ("\n", "\r\n", or nothing for a last line
// without one).
std::vector<QByteArray> linesOf(const QByteArray& bytes)
{
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) {
            lines.push_back(bytes.mid(start));
            break;
        }
        lines.push_back(bytes.mid(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

// The old line as it may stand in the new file: the same bytes, or, for a last line without
// a line end, the same bytes and a line end.
bool sameLine(const QByteArray& oldLine, const QByteArray& newLine, bool last)
{
    if (oldLine == newLine)
        return true;
    if (!last || oldLine.endsWith('\n') || !newLine.startsWith(oldLine))
        return false;
    const QByteArray added = newLine.mid(oldLine.size());
    return added == "\n" || added == "\r\n";
}

// A line that names the key: "name=value", the name trimmed and matched without case.
bool isKeyLine(QByteArray line, const QByteArray& key)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    line = line.trimmed();
    const qsizetype equals = line.indexOf('=');
    return equals >= 0 && !line.startsWith('[') && line.left(equals).trimmed().compare(key, Qt::CaseInsensitive) == 0;
}

// Every old line but at most one line of the key (the one replaced) appears in the new file,
// in order, and at most three lines were added.
void checkOtherLinesKept(const QByteArray& before, const QByteArray& after, const QByteArray& key)
{
    const auto oldLines = linesOf(before);
    const auto newLines = linesOf(after);
    const std::size_t n = oldLines.size();
    const std::size_t m = newLines.size();
    // prefix[i]: where in the new lines the first i old lines end, matched greedily from the
    // front; suffix[i]: where the old lines from i on begin, matched from the back.
    std::vector<std::size_t> prefix(n + 1, m + 1), suffix(n + 1, 0);
    prefix[0] = 0;
    for (std::size_t i = 0, j = 0; i < n; ++i) {
        while (j < m && !sameLine(oldLines[i], newLines[j], i + 1 == n))
            ++j;
        if (j == m)
            break;
        prefix[i + 1] = ++j;
    }
    suffix[n] = m;
    std::vector<bool> suffixOk(n + 1, false);
    suffixOk[n] = true;
    for (std::size_t i = n, j = m; i > 0; --i) {
        while (j > 0 && !sameLine(oldLines[i - 1], newLines[j - 1], i == n))
            --j;
        if (j == 0)
            break;
        suffix[i - 1] = --j;
        suffixOk[i - 1] = true;
    }
    bool kept = prefix[n] <= m;
    for (std::size_t skip = 0; !kept && skip < n; ++skip)
        kept = isKeyLine(oldLines[skip], key) && prefix[skip] <= m && suffixOk[skip + 1] &&
               prefix[skip] <= suffix[skip + 1];
    if (!kept)
        fail("a line other than the key's was changed, dropped or moved; file before:", before);
    if (m > n + 3)
        fail("the write added more than the key, its section and a blank line; file before:", before);
}

QString scratchPath()
{
    static const QString path = [] {
        char folder[] = "/tmp/fuzz-private-profile-XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        return QString::fromLocal8Bit(folder) + QStringLiteral("/settings.ini");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QList<QByteArray> fields;
    qsizetype at = 0;
    for (int i = 0; i < 3; ++i) {
        const qsizetype nul = input.indexOf('\0', at);
        if (nul < 0)
            return -1;
        fields.push_back(input.mid(at, nul - at));
        at = nul + 1;
    }
    if (at >= input.size())
        return -1;
    // -128 to 127, and the default 256 for 0xFF.
    const int bufferSize = static_cast<std::uint8_t>(input[at]) == 0xFF ? 256 : static_cast<std::int8_t>(input[at]);
    const QByteArray file = input.mid(at + 1);
    const QByteArray& section = fields[0];
    const QByteArray& key = fields[1];
    const QByteArray& value = fields[2];

    const QString path = scratchPath();
    spill(path, file);

    // The read bound holds for any file and any key.
    const QByteArray read = readProfileString(section, key, "fallback", path, bufferSize);
    if (read.size() > qMax(0, bufferSize - 1))
        fail("the read gave more than bufferSize - 1 bytes:", read);

    if (!carriableName(section) || section.contains(']') || !carriableName(key) || key.contains('=') ||
        key.startsWith('['))
        return 0;

    const bool lineBreak = value.contains('\n') || value.contains('\r');
    const bool written = writeProfileString(section, key, value, path);
    const QByteArray after = slurp(path);
    if (lineBreak) {
        if (written || after != file)
            fail("a value with a line break was written or changed the file:", value);
        return 0;
    }
    if (!written)
        fail("a value the format carries was not written:", value);
    if (const QByteArray back = readProfileString(section, key, "fallback", path); back != asRead(value))
        fail("the value does not read back as written:", back);
    checkOtherLinesKept(file, after, key);

    if (!writeProfileString(section, key, value, path) || slurp(path) != after)
        fail("writing the same value again changed the file:", after);
    return 0;
}
