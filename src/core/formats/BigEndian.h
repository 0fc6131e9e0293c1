// Numbers stored most significant byte first, as Mac files and MIDI files keep them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sveltor {

// The number in count bytes (at most 4) of bytes from pos: a pointer, or any reader that
// gives a byte by its index.
template <class TBytes, class TPos>
constexpr std::uint32_t BigEndian(TBytes&& bytes, TPos pos, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[pos + static_cast<TPos>(i)]);
    return value;
}

constexpr std::uint32_t Be32(const unsigned char* p) noexcept {
    return BigEndian(p, std::size_t{0}, 4);
}
constexpr std::uint16_t Be16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>(BigEndian(p, std::size_t{0}, 2));
}

} // namespace sveltor
