/*
 * Decodes a byte string into UTF-16 text and encodes it back. At each position fileNameText asks
 * validSequence for a whole character; where there is none, it carries a single byte as a lone low
 * surrogate and fileNameBytes undoes that. The round trip holds because validSequence refuses
 * encoded surrogates, so an unpaired one in fileNameText's result can only stand for an escaped
 * byte.
 */
#include "qt/qt_file_name_bytes.h"

#include <string>

#include "utf8.h"

namespace {

constexpr char16_t kEscapeBase = 0xDC00; // U+DC80..U+DCFF carry the bytes 0x80..0xFF
constexpr char32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence that starts at bytes[i] (shortest form, no
// surrogates, at most U+10FFFF), with its code point in *code; 0 when there is none.
int validSequence(const QByteArray& bytes, qsizetype i, char32_t* code)
{
    const auto byte = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    char32_t value = 0, minimum = 0;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as invalid, so its bytes are escaped one
    // by one.
    if (i + length > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, which would not come back as the same bytes: E0 80 AF gives 0x2F,
    // below the minimum 0x800. ED A0 80 gives the surrogate 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

void appendUtf8(QByteArray& out, char32_t code)
{
    std::string bytes;
    append_utf8(bytes, code);
    out.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

QString fileNameText(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t code = 0;
        if (const int length = validSequence(bytes, i, &code); length > 0) {
            text += QString::fromUcs4(&code, 1);
            i += length;
        } else {
            // Only bytes from 0x80 up get here, since lower ones are always valid. Stepping by one
            // byte lets the next character be found: E9 41 becomes U+DCE9, then "A".
            text += QChar(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[i])));
            ++i;
        }
    }
    return text;
}

QByteArray fileNameBytes(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        // Pairs must be tested before escapes, because their low half can lie in the escape range:
        // U+1F480 is D83D DC80.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            appendUtf8(bytes, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
            bytes += static_cast<char>(unit - kEscapeBase);
        } else if (QChar::isSurrogate(unit)) {
            appendUtf8(bytes, kReplacement);
        } else {
            appendUtf8(bytes, unit);
        }
    }
    return bytes;
}
