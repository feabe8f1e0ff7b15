#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "exit_status.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string label(const std::string& place, const std::string& serial)
{
    return place + (serial.empty() ? "" : " " + serial);
}

} // namespace

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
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
    }
    return out + "\"";
}

std::string resultJson(const DeviceResult& r)
{
    return "{\"path\":" + jsonString(r.place) + ",\"serial\":" + jsonString(r.serial) +
           ",\"result\":" + std::to_string(r.code) + ",\"result_name\":" + jsonString(r.codeName) +
           ",\"ok\":" + (r.exitStatus == 0 ? "true" : "false") + ",\"message\":" + jsonString(r.words) +
           ",\"installed\":" + (r.installed.empty() ? std::string("null") : jsonString(r.installed)) +
           ",\"dfu_state\":" + (r.state.empty() ? std::string("null") : jsonString(r.state)) +
           ",\"dfu_status\":" + (r.status.empty() ? std::string("null") : jsonString(r.status)) +
           ",\"bytes_written\":" + std::to_string(r.bytes) + ",\"seconds\":" + seconds(r.seconds) + "}";
}

std::string resultTable(const std::vector<DeviceResult>& results)
{
    std::size_t placeWidth = 6, serialWidth = 6;
    for (const auto& r : results) {
        placeWidth = std::max(placeWidth, r.place.size());
        serialWidth = std::max(serialWidth, r.serial.size());
    }
    auto row = [&](const std::string& place, const std::string& serial, const std::string& words) {
        std::string text = place + std::string(placeWidth - place.size() + 2, ' ') + serial +
                           std::string(serialWidth - serial.size() + 2, ' ') + words;
        return text + "\n";
    };
    std::string table = row("DEVICE", "SERIAL", "RESULT");
    for (const auto& r : results)
        table += row(r.place, r.serial, r.words);
    return table;
}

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

Report::Report(Progress progress, bool json, bool resultsAsLines)
    : m_progress(progress), m_json(json), m_resultsAsLines(resultsAsLines)
{
}

int Report::addDevice(const std::string& place, const std::string& serial)
{
    const std::lock_guard lock(m_mutex);
    Row row;
    row.place = place;
    row.serial = serial;
    m_rows.push_back(row);
    return static_cast<int>(m_rows.size()) - 1;
}

void Report::detaching(int job)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.state = "detached, waiting for it in DFU mode";
    line(row, row.state);
    redraw(true);
}

void Report::downloadStarted(int job, long long imageSize)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.state = "downloading";
    row.size = imageSize;
    row.downloadStart = std::chrono::steady_clock::now();
    line(row, "downloading " + std::to_string(imageSize) + " bytes");
    redraw(true);
}

void Report::progress(int job, long long bytes)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.bytes = bytes;
    const int quarter = row.size > 0 ? static_cast<int>(bytes * 4 / row.size) : 0;
    if (quarter > row.lastQuarter && quarter < 4) {
        row.lastQuarter = quarter;
        line(row, std::to_string(quarter * 25) + "%");
    }
    redraw(false);
}

void Report::finished(int job, const DeviceResult& result)
{
    const std::lock_guard lock(m_mutex);
    auto& row = m_rows[static_cast<std::size_t>(job)];
    row.done = true;
    row.result = result;
    m_finishOrder.push_back(job);
    const std::string text = result.exitStatus == 0
                                 ? "OK, " + std::to_string(result.bytes) + " bytes in " + seconds(result.seconds) + " s"
                                 : result.words;
    line(row, text);
    redraw(true);
    if (m_json) {
        std::fputs((resultJson(result) + "\n").c_str(), stdout);
        std::fflush(stdout);
    } else if (m_resultsAsLines) {
        std::fputs((label(row.place, row.serial) + ": " + text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
}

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

void Report::writeTable() const
{
    std::FILE* out = m_json ? stderr : stdout;
    std::fputs(("\n" + resultTable(results())).c_str(), out);
    std::fflush(out);
}

// "1-3 00A1  [#####     ]  52%  97.3 KiB/s  0:04 left"
std::string Report::progressText(const Row& row) const
{
    std::string text = label(row.place, row.serial) + "  ";
    if (row.done)
        return text + (row.result.exitStatus == 0 ? "OK, " + std::to_string(row.result.bytes) + " bytes in " +
                                                        seconds(row.result.seconds) + " s"
                                                  : row.result.words);
    if (row.state != "downloading" || row.size <= 0)
        return text + row.state;
    constexpr int kBar = 20;
    const int filled = static_cast<int>(row.bytes * kBar / row.size);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - row.downloadStart).count();
    const double rate = elapsed > 0 ? static_cast<double>(row.bytes) / elapsed : 0; // bytes per second
    char numbers[96];
    if (rate > 0) {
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
    if (!force && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    std::string text;
    if (m_linesDrawn > 0)
        text += "\x1b[" + std::to_string(m_linesDrawn) + "A";
    for (const auto& row : m_rows)
        text += "\r\x1b[K" + progressText(row) + "\n";
    m_linesDrawn = static_cast<int>(m_rows.size());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void Report::line(const Row& row, const std::string& text)
{
    if (m_progress == Progress::Lines)
        std::fputs((label(row.place, row.serial) + ": " + text + "\n").c_str(), stderr);
}
