/*
 * Collects what the update threads report and shows it as redrawn or plain progress on standard
 * error, as JSON lines or result lines on standard output, and as entries in a log. Each device
 * has a row, found by the job number addDevice() returned, which takes it through detaching,
 * downloading and installing to finished(). The public methods lock m_mutex; writeOut(), event(),
 * line(), redraw() and progressText() take no lock and rely on the caller holding it. The free
 * functions turn results into JSON, table text and an exit status.
 */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>

#include "console.h"
#include "exit_status.h"

namespace {

// Limits unforced redraws to about ten a second, however often the jobs report progress.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The serial number comes from the device, so it is escaped before it can reach a terminal.
std::string label(const std::string& place, const std::string& serial)
{
    return place + (serial.empty() ? "" : " " + terminalSafe(serial));
}

// Marks an absent value as null. Fields that go through jsonString() directly, such as serial and
// message, give "" instead.
std::string jsonOrNull(const std::string& text)
{
    return text.empty() ? std::string("null") : jsonString(text);
}

// UTC to the second. The conversions used here fill a caller's own struct, because plain gmtime()
// shares one between threads. Note that the two take their arguments in opposite order.
std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The fields a result and a log line share, without the braces.
std::string resultFields(const DeviceResult& r)
{
    // "ok" follows exitStatus, not code. "verified" has three values: null when r.verified is
    // empty, true for "yes" and false for anything else.
    return "\"path\":" + jsonString(r.place) + ",\"serial\":" + jsonString(r.serial) +
           ",\"result\":" + std::to_string(r.code) + ",\"result_name\":" + jsonString(r.codeName) +
           ",\"ok\":" + (r.exitStatus == 0 ? "true" : "false") + ",\"message\":" + jsonString(r.words) +
           ",\"installed\":" + jsonOrNull(r.installed) + ",\"dfu_state\":" + jsonOrNull(r.state) +
           ",\"dfu_status\":" + jsonOrNull(r.status) + ",\"bytes_written\":" + std::to_string(r.bytes) +
           ",\"seconds\":" + seconds(r.seconds) + ",\"id\":" + jsonOrNull(r.id) + ",\"dfu_id\":" + jsonOrNull(r.dfuId) +
           ",\"image_bytes\":" + std::to_string(r.imageSize) + ",\"image_sha256\":" + jsonOrNull(r.imageSha256) +
           ",\"verified\":" +
           (r.verified.empty()    ? std::string("null")
            : r.verified == "yes" ? "true"
                                  : "false") +
           ",\"verify_message\":" + jsonOrNull(r.verifyWords);
}

// The line cut to fit the terminal's width, one character per code point, with the last column
// left free: a line that wrapped would take two rows, and the cursor, which goes back up by
// lines, would leave broken rows behind.
std::string fitted(const std::string& line, int columns)
{
    // A width below 2 leaves no room for text beside the free column, so the line is returned
    // whole.
    if (columns < 2)
        return line;
    int shown = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80)
            continue; // the rest of a code point
        // With 5 columns, "abcdef" reaches the count at 'e' and is cut to "abcd". The cut falls on
        // the first byte of a code point, so no sequence is split.
        if (++shown == columns)
            return line.substr(0, i);
    }
    return line;
}

} // namespace

namespace {

// The length of the well-formed UTF-8 sequence at `at` (shortest form, no surrogate), or 0.
std::size_t utf8Length(const std::string& text, std::size_t at)
{
    // Reads without a bounds check: `at` must lie inside the text, and the later bytes are read
    // only after the length has been compared with what is left.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards would pass U+10FFFF, so they
    // count as no lead byte. ASCII gives 0 too, which is why the callers ask only for bytes from
    // 0x80.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    // The lead byte alone cannot rule out everything: after 0xE0 or 0xF0 a low second byte is an
    // overlong form, after 0xED a high one is a surrogate, and after 0xF4 a high one passes
    // U+10FFFF.
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

} // namespace

// Returns the text as a JSON string with its quotes, so callers must not add their own. The result
// is valid UTF-8 whatever bytes come in.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        // UTF-8 text goes as it is; a byte that starts no sequence is escaped as Latin-1.
        if (const std::size_t length = c >= 0x80 ? utf8Length(text, at) : 0; length > 0) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out + "\"";
}

