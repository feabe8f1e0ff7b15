#pragma once
// What vandrel-cli shows of an update run: a progress line per device on standard error
// (redrawn in place on a terminal, plain lines otherwise), one JSON object per device result
// with --json, the closing table, and the exit status the results come to.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "device_result.h"
#include "update_job.h"

// JSON text of a string, quotes included; bytes outside printable ASCII are escaped.
std::string jsonString(const std::string& text);

// A device's string for a terminal: control characters (ESC, CR, ...) shown as \xHH, so that
// no device can move the cursor, erase a line or set the window title.
std::string terminalSafe(const std::string& text);

// One JSON object (one line) for a device's result.
std::string resultJson(const DeviceResult& result);

// What a log line tells beside the result: the run's facts.
struct LogFacts {
    std::string version, host, image;
};
// One line of --log: the result with the time, the tool's version, the host and the image.
std::string logJson(const DeviceResult& result, const LogFacts& facts);

// The closing table: each device, OK or the failure in words.
std::string resultTable(const std::vector<DeviceResult>& results);

// 0 when every result is OK; 130 when any was interrupted; otherwise the status class of the
// failure that happened first. `inFinishOrder`: the results in the order they ended.
int exitStatusOf(const std::vector<DeviceResult>& inFinishOrder);

class Report : public JobListener {
public:
    enum class Progress { Redraw, Lines, None };
    // `resultsAsLines`: also write each result as a line as it ends (the bench mode).
    Report(Progress progress, bool json, bool resultsAsLines, bool events = false);
    // Appends a line per result to `log` (--log), which stays open for the run.
    void logTo(std::FILE* log, LogFacts facts);

    // A device the run updates; its number is the job number.
    int addDevice(const std::string& place, const std::string& serial);

    void described(int job, const std::string& serial) override;
    void detaching(int job) override;
    void returned(int job, const std::string& serial) override;
    void manifesting(int job) override;
    void downloadStarted(int job, long long imageSize) override;
    void progress(int job, long long bytes) override;
    void finished(int job, const DeviceResult& result) override;

    // Every result, in the order of the devices, and in the order they ended.
    std::vector<DeviceResult> results() const;
    std::vector<DeviceResult> resultsInFinishOrder() const;
    int okCount() const;
    // Writes the table: on standard output, or on standard error when it carries JSON.
    void writeTable();
    // Standard output could not be written (a reader closed it, a full disk), or the log.
    bool outputFailed() const;
    bool logFailed() const;

private:
    struct Row {
        std::string place, serial;
        std::string state = "waiting";
        long long size = 0, bytes = 0;
        std::chrono::steady_clock::time_point downloadStart{};
        int lastQuarter = 0;
        int lastTenth = 0;
        bool done = false;
        DeviceResult result;
    };
    std::string progressText(const Row& row) const;
    void redraw(bool force);
    void line(const Row& row, const std::string& text);
    void event(const Row& row, const std::string& name, const std::string& more = "");
    void writeOut(const std::string& text);

    Progress m_progress;
    bool m_json;
    bool m_resultsAsLines;
    bool m_events;
    bool m_outputGone = false;
    std::FILE* m_log = nullptr;
    LogFacts m_logFacts;
    bool m_logFailed = false;
    mutable std::mutex m_mutex;
    std::vector<Row> m_rows;
    std::vector<int> m_finishOrder;
    int m_linesDrawn = 0;
    std::chrono::steady_clock::time_point m_lastDraw{};
};
