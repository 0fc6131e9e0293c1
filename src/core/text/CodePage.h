// Code pages: where a character of a path starts and ends, and what fits.
#pragma once

#include <cstddef>
#include <string_view>

namespace sveltor {

// The length of the UTF-8 character at text[pos] within text[0..length): 1 to 4 bytes,
// or 0 when the bytes there are no character (a stray trail byte, a sequence broken off,
// an overlong form, a surrogate, a code point past U+10FFFF). The one UTF-8 decoder of
// the program.
std::size_t Utf8Length(const char* text, std::size_t pos, std::size_t length) noexcept;

// How the bytes of a file name group into characters. Paths are byte strings; only a
// single-byte character may act as a separator, dot, colon or wildcard, and no cut
// may fall inside a multi-byte character.
class TCodePage {
public:
    enum class TKind { SingleByte, DoubleByte, Utf8 };

    // Which bytes may follow a lead byte as its second byte. Windows takes any byte but
    // NUL, and a lead byte the text ends on is no character at all. On this platform
    // "/" (0x2F) always separates, and no double-byte code page has a trail byte below
    // 0x40, so a lead byte without a trail byte from 0x40 on counts as a byte of its own
    // and is kept, as any bytes may make a file name.
    enum class TTrailRule { AnyByte, FromX40 };

    struct TRange {
        unsigned char First;
        unsigned char Last;
    };

    constexpr TCodePage(int id, std::string_view name, TKind kind, TRange lead1 = {0, 0},
                        TRange lead2 = {0, 0}) noexcept
        : FId(id), FName(name), FKind(kind), FLead{lead1, lead2} {}

    constexpr int Id() const noexcept { return FId; }
    constexpr std::string_view Name() const noexcept { return FName; }
    constexpr TKind Kind() const noexcept { return FKind; }

    // True when the byte starts a character of more than one byte in this code page.
    bool IsLeadByte(unsigned char byte) const noexcept;

    // Length in bytes of the character starting at text[pos] within text[0..length).
    // 0 means a double-byte character is cut short by the end of the text (a lone lead
    // byte, under TTrailRule::AnyByte). A malformed or broken-off UTF-8 sequence counts
    // as single bytes, so no byte of a file name is ever lost.
    std::size_t CharLength(const char* text, std::size_t pos, std::size_t length,
                           TTrailRule rule = TTrailRule::AnyByte) const noexcept {
        // No code page here has a lead byte below 0x80; paths are mostly ASCII.
        if (static_cast<unsigned char>(text[pos]) < 0x80)
            return 1;
        return MultiByteLength(text, pos, length, rule);
    }

    // Largest n <= limit such that text[0..n) ends on a character boundary.
    std::size_t FitLength(const char* text, std::size_t length, std::size_t limit,
                          TTrailRule rule = TTrailRule::AnyByte) const noexcept;

private:
    std::size_t MultiByteLength(const char* text, std::size_t pos, std::size_t length,
                                TTrailRule rule) const noexcept;

    int FId;
    std::string_view FName;
    TKind FKind;
    TRange FLead[2];
};

namespace codepage {
inline constexpr TCodePage ShiftJis{
    932, "Shift-JIS", TCodePage::TKind::DoubleByte, {0x81, 0x9F}, {0xE0, 0xFC}};
inline constexpr TCodePage Gbk{936, "GBK", TCodePage::TKind::DoubleByte, {0x81, 0xFE}};
inline constexpr TCodePage Uhc{949, "UHC", TCodePage::TKind::DoubleByte, {0x81, 0xFE}};
inline constexpr TCodePage Big5{950, "Big5", TCodePage::TKind::DoubleByte, {0x81, 0xFE}};
inline constexpr TCodePage Latin1{1252, "single-byte", TCodePage::TKind::SingleByte};
inline constexpr TCodePage Utf8{65001, "UTF-8", TCodePage::TKind::Utf8};
} // namespace codepage

// The code page named by a locale's character set (nl_langinfo(CODESET)). Qt 6 takes
// file names as UTF-8 whatever the locale, so everything but the four double-byte code
// pages maps to UTF-8.
const TCodePage& CodePageForCharset(std::string_view codeset) noexcept;

// The code page the program's file names are in, read from the LC_CTYPE locale that
// the program set with setlocale(); fixed at the first call.
const TCodePage& ProgramCodePage() noexcept;

} // namespace sveltor