// Printable UTF-8 goes through; C0 controls, DEL, the C1 controls (which a terminal may obey
// in UTF-8 as well) and bytes that are no UTF-8 are shown as escapes.
std::string terminalSafe(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        char escape[12];
        const std::size_t length = c >= 0x80 ? utf8Length(text, at) : 0;
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[at + 1]));
            out += escape;
            at += 2;
            continue;
        }
        if (length > 0) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        if (c < 0x20 || c >= 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out;
}

std::string resultJson(const DeviceResult& r)
{
    return "{" + resultFields(r) + "}";
}

// One log entry without its line end, which the caller adds. The time is when the entry is made,
// not when the update started.
std::string logJson(const DeviceResult& r, const LogFacts& facts)
{
    return "{\"log_version\":1,\"time\":" + jsonString(utcNow()) +
           ",\"tool\":\"vandrel-cli\",\"tool_version\":" + jsonString(facts.version) +
           ",\"host\":" + jsonString(facts.host) + ",\"image\":" + jsonString(facts.image) + "," + resultFields(r) +
           "}";
}

std::string resultTable(const std::vector<DeviceResult>& results)
{
    // Starts at 6, the length of both "DEVICE" and "SERIAL". The widths are the largest byte
    // counts of what is printed, so the subtractions in row never go below zero: "1-3" in a column
    // of 6 is followed by 5 spaces.
    std::size_t placeWidth = 6, serialWidth = 6;
    for (const auto& r : results) {
        placeWidth = std::max(placeWidth, r.place.size());
        serialWidth = std::max(serialWidth, terminalSafe(r.serial).size());
    }
    auto row = [&](const std::string& place, const std::string& serial, const std::string& words) {
        std::string text = place + std::string(placeWidth - place.size() + 2, ' ') + serial +
                           std::string(serialWidth - serial.size() + 2, ' ') + words;
        return text + "\n";
    };
    std::string table = row("DEVICE", "SERIAL", "RESULT");
    // The outcome of a check is added only when it has words and is not "no". An empty r.verified
    // with words therefore reads "not verified".
    for (const auto& r : results)
        table += row(r.place, terminalSafe(r.serial),
                     terminalSafe(r.words) + (r.verifyWords.empty() || r.verified == "no"
                                                  ? ""
                                                  : (r.verified == "yes" ? "; verified: " : "; not verified: ") +
                                                        terminalSafe(r.verifyWords)));
    return table;
}

// An interruption wins wherever it stands in the list; otherwise the first device to fail decides.
// Finishing with 0, 65 and 66 gives 65, and an empty list gives 0.
int exitStatusOf(const std::vector<DeviceResult>& inFinishOrder)
{
    for (const auto& r : inFinishOrder)
        if (r.exitStatus == kExitInterrupted)
            return kExitInterrupted;
    for (const auto& r : inFinishOrder)
        if (r.exitStatus != 0)
            return r.exitStatus;
    return 0;
}

Report::Report(Progress progress, bool json, bool resultsAsLines, bool events)
    : m_progress(progress), m_json(json), m_resultsAsLines(resultsAsLines), m_events(events)
{
}

// Borrows the file: the caller closes it, and only after the last finished().
void Report::logTo(std::FILE* log, LogFacts facts)
{
    const std::lock_guard lock(m_mutex);
    m_log = log;
    m_logFacts = std::move(facts);
}

