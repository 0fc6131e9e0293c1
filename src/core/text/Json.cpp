// A small JSON reader, for what helper programs such as lsar print.
#include "text/Json.h"

#include <cmath>
#include <cstdlib>

namespace sveltor {
namespace {

// Value refuses a depth past this, so a document nests at most 65 arrays or objects deep and the
// recursion through Value, Object and Array stays bounded.
constexpr int MostDepth = 64;

class TParser {
public:
    explicit TParser(std::string_view text) : FText(text) {}

    // The text must be exactly one value with nothing after it but whitespace: "1 2" or "{} x"
    // give nothing.
    std::optional<TJson> Document() {
        TJson value;
        if (!Value(value, 0))
            return std::nullopt;
        Space();
        if (FAt != FText.size())
            return std::nullopt;
        return value;
    }

private:
    // Only the four JSON whitespace characters are skipped; a form feed or a NUL ends the space
    // and then fails as a value.
    void Space() {
        while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == '\n' ||
                                      FText[FAt] == '\r' || FText[FAt] == '\t'))
            ++FAt;
    }
    // Whitespace before c is consumed even when c is not there, so callers may go on reading at
    // the next token.
    bool Take(char c) {
        Space();
        if (FAt < FText.size() && FText[FAt] == c) {
            ++FAt;
            return true;
        }
        return false;
    }
    // Unlike Take, no whitespace is skipped, and substr clamps at the text's end, so "tru" at the
    // end fails.
    bool Word(std::string_view word) {
        if (FText.substr(FAt, word.size()) != word)
            return false;
        FAt += word.size();
        return true;
    }

    // Type is set before the content is read, so a value that fails is left partly filled;
    // Document then discards it.
    bool Value(TJson& value, int depth) {
        if (depth > MostDepth)
            return false;
        Space();
        if (FAt >= FText.size())
            return false;
        switch (FText[FAt]) {
        case '{':
            return Object(value, depth);
        case '[':
            return Array(value, depth);
        case '"':
            value.Type = TJson::TType::String;
            return String(value.String);
        case 't':
            value.Type = TJson::TType::Bool;
            value.Bool = true;
            return Word("true");
        case 'f':
            value.Type = TJson::TType::Bool;
            return Word("false");
        case 'n':
            return Word("null");
        default:
            return Number(value);
        }
    }

    bool Object(TJson& value, int depth) {
        value.Type = TJson::TType::Object;
        // FAt is on the "{" that Value saw; a trailing comma, as in {"a":1,}, fails because a name
        // must follow every comma.
        ++FAt;
        if (Take('}'))
            return true;
        do {
            std::string name;
            Space();
            if (FAt >= FText.size() || FText[FAt] != '"' || !String(name) || !Take(':'))
                return false;
            // A name given twice reads into the entry the first one made.
            if (!Value(value.Object[name], depth + 1))
                return false;
        } while (Take(','));
        return Take('}');
    }

    bool Array(TJson& value, int depth) {
        value.Type = TJson::TType::Array;
        ++FAt;
        if (Take(']'))
            return true;
        do {
            if (!Value(value.Array.emplace_back(), depth + 1))
                return false;
        } while (Take(','));
        return Take(']');
    }

    // Every character that can appear in a number is gathered first, and strtod must then use them
    // all: "1.5e3" gives 1500, while "1-2" stops strtod at the "-" and fails; isfinite refuses an
    // overflow such as "1e999".
    bool Number(TJson& value) {
        const std::size_t start = FAt;
        while (FAt < FText.size() &&
               std::string_view("+-0123456789.eE").find(FText[FAt]) != std::string_view::npos)
            ++FAt;
        if (FAt == start)
            return false;
        const std::string digits(FText.substr(start, FAt - start));
        char* end = nullptr;
        value.Type = TJson::TType::Number;
        value.Number = std::strtod(digits.c_str(), &end);
        return end == digits.c_str() + digits.size() && std::isfinite(value.Number);
    }

    // Four hexadecimal digits of a \u escape.
    bool Hex4(unsigned& code) {
        if (FAt + 4 > FText.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = FText[FAt++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            code = code << 4 | static_cast<unsigned>(digit);
        }
        return true;
    }

    // Codes up to 0x10FFFF, as Escaped makes, fit the four-byte form; 0xE9 becomes 0xC3 0xA9.
    static void Utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // A \u escape, with its low surrogate where it has one.
    bool Escaped(std::string& out) {
        unsigned code = 0;
        if (!Hex4(code))
            return false;
        if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
        }
        Utf8(out, code);
        return true;
    }

    bool String(std::string& out) {
        // FAt is on the opening quote; a text that ends before the closing quote fails.
        ++FAt;
        while (FAt < FText.size()) {
            const char c = FText[FAt++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (FAt >= FText.size())
                return false;
            const char e = FText[FAt++];
            // plain and meant run in step: the escape letter found at index i in plain stands for
            // the character at index i in meant.
            const std::string_view plain = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (const std::size_t i = plain.find(e); i != std::string_view::npos)
                out += meant[i];
            else if (e != 'u' || !Escaped(out))
                return false;
        }
        return false;
    }

    std::string_view FText;
    std::size_t FAt = 0;
};

} // namespace

// Gives nullptr both for a value that is no object and for a missing name.
const TJson* TJson::Find(const std::string& name) const {
    if (Type != TType::Object)
        return nullptr;
    const auto found = Object.find(name);
    return found == Object.end() ? nullptr : &found->second;
}

std::string TJson::Text(const std::string& name, const std::string& fallback) const {
    const TJson* member = Find(name);
    return member != nullptr && member->Type == TType::String ? member->String : fallback;
}

std::int64_t TJson::Integer(const std::string& name, std::int64_t fallback) const {
    const TJson* member = Find(name);
    // 9.0e15 stays below 2^53, up to which a double holds every integer exactly; 2.5 or 1e16 give
    // fallback, -3 gives -3.
    if (member == nullptr || member->Type != TType::Number ||
        member->Number != std::floor(member->Number) || std::fabs(member->Number) > 9.0e15)
        return fallback;
    return static_cast<std::int64_t>(member->Number);
}

// Each call reads with a parser of its own, starting at offset 0.
std::optional<TJson> ParseJson(std::string_view text) {
    return TParser(text).Document();
}

} // namespace sveltor
