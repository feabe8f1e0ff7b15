/*
 * Turns a JSON scenario file into a Scenario and puts its devices on a Bus. loadScenario parses
 * the file and hands the tree to readScenario, which reads the global settings and calls
 * readDevice for the entries of "devices"; that picks a reader by "kind", then applies the keys
 * common to the kinds. The small readers take a `where` path such as "devices[0].faults" and
 * report a bad value through fail(), whose FormatError loadScenario turns into a ScenarioError
 * with the file's name. Absent keys leave defaults in place, and unknown ones are refused.
 * plugScenario is a separate, later step that works on a Scenario already read.
 */
#include "usbsim/scenarios/scenario.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"
#include "usbsim/devices/tarnwell_device.h"
#include "usbsim/libusb/host.h"
#include "usbsim/scenarios/scenario_dfu_device.h"

namespace usbsim {

// Keeps the file and the reason apart as well as joined in what(), so a caller can show either
// alone. The base class is built from the parameters (with the underscore), because the members do
// not exist yet at that point.
ScenarioError::ScenarioError(const std::string& file_, const std::string& reason_)
    : std::runtime_error(file_ + ": " + reason_), file(file_), reason(reason_)
{
}

namespace {

using nlohmann::json;
using Keys = std::set<std::string>;

// A fault at a place in the file; loadScenario() adds the file's name.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Never returns, and says so to the compiler: functions such as readLibusbCode and readAnswer end
// in a call to it instead of a return statement.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw FormatError(where + ": " + what);
}

// The value as JSON text for a message, so a string keeps its quotes and "6" can be told from 6.
// Text over 40 characters is cut to 37 plus three dots, which makes 40 again.
std::string shown(const json& value)
{
    std::string text = value.dump();
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// Extends a place by one key: "devices[0]" and "faults" give "devices[0].faults". An empty place
// gives the key alone, without a leading dot.
std::string member(const std::string& where, const std::string& key)
{
    return where.empty() ? key : where + "." + key;
}

// Run this before reading an object's members. The readers take an absent key as "use the
// default", so a misspelled key would otherwise have no effect and no message. It also settles
// that the value is an object, which the later contains() and [] calls rely on.
void checkKeys(const json& object, const std::string& where, const Keys& known)
{
    if (!object.is_object())
        fail(where, "expected an object, got " + shown(object));
    for (const auto& item : object.items())
        if (!known.count(item.key()))
            fail(where, "unknown key \"" + item.key() + "\"");
}

// The union of two key lists. The left one is taken by value, so the caller's set stays as it was,
// and a key in both appears once.
Keys operator+(Keys a, const Keys& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// The whole text must be one number, or the result is empty. "-0x10" gives -16 and "010" gives 10,
// since a leading zero does not mean octal; "+5", " 5" and "5 " are refused. The sign is taken off
// first, because from_chars accepts no minus for an unsigned type.
std::optional<std::int64_t> parseNumber(const std::string& text)
{
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" stays decimal, where parsing
    // stops at the x and the text is refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t magnitude = 0;
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end position has to be compared too: "12ab" stops after "12". A number over 64 bits
    // comes back as an error.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    // The magnitude is at most the largest int64, so neither the cast nor the negation can
    // overflow. The price is that the smallest int64 itself cannot be written as a string.
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// An integer written as a JSON number or as a string, decimal or "0x" hexadecimal.
std::int64_t readInteger(const json& value, const std::string& where, std::int64_t min, std::int64_t max)
{
    // Stays empty for whatever is not a usable integer, so a wrong type, bad text and a value out
    // of range end in the same message. A number written as 3.0 is floating point to the JSON
    // library and is refused.
    std::optional<std::int64_t> number;
    // Has to be tested before is_number_integer(), which is true for unsigned numbers as well.
    // Values above the int64 maximum are left out here instead of wrapping to negative ones.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_string()) {
        number = parseNumber(value.get<std::string>());
    }
    if (!number || *number < min || *number > max)
        fail(where, "expected an integer from " + std::to_string(min) + " to " + std::to_string(max) + ", got " +
                        shown(value));
    return *number;
}

// Leaves target alone when the key is absent, so the default set by its owner stands. The default
// bounds are T's own limits, which keeps the cast from losing bits: 256 for a uint8_t is refused,
// not stored as 0. A 64-bit unsigned T needs an explicit max, since its own limit does not fit the
// int64 parameter.
template <class T>
void readOptional(const json& object, const char* key, const std::string& where, T& target,
                  std::int64_t min = std::numeric_limits<T>::min(), std::int64_t max = std::numeric_limits<T>::max())
{
    // On a const json, [] must not be given a key that is absent, so contains() comes first. The
    // same holds for the other lookups in these readers.
    if (object.contains(key))
        target = static_cast<T>(readInteger(object[key], member(where, key), min, max));
}

// Takes only the JSON literals; 0, 1 and "true" are refused.
bool readBool(const json& value, const std::string& where)
{
    if (!value.is_boolean())
        fail(where, "expected true or false, got " + shown(value));
    return value.get<bool>();
}

std::string readText(const json& value, const std::string& where)
{
    if (!value.is_string())
        fail(where, "expected a string, got " + shown(value));
    return value.get<std::string>();
}

// The text counterpart of readOptional: an absent key keeps target's value, while an empty string
// replaces it.
void readOptionalText(const json& object, const char* key, const std::string& where, std::string& target)
{
    if (object.contains(key))
        target = readText(object[key], member(where, key));
}

// Bytes as an array of integers or as a string of hexadecimal pairs ("12 01 00 02").
Bytes readBytes(const json& value, const std::string& where)
{
    Bytes bytes;
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            bytes.push_back(
                static_cast<std::uint8_t>(readInteger(value[i], where + "[" + std::to_string(i) + "]", 0, 0xFF)));
        // An empty array is valid and gives no bytes, as does an empty or blank string further
        // down.
        return bytes;
    }
    if (!value.is_string())
        fail(where, "expected bytes: an array of integers or a string of hexadecimal pairs, got " + shown(value));
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    const std::string text = value.get<std::string>();
    // Blanks may stand between pairs but not inside one. "12 01" and "1201" both give 0x12, 0x01;
    // "1 2" fails because the blank after the 1 is no digit. The index moves by one over a blank
    // and by two over a pair, which is why the loop header does not advance it.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
            ++i;
            continue;
        }
        const int high = hex(text[i]);
        // An odd digit at the end has no partner; the bounds test turns that into -1, so "123" is
        // refused and not read past the end.
        const int low = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        if (high < 0 || low < 0)
            fail(where, "expected hexadecimal pairs, got " + shown(value));
        // The shift binds tighter than the bitwise or: "1f" gives 1 << 4 | 15, which is 31.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

// Whether two devices are on the bus at the same time: one that leaves at the moment the
// other arrives does not overlap it. One without an arrival time is plugged with the
// scenario, before any time has passed.
bool overlap(const ScenarioDevice& a, const ScenarioDevice& b)
{
    using std::chrono::milliseconds;
    // -1 puts a device plugged with the scenario before one that arrives at 0. It also keeps its
    // stay from being empty when it leaves at 0: two devices without an arrival time, one leaving
    // at 0, do overlap, since -1 < 0.
    const auto from = [](const ScenarioDevice& d) { return d.arriveAt.value_or(milliseconds{-1}); };
    const auto until = [](const ScenarioDevice& d) { return d.leaveAt.value_or(milliseconds::max()); };
    // Both stays include their start and exclude their end. If a leaves at 500 and b arrives at
    // 500, from(b) < until(a) is 500 < 500, which is false, so they may share a place.
    return from(a) < until(b) && from(b) < until(a);
}

// libusb's result codes, 0 down to LIBUSB_ERROR_NOT_SUPPORTED, then LIBUSB_ERROR_OTHER; their
// names are the ones the simulated bus's libusb_error_name gives ("LIBUSB_SUCCESS" for 0).
std::vector<int> libusbCodes()
{
    std::vector<int> codes;
    for (int code = LIBUSB_SUCCESS; code >= LIBUSB_ERROR_NOT_SUPPORTED; --code)
        codes.push_back(code);
    // LIBUSB_ERROR_OTHER is -99, far below the run of consecutive codes, so it is added by itself;
    // the values in between are not codes and are not accepted.
    codes.push_back(LIBUSB_ERROR_OTHER);
    return codes;
}

// A libusb result code, by name ("LIBUSB_ERROR_BUSY") or by value (-6).
int readLibusbCode(const json& value, const std::string& where)
{
    // Trying the known codes one by one checks and converts both spellings at once: a name nobody
    // knows or a number such as -50 matches none and reaches the failure below. Unlike in
    // readInteger, a number inside a string ("-6") is not accepted.
    for (const int code : libusbCodes()) {
        if ((value.is_string() && value.get<std::string>() == libusb_error_name(code)) ||
            (value.is_number_integer() && value.get<std::int64_t>() == code))
            return code;
    }
    fail(where, "expected a libusb error code such as \"LIBUSB_ERROR_BUSY\" or -6, got " + shown(value));
}

// An object whose keys are indexes from `lowest` to 0xFF (as readInteger reads them): calls read(index, value, where)
// for each of its members.
template <typename Read>
void readIndexed(const json& object, const std::string& where, std::int64_t lowest, const char* expected, Read read)
{
    if (!object.is_object())
        fail(where, std::string("expected an object of ") + expected + ", got " + shown(object));
    for (const auto& item : object.items()) {
        // JSON keys are strings, so the key is wrapped as a JSON string for readInteger to parse,
        // hexadecimal included. "16" and "0x10" are different keys to JSON but the same index, and
        // read is then called for both.
        const auto index = readInteger(json(item.key()), where, lowest, 0xFF);
        read(static_cast<std::uint8_t>(index), item.value(), member(where, item.key()));
    }
}

Faults readFaults(const json& object, const std::string& where)
{
    checkKeys(object, where, {"open", "claim", "altSetting", "configByValue", "configByIndex"});
    Faults faults;
    // Pairs the keys with the fields they fill, through pointers into the local `faults`. A new
    // fault of this simple form needs a line here and its key in the checkKeys call above, or it
    // is refused as unknown.
    const std::pair<const char*, int*> simple[] = {{"open", &faults.open},
                                                   {"claim", &faults.claim},
                                                   {"altSetting", &faults.altSetting},
                                                   {"configByValue", &faults.configByValue}};
    for (const auto& [key, target] : simple)
        if (object.contains(key))
            *target = readLibusbCode(object[key], member(where, key));
    if (object.contains("configByIndex"))
        readIndexed(object["configByIndex"], member(where, "configByIndex"), 0, "configuration indexes",
                    [&](std::uint8_t index, const json& value, const std::string& at) {
                        faults.configByIndex[index] = readLibusbCode(value, at);
                    });
    return faults;
}

Reply readAnswer(const json& object, const std::string& where)
{
    // "answer" may be left out, which means "data". An answer of that kind without bytes becomes a
    // plain acknowledgement, so an entry with neither key acknowledges the request.
    const std::string kind = object.contains("answer") ? readText(object["answer"], member(where, "answer")) : "data";
    // The bytes would have no effect with the other answers, so the combination is refused instead
    // of being dropped silently.
    if (kind != "data" && object.contains("data"))
        fail(where, "\"data\" goes only with the answer \"data\"");
    if (kind == "data")
        return object.contains("data") ? Reply::data(readBytes(object["data"], member(where, "data"))) : Reply::ack();
    if (kind == "stall")
        return Reply::stall();
    if (kind == "timeout")
        return Reply::timeout();
    if (kind == "gone")
        return Reply::gone();
    // Reached only when "answer" is present, because its default "data" has returned by now; that
    // makes the lookup in the message valid.
    fail(member(where, "answer"),
         "expected \"data\", \"stall\", \"timeout\" or \"gone\", got " + shown(object["answer"]));
}

// Answers that the device gives before its own: the first entry that matches a request wins.
Device::Handler readRequests(const json& list, const std::string& where)
{
    // The request type and the request must match exactly; an empty wValue or wIndex matches
    // whatever value the request carries.
    struct Canned {
        std::uint8_t bmRequestType = 0;
        std::uint8_t bRequest = 0;
        std::optional<std::uint16_t> wValue, wIndex;
        Reply reply;
    };
    if (!list.is_array())
        fail(where, "expected an array of requests, got " + shown(list));
    std::vector<Canned> answers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const auto& entry = list[i];
        checkKeys(entry, at, {"bmRequestType", "bRequest", "wValue", "wIndex", "answer", "data"});
        // Both are required, since a field left out would stay 0 and match requests that really
        // carry 0.
        if (!entry.contains("bmRequestType") || !entry.contains("bRequest"))
            fail(at, "needs \"bmRequestType\" and \"bRequest\"");
        Canned canned;
        readOptional(entry, "bmRequestType", at, canned.bmRequestType);
        readOptional(entry, "bRequest", at, canned.bRequest);
        if (entry.contains("wValue"))
            canned.wValue = static_cast<std::uint16_t>(readInteger(entry["wValue"], member(at, "wValue"), 0, 0xFFFF));
        if (entry.contains("wIndex"))
            canned.wIndex = static_cast<std::uint16_t>(readInteger(entry["wIndex"], member(at, "wIndex"), 0, 0xFFFF));
        canned.reply = readAnswer(entry, at);
        answers.push_back(std::move(canned));
    }
    // The handler outlives this call, so it holds its own copy of the list. As the order decides,
    // an entry for one wValue has to stand before one without a wValue for the same request, or it
    // is never reached.
    return [answers](const Setup& setup, std::span<const std::uint8_t>) -> std::optional<Reply> {
        for (const auto& a : answers)
            if (a.bmRequestType == setup.bmRequestType && a.bRequest == setup.bRequest &&
                (!a.wValue || *a.wValue == setup.wValue) && (!a.wIndex || *a.wIndex == setup.wIndex))
                return a.reply;
        // No entry matched: the empty result leaves the request to the device's own answers.
        return std::nullopt;
    };
}

// A file name made absolute from the current folder; empty when the key is absent.
std::filesystem::path readOptionalPath(const json& object, const char* key, const std::string& where)
{
    if (!object.contains(key))
        return {};
    const std::string at = member(where, key);
    const std::string file = readText(object[key], at);
    // Callers take an empty path to mean that the key is absent, so an empty name must not pass as
    // one.
    if (file.empty())
        fail(at, "expected a file name");
    std::error_code error;
    // The overload with an error code does not throw for a file system error, so the failure can
    // be reported with its place in the file. Since the path is absolute, a later change of the
    // current folder does not redirect it.
    auto path = std::filesystem::absolute(file, error);
    if (error)
        fail(at, error.message());
    return path;
}

// Functions rather than constants at namespace scope: the shared-library build loads a
// scenario from a load-time constructor, which may run before this file's globals are made.
Keys commonKeys()
{
    // The keys readDevice handles for every kind. The kind's reader is the one that calls
    // checkKeys, so it has to add this list to its own; a new common key belongs here.
    return {"kind",    "description", "bus",        "ports",     "faults",    "requests",
            "strings", "languages",   "arriveAtMs", "leaveAtMs", "leaveAfter"};
}

// Apart from the common keys because readGeneric also goes through these names to find clashes
// with a raw device descriptor.
Keys stringKeys()
{
    return {"manufacturer", "product", "serialNumber"};
}

std::shared_ptr<Device> readTarnwell(const json& object, const std::string& where)
{
    checkKeys(object, where,
              commonKeys() + stringKeys() +
                  Keys{"idVendor", "idProduct", "bcdDevice", "version", "replyLength", "versionAnswer"});
    // The identity is filled in first because the constructor takes it; the settings for the
    // answers are set on the finished device afterwards.
    TarnwellIdentity identity;
    readOptional(object, "idVendor", where, identity.idVendor);
    readOptional(object, "idProduct", where, identity.idProduct);
    readOptional(object, "bcdDevice", where, identity.bcdDevice);
    readOptionalText(object, "manufacturer", where, identity.manufacturer);
    readOptionalText(object, "product", where, identity.product);
    readOptionalText(object, "serialNumber", where, identity.serial);
    auto device = std::make_shared<TarnwellDevice>(identity);
    if (object.contains("version")) {
        const Bytes version = readBytes(object["version"], member(where, "version"));
        // The copy below does no bounds check of its own, so the length must be exactly the
        // device's.
        if (version.size() != device->version.size())
            fail(member(where, "version"), "expected " + std::to_string(device->version.size()) + " bytes, got " +
                                               std::to_string(version.size()));
        std::copy(version.begin(), version.end(), device->version.begin());
    }
    // The limit is the size of the version bytes, so a reply can be configured shorter than them,
    // down to nothing, but not longer.
    readOptional(object, "replyLength", where, device->replyLength, 0,
                 static_cast<std::int64_t>(device->version.size()));
    if (object.contains("versionAnswer")) {
        const std::string at = member(where, "versionAnswer");
        const std::string answer = readText(object["versionAnswer"], at);
        if (answer == "data")
            device->versionAnswer = TarnwellDevice::VersionAnswer::Data;
        else if (answer == "stall")
            device->versionAnswer = TarnwellDevice::VersionAnswer::Stall;
        else if (answer == "timeout")
            device->versionAnswer = TarnwellDevice::VersionAnswer::Timeout;
        else
            fail(at, "expected \"data\", \"stall\" or \"timeout\", got " + shown(object["versionAnswer"]));
    }
    return device;
}

std::shared_ptr<Device> readDfu(const json& object, const std::string& where)
{
    // Packed, as the other key lists.
    // clang-format off
    const Keys dfuKeys{"mode", "idVendor", "runtimeProduct", "dfuProduct", "runtimeInterface", "transferSize",
                       "busyPolls", "pollTimeout", "capacity", "errorAtBlock", "acceptOnly", "detachReenumerates",
                       "manifestationTolerant", "manifestOnEnd", "restartAfterManifest", "failManifest", "imageFile", "journalFile", "canUpload",
                       "firmwareFile", "runtimeInterfaceName", "dfuInterfaceName", "dfuSerialNumber"};
    // clang-format on
    checkKeys(object, where, commonKeys() + stringKeys() + dfuKeys);
    // As in readTarnwell, the constructor needs the identity, so these keys are read before the
    // device exists. The settings for transfers and manifestation follow once it has been made.
    DfuIdentity identity;
    readOptional(object, "idVendor", where, identity.idVendor);
    readOptional(object, "runtimeProduct", where, identity.runtimeProduct);
    readOptional(object, "dfuProduct", where, identity.dfuProduct);
    readOptional(object, "runtimeInterface", where, identity.runtimeInterface);
    readOptional(object, "transferSize", where, identity.transferSize);
    readOptionalText(object, "manufacturer", where, identity.manufacturer);
    readOptionalText(object, "product", where, identity.product);
    readOptionalText(object, "serialNumber", where, identity.serial);
    readOptionalText(object, "dfuSerialNumber", where, identity.dfuSerial);
    if (object.contains("manifestationTolerant"))
        identity.manifestationTolerant =
            readBool(object["manifestationTolerant"], member(where, "manifestationTolerant"));
    if (object.contains("canUpload"))
        identity.canUpload = readBool(object["canUpload"], member(where, "canUpload"));
    if (object.contains("detachReenumerates"))
        identity.willDetach = readBool(object["detachReenumerates"], member(where, "detachReenumerates"));
    readOptionalText(object, "runtimeInterfaceName", where, identity.runtimeInterfaceName);
    readOptionalText(object, "dfuInterfaceName", where, identity.dfuInterfaceName);

    // "runtime" is the default, so below only "dfu" changes it and other text is an error.
    auto mode = DfuDevice::Mode::Runtime;
    if (object.contains("mode")) {
        const std::string at = member(where, "mode");
        const std::string text = readText(object["mode"], at);
        if (text == "dfu")
            mode = DfuDevice::Mode::Dfu;
        else if (text != "runtime")
            fail(at, "expected \"runtime\" or \"dfu\", got " + shown(object["mode"]));
    }
    // An absent key gives an empty path, which is passed on to the device as it is.
    const auto imageFile = readOptionalPath(object, "imageFile", where);
    const auto journalFile = readOptionalPath(object, "journalFile", where);
    auto device = std::make_shared<ScenarioDfuDevice>(mode, identity, imageFile, journalFile);
    constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
    // From here on the bounds are given explicitly, because the useful range is not simply that of
    // the field's type.
    readOptional(object, "busyPolls", where, device->busyPolls, 0, kIntMax);
    readOptional(object, "pollTimeout", where, device->pollTimeout, 0, 0xFFFFFF); // three bytes on the wire
    readOptional(object, "capacity", where, device->capacity, 0, std::numeric_limits<std::int64_t>::max());
    readOptional(object, "errorAtBlock", where, device->errorAtBlock, -1, kIntMax);
    readOptional(object, "acceptOnly", where, device->acceptOnly, -1, kIntMax);
    if (object.contains("manifestOnEnd"))
        device->manifestOnEnd = readBool(object["manifestOnEnd"], member(where, "manifestOnEnd"));
    if (object.contains("failManifest"))
        device->failManifest = readBool(object["failManifest"], member(where, "failManifest"));
    if (object.contains("restartAfterManifest"))
        device->restartAfterManifest = readBool(object["restartAfterManifest"], member(where, "restartAfterManifest"));
    // The contents are read once, while the scenario loads, so a later change to the file is not
    // seen. Binary mode keeps line ends and other bytes unchanged. errno is read right after the
    // failed open, before another call can overwrite it.
    if (const auto firmwareFile = readOptionalPath(object, "firmwareFile", where); !firmwareFile.empty()) {
        std::ifstream file(firmwareFile, std::ios::binary);
        if (!file)
            fail(member(where, "firmwareFile"), "cannot open " + firmwareFile.string() + ": " + std::strerror(errno));
        device->firmware.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return device;
}

std::shared_ptr<Device> readGeneric(const json& object, const std::string& where)
{
    const Keys identityKeys{"idVendor", "idProduct", "bcdDevice", "deviceClass"};
    checkKeys(object, where, commonKeys() + stringKeys() + identityKeys + Keys{"deviceDescriptor", "configurations"});
    auto device = std::make_shared<Device>();
    // The descriptor comes either from raw bytes, taken as given without a check of length or
    // contents, or from single fields. Texts for a raw descriptor's string indexes can be given
    // with "strings", which readDevice handles.
    if (object.contains("deviceDescriptor")) {
        // With raw bytes these keys would have no effect, so their presence is an error and not a
        // silent loss.
        for (const auto& key : identityKeys + stringKeys())
            if (object.contains(key))
                fail(where, "\"" + key + "\" and \"deviceDescriptor\" both give the device descriptor: keep one");
        device->deviceDescriptor = readBytes(object["deviceDescriptor"], member(where, "deviceDescriptor"));
    } else {
        constexpr std::uint8_t kManufacturer = 1, kProduct = 2, kSerial = 3;
        DeviceDescriptorFields fields;
        readOptional(object, "idVendor", where, fields.idVendor);
        readOptional(object, "idProduct", where, fields.idProduct);
        readOptional(object, "bcdDevice", where, fields.bcdDevice);
        readOptional(object, "deviceClass", where, fields.bDeviceClass);
        const std::tuple<const char*, std::uint8_t, std::uint8_t*> strings[] = {
            {"manufacturer", kManufacturer, &fields.iManufacturer},
            {"product", kProduct, &fields.iProduct},
            {"serialNumber", kSerial, &fields.iSerialNumber}};
        // The index is written into the descriptor only for a string that is given. With "product"
        // alone, iProduct becomes 2 and the other two fields keep their defaults.
        for (const auto& [key, index, field] : strings) {
            if (!object.contains(key))
                continue;
            device->setString(index, readText(object[key], member(where, key)));
            *field = index;
        }
        // Built after the loop, because the string indexes set there are part of it.
        device->deviceDescriptor = deviceDescriptor(fields);
    }
    if (object.contains("configurations")) {
        const auto& list = object["configurations"];
        const std::string at = member(where, "configurations");
        if (!list.is_array())
            fail(at, "expected an array of configuration descriptors, got " + shown(list));
        for (std::size_t i = 0; i < list.size(); ++i)
            device->configurations.push_back(readBytes(list[i], at + "[" + std::to_string(i) + "]"));
    } else {
        // Applies only when the key is absent; an empty array does not get this default
        // configuration.
        device->configurations = {ConfigBuilder(1).interface(0, 0, 0xFF, 0, 0).build()};
    }
    return device;
}

// The device leaves for good once it has answered the count-th request that matches; the
// match counts whichever answer it gets (a canned one of "requests" too).
void readLeaveAfter(const json& object, const std::string& where, Device& device)
{
    // Wraps the handler the device has at this moment, so it must run after "requests" has been
    // read. Assigning a handler later would throw the countdown away.
    checkKeys(object, where, {"bmRequestType", "bRequest", "wValue", "wIndex", "count"});
    if (!object.contains("bmRequestType") || !object.contains("bRequest"))
        fail(where, "needs \"bmRequestType\" and \"bRequest\"");
    std::uint8_t type = 0, request = 0;
    readOptional(object, "bmRequestType", where, type);
    readOptional(object, "bRequest", where, request);
    std::optional<std::uint16_t> value, index;
    if (object.contains("wValue"))
        value = static_cast<std::uint16_t>(readInteger(object["wValue"], member(where, "wValue"), 0, 0xFFFF));
    if (object.contains("wIndex"))
        index = static_cast<std::uint16_t>(readInteger(object["wIndex"], member(where, "wIndex"), 0, 0xFFFF));
    long count = 1;
    readOptional(object, "count", where, count, 1, std::numeric_limits<int>::max());
    // The device owns its handler, so the handler holds it by a plain pointer.
    device.handler = [canned = std::move(device.handler), self = &device, type, request, value, index,
                      left = count](const Setup& setup, std::span<const std::uint8_t> out) mutable {
        // The order of the conditions matters: --left is evaluated only for a request that
        // matches. With a count of 2 the first match takes left to 1 and goes on, the second takes
        // it to 0 and unplugs, and from then on left > 0 stops further counting. A device without
        // a transport has nothing to unplug it from.
        if (left > 0 && setup.bmRequestType == type && setup.bRequest == request &&
            (!value || *value == setup.wValue) && (!index || *index == setup.wIndex) && --left == 0 &&
            self->transport())
            self->transport()->unplug(*self); // after this request's answer: the bus defers it
        // The request still gets its normal treatment, the last one counted included. Without a
        // canned handler the empty result passes it to the device's own answers.
        return canned ? canned(setup, out) : std::nullopt;
    };
}

ScenarioDevice readDevice(const json& object, const std::string& where, std::size_t position)
{
    if (!object.is_object())
        fail(where, "expected an object, got " + shown(object));
    // The kind comes first because it decides which other keys are allowed.
    if (!object.contains("kind"))
        fail(where, "needs a \"kind\": \"tarnwell\", \"dfu\" or \"generic\"");
    const std::string kind = readText(object["kind"], member(where, "kind"));
    ScenarioDevice entry;
    if (kind == "tarnwell")
        entry.device = readTarnwell(object, where);
    else if (kind == "dfu")
        entry.device = readDfu(object, where);
    else if (kind == "generic")
        entry.device = readGeneric(object, where);
    else
        fail(member(where, "kind"), "expected \"tarnwell\", \"dfu\" or \"generic\", got " + shown(object["kind"]));

    readOptional(object, "bus", where, entry.bus, 1, 0xFF);
    if (object.contains("ports")) {
        const auto& ports = object["ports"];
        const std::string at = member(where, "ports");
        constexpr std::size_t kMaxDepth = 7; // USB allows seven tiers below the root
        // The path holds one port number per level, so an empty one would name no place on the
        // bus.
        if (!ports.is_array() || ports.empty() || ports.size() > kMaxDepth)
            fail(at, "expected an array of 1 to 7 port numbers, got " + shown(ports));
        for (std::size_t i = 0; i < ports.size(); ++i)
            entry.ports.push_back(
                static_cast<std::uint8_t>(readInteger(ports[i], at + "[" + std::to_string(i) + "]", 1, 0xFF)));
    } else {
        // Default ports follow the position in the list: the first device gets port 1, the third
        // port 3, whatever ports the others name. A first device with "ports": [2] thus clashes
        // with a second one that has none, if they share a bus and their times overlap. The cap at
        // 255 keeps the cast from wrapping.
        entry.ports = {static_cast<std::uint8_t>(std::min<std::size_t>(position + 1, 0xFF))};
    }
    if (object.contains("faults"))
        entry.faults = readFaults(object["faults"], member(where, "faults"));
    if (object.contains("languages")) {
        const auto& list = object["languages"];
        const std::string at = member(where, "languages");
        if (!list.is_array())
            fail(at, "expected an array of language identifiers, got " + shown(list));
        // The list replaces the device's default languages; without this it would be added to
        // them. An empty array leaves the device with none.
        entry.device->languages.clear();
        for (std::size_t i = 0; i < list.size(); ++i)
            entry.device->languages.push_back(
                static_cast<std::uint16_t>(readInteger(list[i], at + "[" + std::to_string(i) + "]", 0, 0xFFFF)));
    }
    // Indexes start at 1 because string descriptor 0 holds the language list. This runs after the
    // kind's reader, so a text given here is set after one from "product" or its neighbours.
    if (object.contains("strings"))
        readIndexed(object["strings"], member(where, "strings"), 1, "string indexes and texts",
                    [&](std::uint8_t index, const json& value, const std::string& at) {
                        entry.device->setString(index, readText(value, at));
                    });
    // Replaces a handler already on the device, and so has to come before "leaveAfter", which
    // wraps what it finds.
    if (object.contains("requests"))
        entry.device->handler = readRequests(object["requests"], member(where, "requests"));
    constexpr std::int64_t kHourMs = 3'600'000;
    if (object.contains("arriveAtMs"))
        entry.arriveAt =
            std::chrono::milliseconds(readInteger(object["arriveAtMs"], member(where, "arriveAtMs"), 0, kHourMs));
    if (object.contains("leaveAtMs"))
        entry.leaveAt =
            std::chrono::milliseconds(readInteger(object["leaveAtMs"], member(where, "leaveAtMs"), 0, kHourMs));
    // Equal times are refused too, as the stay would be empty. A device without arriveAtMs is
    // present from the start, so for it a leaveAtMs of 0 is allowed.
    if (entry.arriveAt && entry.leaveAt && *entry.leaveAt <= *entry.arriveAt)
        fail(member(where, "leaveAtMs"),
             "the device leaves before it arrives: leaveAtMs must be greater than arriveAtMs");
    if (object.contains("leaveAfter"))
        readLeaveAfter(object["leaveAfter"], member(where, "leaveAfter"), *entry.device);
    return entry;
}

// "full-speed", "high-speed", or {"perTransferUs": N, "bitsPerSecond": M}.
WireTime readWireTime(const json& value, const std::string& where)
{
    // A string must be one of the two preset names; other types fall through to the object form,
    // where checkKeys refuses what is not an object.
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        if (name == "full-speed")
            return WireTime::fullSpeed();
        if (name == "high-speed")
            return WireTime::highSpeed();
        fail(where, "expected \"full-speed\", \"high-speed\" or an object, got " + shown(value));
    }
    checkKeys(value, where, {"perTransferUs", "bitsPerSecond"});
    // There is no default for one half of the pair, so both must be given. The time per transfer
    // may be 0, the rate may not.
    if (!value.contains("perTransferUs") || !value.contains("bitsPerSecond"))
        fail(where, "needs \"perTransferUs\" and \"bitsPerSecond\"");
    WireTime wire;
    wire.perTransfer =
        std::chrono::microseconds(readInteger(value["perTransferUs"], member(where, "perTransferUs"), 0, 1'000'000));
    wire.bitsPerSecond = static_cast<std::uint64_t>(
        readInteger(value["bitsPerSecond"], member(where, "bitsPerSecond"), 1, 100'000'000'000));
    return wire;
}

Scenario readScenario(const json& root)
{
    checkKeys(root, "top level",
              {"description", "realTimeouts", "configureDelayMs", "reconnectDelayMs", "deviceListError", "wireTime",
               "devices"});
    // Starts with the defaults of Scenario, which stay for the keys left out.
    Scenario scenario;
    if (root.contains("wireTime"))
        scenario.wireTime = readWireTime(root["wireTime"], "wireTime");
    if (root.contains("realTimeouts"))
        scenario.realTimeouts = readBool(root["realTimeouts"], "realTimeouts");
    if (root.contains("reconnectDelayMs"))
        scenario.reconnectDelay =
            std::chrono::milliseconds(readInteger(root["reconnectDelayMs"], "reconnectDelayMs", 0, 3'600'000));
    if (root.contains("configureDelayMs"))
        scenario.configureDelay =
            std::chrono::milliseconds(readInteger(root["configureDelayMs"], "configureDelayMs", 0, 3'600'000));
    if (root.contains("deviceListError"))
        scenario.deviceListError = readLibusbCode(root["deviceListError"], "deviceListError");
    // A scenario without devices is valid and gives an empty bus, with the settings read so far.
    if (!root.contains("devices"))
        return scenario;
    const auto& devices = root["devices"];
    if (!devices.is_array())
        fail("devices", "expected an array, got " + shown(devices));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        // The index serves twice: in the place named by messages and for the default port.
        auto entry = readDevice(devices[i], where, i);
        // Units may follow one another at one place (a bench's socket), never overlap there.
        for (const auto& other : scenario.devices)
            if (other.bus == entry.bus && other.ports == entry.ports && overlap(other, entry))
                fail(where,
                     "another device sits on bus " + std::to_string(entry.bus) + " at the same ports at the same time");
        // Added only after the check, so a device is never compared with itself and each pair is
        // compared once; the message names the later of the two. Ports are compared as whole
        // paths, so a device at [1, 2] does not clash with one at [1].
        scenario.devices.push_back(std::move(entry));
    }
    return scenario;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the reader needs only
// the rest.
std::string withoutExceptionId(const std::string& message)
{
    // Cuts after the first "] ", two characters long. A message that does not begin with a
    // bracket, or has no such end, is returned whole.
    if (!message.empty() && message.front() == '[') {
        if (auto end = message.find("] "); end != std::string::npos)
            return message.substr(end + 2);
    }
    return message;
}

} // namespace

Scenario loadScenario(const std::string& path)
{
    // With an error code the test does not throw; a path that cannot be examined counts as no
    // folder and goes on to the open below, which reports the reason. Folders are sorted out first
    // because on Linux opening one for reading can succeed and only the reading fails.
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw ScenarioError(path, "is a folder, not a scenario file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScenarioError(path, std::string("cannot open: ") + std::strerror(errno));
    // Covers both parsing and interpretation, because the JSON library can throw in either. Its
    // exceptions and FormatError leave here as ScenarioError, so callers have one type to catch
    // for a bad file.
    try {
        return readScenario(json::parse(in));
    } catch (const json::exception& e) {
        throw ScenarioError(path, withoutExceptionId(e.what()));
    } catch (const FormatError& e) {
        throw ScenarioError(path, e.what());
    }
}

void plugScenario(Bus& bus, const Scenario& scenario)
{
    // The bus gets its settings before the first device is plugged, so they already hold when that
    // device arrives.
    bus.realTimeouts = scenario.realTimeouts;
    bus.configureDelay = scenario.configureDelay;
    bus.reconnectDelay = scenario.reconnectDelay;
    bus.wireTime = scenario.wireTime;
    const auto start = Clock::now(); // every time of the scenario counts from here
    for (const auto& entry : scenario.devices) {
        // Set before the device is plugged, so there is no moment on the bus without its faults.
        // The devices are the scenario's own objects, not copies: what happens to them on the bus,
        // such as a "leaveAfter" count running down, stays with the scenario.
        bus.faults(*entry.device) = entry.faults;
        if (entry.arriveAt)
            bus.plugLater(entry.device, entry.bus, entry.ports, *entry.arriveAt, start);
        else
            bus.plug(entry.device, entry.bus, entry.ports);
        // Independent of how the device arrived: one that was plugged at once can have a leaving
        // time too. The time counts from start, not from the arrival, so arriving at 200 and
        // leaving at 500 gives a stay of 300 ms.
        if (entry.leaveAt)
            bus.unplugLater(*entry.device, *entry.leaveAt, start);
    }
}

} // namespace usbsim