// The returned job number is the row's index, and stays valid because rows are only ever appended.
// References to rows do not: another push_back can move them, so the methods below take one only
// under the lock.
int Report::addDevice(const std::string& place, const std::string& serial)
{
    const std::lock_guard lock(m_mutex);
    Row row;
    row.place = place;
    row.serial = serial;
    m_rows.push_back(row);
    return static_cast<int>(m_rows.size()) - 1;
}

void Report::described(int job, const std::string& serial)
{
    const std::lock_guard lock(m_mutex);
    m_rows[static_cast<std::size_t>(job)].serial = serial;
    redraw(false);
}

void Report::detaching(int job)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.state = "detached, waiting for it in DFU mode";
    line(row, row.state);
    event(row, "detached");
    redraw(true);
}

// A changed serial number is announced before the row takes it, so that the line still carries the
// label the user knows. The event that follows already has the new one.
void Report::returned(int job, const std::string& serial)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    if (serial != row.serial)
        line(row, "came back with the serial number " + terminalSafe(serial));
    row.serial = serial;
    row.state = "back in DFU mode";
    event(row, "returned");
    redraw(true);
}

void Report::manifesting(int job)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.state = "installing";
    event(row, "manifesting");
    redraw(true);
}

void Report::downloadStarted(int job, long long imageSize)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    // progressText() compares the state with this exact text to decide whether to draw the bar, so
    // the two must change together.
    row.state = "downloading";
    row.size = imageSize;
    row.downloadStart = std::chrono::steady_clock::now();
    line(row, "downloading " + std::to_string(imageSize) + " bytes");
    event(row, "downloading", ",\"percent\":0");
    redraw(true);
}

// bytes is the total so far, not the size of the last block. Each milestone is reported once, and
// one jump can skip several: going from 5% to 60% prints only "50%" and sends only the event for
// 60.
void Report::progress(int job, long long bytes)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.bytes = bytes;
    // For 260 of 1000 bytes this is 1, shown as 25%. An unknown size counts as 0, so there is no
    // milestone and no division by zero. The fourth quarter is left to finished(), which prints
    // the outcome.
    const int quarter = row.size > 0 ? static_cast<int>(bytes * 4 / row.size) : 0;
    if (quarter > row.lastQuarter && quarter < 4) {
        row.lastQuarter = quarter;
        line(row, std::to_string(quarter * 25) + "%");
    }
    const int tenth = row.size > 0 ? static_cast<int>(bytes * 10 / row.size) : 0;
    if (tenth > row.lastTenth) {
        row.lastTenth = tenth;
        event(row, "downloading", ",\"percent\":" + std::to_string(tenth * 10));
    }
    redraw(false);
}

// The result is stored before anything is drawn or written, because redraw() reads it from the
// row.
void Report::finished(int job, const DeviceResult& result)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.done = true;
    row.result = result;
    m_finishOrder.push_back(job);
    const std::string text = result.exitStatus == 0
                                 ? "OK, " + std::to_string(result.bytes) + " bytes in " + seconds(result.seconds) + " s"
                                 : terminalSafe(result.words);
    line(row, text);
    redraw(true);
    // A success can send two events, "installed" and then the outcome of the verification if there
    // was one. A failure sends only "failed".
    if (result.exitStatus == 0) {
        event(row, "installed", ",\"installed\":" + jsonOrNull(result.installed));
        if (!result.verified.empty())
            event(row, result.verified == "yes" ? "verified" : "not_verified",
                  ",\"message\":" + jsonString(result.verifyWords));
    } else {
        event(row, "failed",
              ",\"result_name\":" + jsonString(result.codeName) + ",\"message\":" + jsonString(result.words));
    }
    // At most one of the two forms goes out: --json wins over plain lines, and a run without
    // either leaves the results to writeTable().
    if (m_json)
        writeOut(resultJson(result) + "\n");
    else if (m_resultsAsLines && !m_events) // the events stream stays JSON lines
        writeOut(label(row.place, result.serial) + ": " + text + "\n");
    // Flushed after each entry, so earlier results are already handed to the system if the run
    // dies. The first failure ends the logging, so the warning appears once, and run() turns it
    // into an exit status.
    if (m_log && !m_logFailed) {
        const std::string entry = logJson(result, m_logFacts) + "\n";
        if (std::fputs(entry.c_str(), m_log) < 0 || std::fflush(m_log) != 0) {
            m_logFailed = true;
            std::fprintf(stderr, "vandrel-cli: the log cannot be written (%s): no more lines go to it\n",
                         std::strerror(errno));
        }
    }
}

