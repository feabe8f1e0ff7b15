#include "qt/qt_private_profile.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include "usb/file_descriptor.h"

namespace {

// Far above any real settings file, and small enough to read at once.
constexpr qint64 kSizeLimit = 1 << 20;

struct Line {
    QByteArray text; // without its line end
    QByteArray end;  // "\r\n", "\n", or empty for a last line without one
    bool isSection = false;
    QByteArray name;  // section name, or key name of a key line
    QByteArray value; // key lines: the raw text after '='
    bool isKey = false;
};

Line parseLine(const QByteArray& text, const QByteArray& end = {})
{
    Line line;
    line.text = text;
    line.end = end;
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
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype lf = bytes.indexOf('\n', at);
        QByteArray text = bytes.mid(at, lf < 0 ? -1 : lf - at);
        QByteArray end;
        if (lf >= 0) {
            end = "\n";
            if (text.endsWith('\r')) {
                text.chop(1);
                end = "\r\n";
            }
        }
        lines.push_back(parseLine(text, end));
        at = lf < 0 ? bytes.size() : lf + 1;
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
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value;
}

enum class Load { Read, Missing, Refused };

// Reads the settings file when it is a regular file within the size bound. It never
// blocks: a FIFO or a device is opened without waiting, seen for what it is and refused,
// as is anything larger than the bound (also one that grows while it is read).
Load loadFile(const QByteArray& path, QByteArray& bytes, struct stat* status = nullptr)
{
    bytes.clear();
    usb::FileDescriptor fd{::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (fd.get() < 0)
        return errno == ENOENT ? Load::Missing : Load::Refused;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSizeLimit)
        return Load::Refused;
    if (status)
        *status = st;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || bytes.size() + n > kSizeLimit)
            return Load::Refused;
        if (n == 0)
            return Load::Read;
        bytes.append(buffer, n);
    }
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The folder, open and locked against another Vandrel writing there at the same moment, until
// the descriptor closes; -1 when it cannot be opened. A file system without locks still gets
// the write, unlocked.
usb::FileDescriptor lockedFolder(const QString& folderPath)
{
    usb::FileDescriptor folder{::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.get() >= 0)
        while (::flock(folder.get(), LOCK_EX) != 0 && errno == EINTR)
            continue;
    return folder;
}

