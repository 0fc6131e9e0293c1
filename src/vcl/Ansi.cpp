// Text in the program's code page, and its conversion to and from Qt's strings.
#include "Ansi.h"

#include <QFile>
#include <QStringDecoder>

namespace sveltor {
namespace {

// The length of the well-formed UTF-8 sequence that starts text[at], or 0 when none
// does (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence).
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

QString FromAnsi(const std::string& bytes) {
    const QByteArray raw = QByteArray::fromStdString(bytes);
    const QString text = QFile::decodeName(raw);
    if (QFile::encodeName(text) == raw)
        return text;
    // Not in the file-name encoding, which is UTF-8 on any current system. Names from a
    // classic Mac are most often Shift-JIS, the Japanese Mac's encoding, and read as such
    // when they are; anything else shows each byte UTF-8 cannot read as \xNN, as file
    // managers show it, rather than as a row of the same replacement character.
    QStringDecoder shiftJis("Shift_JIS");
    if (shiftJis.isValid()) {
        const QString decoded = shiftJis.decode(raw);
        if (!shiftJis.hasError())
            return decoded;
    }
    QString shown;
    for (std::size_t at = 0; at < bytes.size();) {
        if (const std::size_t length = Utf8SequenceAt(bytes, at); length != 0) {
            shown += QString::fromUtf8(bytes.data() + at, qsizetype(length));
            at += length;
        } else {
            shown +=
                QStringLiteral("\\x") + QString::number(static_cast<unsigned char>(bytes[at]), 16)
                                            .toUpper()
                                            .rightJustified(2, QLatin1Char('0'));
            ++at;
        }
    }
    return shown;
}

std::string ToAnsi(const QString& text) {
    return QFile::encodeName(text).toStdString();
}

} // namespace sveltor