bool Report::outputFailed() const
{
    const std::lock_guard lock(m_mutex);
    return m_outputGone;
}

bool Report::logFailed() const
{
    const std::lock_guard lock(m_mutex);
    return m_logFailed;
}

// A reader that closed standard output, or a full disk, stops that stream only: the devices
// are all finished, and the results stay in the table on standard error.
void Report::writeOut(const std::string& text)
{
    if (m_outputGone)
        return;
    // Cleared so that the message cannot show a leftover error. ferror() may report an older
    // failure that sets no errno now, hence the fallback to EIO.
    errno = 0;
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        m_outputGone = true;
        std::fprintf(stderr,
                     "vandrel-cli: standard output cannot be written (%s): nothing more goes to it; every device "
                     "is still finished, and the table goes to standard error\n",
                     std::strerror(errno != 0 ? errno : EIO));
    }
}

// `more` is appended as it is: it must be empty or begin with a comma, and its values must already
// be encoded as JSON.
void Report::event(const Row& row, const std::string& name, const std::string& more)
{
    if (!m_events)
        return;
    writeOut("{\"event\":" + jsonString(name) + ",\"time\":" + jsonString(utcNow()) +
             ",\"path\":" + jsonString(row.place) + ",\"serial\":" + jsonString(row.serial) + more + "}\n");
}

// In the order the devices were added. A device that has not finished yet is included with a
// default result, whereas resultsInFinishOrder() leaves it out.
std::vector<DeviceResult> Report::results() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<DeviceResult> out;
    for (const auto& row : m_rows)
        out.push_back(row.result);
    return out;
}

std::vector<DeviceResult> Report::resultsInFinishOrder() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<DeviceResult> out;
    for (const int job : m_finishOrder)
        out.push_back(m_rows[static_cast<std::size_t>(job)].result);
    return out;
}

int Report::okCount() const
{
    const std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_rows.begin(), m_rows.end(),
                                          [](const Row& row) { return row.done && row.result.exitStatus == 0; }));
}

void Report::writeTable()
{
    // results() locks m_mutex itself, so it has to be called before the lock is taken here.
    const std::string table = resultTable(results());
    const std::lock_guard lock(m_mutex);
    // With JSON or events, standard output carries JSON lines only, and the table must not mix
    // with them.
    if (m_json || m_events || m_outputGone) {
        std::fputs(table.c_str(), stderr);
        std::fflush(stderr);
    } else {
        writeOut(table);
        // Also true when the write just above failed, so the table still reaches the user.
        if (m_outputGone)
            std::fputs(table.c_str(), stderr);
    }
}