// Removes the temporary file of `name` that a killed write left, when there is nothing else
// to write: under the folder's lock, so a write in progress ends first. Only a regular file
// is ours to remove.
void removeLeftTemporary(const QString& folderPath, const QString& name)
{
    const usb::FileDescriptor folder = lockedFolder(folderPath);
    if (folder.get() < 0)
        return;
    const QByteArray temp = QFile::encodeName(name) + ".tmp";
    struct stat st {};
    if (::fstatat(folder.get(), temp.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        (void)::unlinkat(folder.get(), temp.constData(), 0);
}

// Replaces `name` in the folder with `bytes` through a temporary file of a fixed name
// beside it, which is written, flushed to the disk and closed (any of these failing, on a
// full disk for instance, ends the write and removes it) before it is renamed over the
// file. A write that is killed can only leave that temporary file, which the next write
// reuses. The folder is locked meanwhile, against another Vandrel closing at that moment.
// `old` is the file that is replaced, whose mode and owner the new one keeps; null for none.
bool replaceFile(const QString& folderPath, const QString& name, const QByteArray& bytes, const struct stat* old)
{
    const usb::FileDescriptor folder = lockedFolder(folderPath);
    if (folder.get() < 0)
        return false;
    const QByteArray target = QFile::encodeName(name);
    const QByteArray temp = target + ".tmp";
    usb::FileDescriptor file{::openat(folder.get(), temp.constData(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                      0666)};
    if (file.get() < 0)
        return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false; // not a file of ours: leave it
    if (old) {
        // Only root can give the file back to its owner, as when it runs a program of the
        // build tree; anyone else owns what they write.
        if (::geteuid() == 0 && ::fchown(file.get(), old->st_uid, old->st_gid) != 0) {
            // the file stays root's, readable as before
        }
        if (::fchmod(file.get(), old->st_mode & 07777) != 0) {
            (void)::unlinkat(folder.get(), temp.constData(), 0);
            return false;
        }
    }
    bool written = writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    written = ::close(file.release()) == 0 && written;
    written = written && ::renameat(folder.get(), temp.constData(), folder.get(), target.constData()) == 0;
    if (!written) {
        (void)::unlinkat(folder.get(), temp.constData(), 0);
        return false;
    }
    (void)::fsync(folder.get()); // the rename itself on the disk; the file is in place either way
    return true;
}

} // namespace

QByteArray readProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& fallback,
                             const QString& path, int bufferSize)
{
    QByteArray result = fallback;
    QByteArray bytes;
    if (loadFile(QFile::encodeName(path), bytes) == Load::Read) {
        bool inSection = false;
        for (const Line& line : readLines(bytes)) {
            if (line.isSection)
                inSection = sameName(line.name, section);
            else if (inSection && line.isKey && sameName(line.name, key)) {
                result = unquoted(line.value);
                break;
            }
        }
    }
    return result.left(qMax(0, bufferSize - 1));
}

bool writeProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& value, const QString& path)
{
    if (value.contains('\n') || value.contains('\r'))
        return false;

    // A link to a settings file is followed, so that the file is written and the link stays.
    QString file = path;
    if (const QFileInfo info(path); info.isSymLink()) {
        file = info.canonicalFilePath();
        if (file.isEmpty())
            return false; // a link to nothing: there is no file to write
    }
    QByteArray bytes;
    struct stat old {};
    const Load load = loadFile(QFile::encodeName(file), bytes, &old);
    if (load == Load::Refused)
        return false; // never replace what could not be read: its other keys would be lost

    QList<Line> lines = readLines(bytes);
    // New lines take the line end most lines of the file have; a new file gets CRLF, as
    // Windows writes it.
    qsizetype crlf = 0, lf = 0;
    for (const Line& line : lines) {
        if (line.end == "\r\n")
            ++crlf;
        else if (line.end == "\n")
            ++lf;
    }
    const QByteArray eol = lf > crlf ? "\n" : "\r\n";
    const QByteArray keyLine = key + "=" + value;

    int sectionAt = -1;
    for (int i = 0; i < lines.size() && sectionAt < 0; ++i)
        if (lines[i].isSection && sameName(lines[i].name, section))
            sectionAt = i;
    if (sectionAt < 0) {
        if (!lines.isEmpty() && !lines.back().text.trimmed().isEmpty())
            lines.push_back(parseLine({}, eol));
        lines.push_back(parseLine("[" + section + "]", eol));
        lines.push_back(parseLine(keyLine, eol));
    } else {
        int end = sectionAt + 1;
        while (end < lines.size() && !lines[end].isSection)
            ++end;
        int keyAt = -1;
        for (int i = sectionAt + 1; i < end && keyAt < 0; ++i)
            if (lines[i].isKey && sameName(lines[i].name, key))
                keyAt = i;
        if (keyAt >= 0) {
            lines[keyAt] = parseLine(keyLine, lines[keyAt].end);
        } else {
            int insertAt = end;
            while (insertAt > sectionAt + 1 && lines[insertAt - 1].text.trimmed().isEmpty())
                --insertAt;
            lines.insert(insertAt, parseLine(keyLine, eol));
        }
    }

    QByteArray out;
    for (int i = 0; i < lines.size(); ++i) {
        // A last line without a line end gets one when lines come after it.
        const QByteArray& end = lines[i].end.isEmpty() && i + 1 < lines.size() ? eol : lines[i].end;
        out += lines[i].text + end;
    }
    const QFileInfo target(file);
    if (load == Load::Read && out == bytes) {
        removeLeftTemporary(target.absolutePath(), target.fileName());
        return true; // nothing to change: the file is left as it is
    }
    if (load == Load::Read && ::access(QFile::encodeName(file).constData(), W_OK) != 0)
        return false; // a file made read-only is not replaced, though its folder could be written

    if (!QDir().mkpath(target.absolutePath()))
        return false;
    return replaceFile(target.absolutePath(), target.fileName(), out, load == Load::Read ? &old : nullptr);
}
