// The command-line tool's report: one line a file, as text or JSON, and the summary.
#include "Report.h"

#include "text/CodePage.h"

#include <cwchar>
#include <cwctype>

namespace sveltor::cli {
namespace {

// The length of the printable character at the start of text, in the locale's
// encoding, or 0 when what is there is a control character or not a character at all.
std::size_t PrintableAt(const std::string& text, std::size_t at) {
    // A fresh conversion state is used for each call, so each character is decoded on its own from
    // the initial state. What counts as printable depends on the LC_CTYPE locale the program has
    // set.
    std::mbstate_t state{};
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
    // mbrtowc returns 0 for a NUL byte, -1 for an invalid sequence and -2 for a sequence cut short
    // by the end of the text. All three count as not printable, so callers escape a single byte
    // and step on by one.
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
        return 0;
    // iswprint rejects control characters such as tab and newline, so those are escaped as well.
    return std::iswprint(static_cast<wint_t>(c)) ? n : 0;
}

// A byte as a C escape, as ls and bash's $'...' write it.
std::string Escape(unsigned char byte) {
    switch (byte) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    // Bytes with no letter escape get three octal digits. For example, 0x1B becomes \033 and 0xE9
    // becomes \351. The top digit, byte >> 6, is at most 3 for an 8-bit byte.
    default: {
        const char octal[] = {'\\', char('0' + (byte >> 6)), char('0' + ((byte >> 3) & 7)),
                              char('0' + (byte & 7)), '\0'};
        return octal;
    }
    }
}

void JsonString(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = Utf8Length(text.data(), i, text.size());
        if (n == 0) {
            out += "\\udc";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    out += '"';
}

// A text as a JSON string, or null when it is empty.
void JsonStringOrNull(std::string& out, const std::string& text) {
    if (text.empty())
        out += "null";
    else
        JsonString(out, text);
}

} // namespace

std::string QuoteName(const std::string& name) {
    bool plain = true;
    // The first pass stops at the first byte that is not printable. A name made only of printable
    // characters, or an empty name, is returned unquoted.
    for (std::size_t i = 0; i < name.size() && plain;) {
        const std::size_t n = PrintableAt(name, i);
        plain = n != 0;
        i += n;
    }
    if (plain)
        return name;
    // Runs of printable text in '...', runs of the rest in $'...', side by side.
    enum TRun { None, Text, Escapes };
    TRun run = None;
    std::string out;
    // Closes the run that is open before opening the next one. For example, "a\nb" becomes
    // 'a'$'\n''b': an open Text run, then a close and $', then a close and a reopening ', with the
    // final quote added after the loop.
    const auto enter = [&](TRun next) {
        if (run == next)
            return;
        if (run != None)
            out += '\'';
        out += next == Text ? "'" : "$'";
        run = next;
    };
    for (std::size_t i = 0; i < name.size();) {
        if (const std::size_t n = PrintableAt(name, i); n != 0) {
            enter(Text);
            // A single quote inside a Text run closes the run, adds an escaped quote and reopens
            // the run, so the result can still be pasted into a shell as one word.
            if (name[i] == '\'')
                out += "'\\''";
            else
                out.append(name, i, n);
            i += n;
        } else {
            enter(Escapes);
            out += Escape(static_cast<unsigned char>(name[i]));
            ++i;
        }
    }
    out += '\'';
    return out;
}

std::string EscapeText(const std::string& text) {
    // Uses the same per-byte escapes as QuoteName but adds no quotes. It is meant for messages and
    // status text, where any byte that is not printable is shown as Escape writes it.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = PrintableAt(text, i); n != 0) {
            out.append(text, i, n);
            i += n;
        } else {
            out += Escape(static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
    return out;
}

std::string ReportLine(const TItemResult& result) {
    // The path is quoted the way ls quotes names, while the status text is only escaped.
    return QuoteName(result.Path) + ": " + EscapeText(result.Text);
}

std::string JsonLine(const TItemResult& result) {
    // Every key is always written except "entry", which appears only for a file taken out of a
    // container. A negative size becomes null. An empty backup, content or path_after becomes
    // null, while path, outcome and status are always strings, even when empty.
    std::string out = "{\"path\":";
    JsonString(out, result.Path);
    // A file taken out of a disk image or an archive: where it lay inside.
    if (!result.Entry.empty()) {
        out += ",\"entry\":";
        JsonString(out, result.Entry);
    }
    out += ",\"outcome\":";
    JsonString(out, result.Code);
    out += ",\"status\":";
    JsonString(out, result.Text);
    out += ",\"size\":" + (result.Size < 0 ? std::string("null") : std::to_string(result.Size));
    out += ",\"size_after\":" +
           (result.SizeAfter < 0 ? std::string("null") : std::to_string(result.SizeAfter));
    out += ",\"backup\":";
    JsonStringOrNull(out, result.Backup);
    out += ",\"wrappers\":[";
    for (std::size_t i = 0; i < result.Wrappers.size(); ++i) {
        if (i != 0)
            out += ',';
        JsonString(out, result.Wrappers[i]);
    }
    out += "],\"content\":";
    JsonStringOrNull(out, result.Content);
    out += ",\"path_after\":";
    JsonStringOrNull(out, result.PathAfter);
    out += ",\"damage\":[";
    for (std::size_t i = 0; i < result.Damage.size(); ++i) {
        const TMidiDamage& damage = result.Damage[i];
        // Each damage entry becomes one object, with commas only between objects.
        out += i == 0 ? "{\"kind\":" : ",{\"kind\":";
        JsonString(out, MidiDamageWord(damage.Kind));
        // A damage entry with Track 0 is written as null; the offset is always a number.
        out += ",\"track\":" +
               (damage.Track == 0 ? std::string("null") : std::to_string(damage.Track));
        out += ",\"offset\":" + std::to_string(damage.Offset);
        out += std::string(",\"mendable\":") + (damage.Mendable ? "true" : "false");
        out += std::string(",\"refused\":") + (damage.Refused ? "true" : "false");
        out += ",\"text\":";
        JsonString(out, damage.Text);
        out += '}';
    }
    out += std::string("],\"mended\":") + (result.Mended ? "true" : "false");
    out += '}';
    return out;
}

} // namespace sveltor::cli