// "1-3 00A1  [#####     ]  52%  97.3 KiB/s  0:04 left"
std::string Report::progressText(const Row& row) const
{
    std::string text = label(row.place, row.serial) + "  ";
    if (row.done)
        return text + (row.result.exitStatus == 0 ? "OK, " + std::to_string(row.result.bytes) + " bytes in " +
                                                        seconds(row.result.seconds) + " s"
                                                  : terminalSafe(row.result.words));
    // A size of 0 or less would divide by zero below, so the state is shown without a bar.
    if (row.state != "downloading" || row.size <= 0)
        return text + row.state;
    constexpr int kBar = 20;
    // 5200 of 10000 bytes fill 10 of the 20 places, since the division rounds down. row.bytes must
    // not exceed row.size, or the count of blanks further down would turn negative.
    const int filled = static_cast<int>(row.bytes * kBar / row.size);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - row.downloadStart).count();
    const double rate = elapsed > 0 ? static_cast<double>(row.bytes) / elapsed : 0; // bytes per second
    char numbers[96];
    if (rate > 0) {
        // The rate is the average since the download started, not the current speed. 125 seconds
        // left are shown as 2:05; with no bytes yet there is no rate, and only the percentage
        // appears.
        const auto left = static_cast<long long>(std::llround(static_cast<double>(row.size - row.bytes) / rate));
        std::snprintf(numbers, sizeof numbers, "%3lld%%  %.1f KiB/s  %lld:%02lld left", row.bytes * 100 / row.size,
                      rate / 1024, left / 60, left % 60);
    } else {
        std::snprintf(numbers, sizeof numbers, "%3lld%%", row.bytes * 100 / row.size);
    }
    return text + "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBar - filled), ' ') + "]  " + numbers;
}

// The lines are drawn anew from the first one: the cursor goes back up over those drawn
// before, and each line is cleared to its end.
void Report::redraw(bool force)
{
    if (m_progress != Progress::Redraw)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Changes of state pass force and are drawn at once. A skipped progress update loses nothing,
    // because the next draw reads the rows afresh.
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    std::string text;
    // Skipped on the first draw, since terminals take a count of 0 as 1 and would move up over a
    // line that is not ours.
    if (m_linesDrawn > 0)
        text += "\x1b[" + std::to_string(m_linesDrawn) + "A";
    // More devices than the terminal has rows: a summary, then the devices under way and those
    // that failed, as many as fit, in a block of fixed height (the rest blank), since the
    // cursor cannot go back up over lines that scrolled away.
    const TerminalSize terminal = terminalSize();
    // One row stays free because the last newline puts the cursor below the block. A terminal of
    // 24 rows has room for 23 lines: with 30 devices, the summary and up to 22 of them.
    const int room = terminal.rows - 1;
    const int columns = terminal.columns;
    if (room < 2 || static_cast<int>(m_rows.size()) <= room) {
        for (const auto& row : m_rows)
            text += "\r\x1b[K" + fitted(progressText(row), columns) + "\n";
        m_linesDrawn = static_cast<int>(m_rows.size());
    } else {
        int ok = 0, failed = 0;
        for (const auto& row : m_rows) {
            ok += row.done && row.result.exitStatus == 0 ? 1 : 0;
            failed += row.done && row.result.exitStatus != 0 ? 1 : 0;
        }
        const int running = static_cast<int>(m_rows.size()) - ok - failed;
        text += "\r\x1b[K" +
                fitted(std::to_string(m_rows.size()) + " devices: " + std::to_string(ok) + " OK, " +
                           std::to_string(failed) + " failed, " + std::to_string(running) + " under way",
                       columns) +
                "\n";
        int lines = 1;
        // Two passes over the rows: devices under way come first, and failed ones take what room
        // is left. Successful ones appear only in the summary's count.
        for (const bool underWay : {true, false})
            for (const auto& row : m_rows)
                if (lines < room && (underWay ? !row.done : row.done && row.result.exitStatus != 0)) {
                    text += "\r\x1b[K" + fitted(progressText(row), columns) + "\n";
                    ++lines;
                }
        // Blank lines wipe what an earlier, fuller draw left there and keep the height equal to
        // the m_linesDrawn set next.
        for (; lines < room; ++lines)
            text += "\r\x1b[K\n";
        m_linesDrawn = room;
    }
    // Written in one call, so that the cursor movement and all the lines go out together.
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Does nothing in Redraw mode, where an extra line would upset the count the cursor goes back by.
// The text is printed as given, so callers escape what comes from a device.
void Report::line(const Row& row, const std::string& text)
{
    if (m_progress == Progress::Lines)
        std::fputs((label(row.place, row.serial) + ": " + text + "\n").c_str(), stderr);
}
