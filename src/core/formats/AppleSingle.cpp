// AppleSingle and AppleDouble: the entry table read, the data fork found.
#include "formats/Unwrapping.h"

#include "formats/BigEndian.h"

#include <utility>
#include <vector>

namespace sveltor::wrappers {
namespace {

// Reads what an AppleSingle entry table says into layer: the data fork's place, the
// name, the type and creator. The first entry of each kind is read, once: a file of many
// entries inside a decoder costs no more reads than one of three. False when an entry
// runs past the file's end.
bool ReadEntries(TByteSource& source, const std::vector<unsigned char>& table, bool little,
                 TLayer& layer, bool& data) {
    const auto u32 = [little](const unsigned char* p) { return little ? Le32(p) : Be32(p); };
    bool named = false, typed = false;
    for (std::size_t at = 0; at + 12 <= table.size(); at += 12) {
        const unsigned char* e = table.data() + at;
        const std::uint32_t id = u32(e), offset = u32(e + 4), length = u32(e + 8);
        if (std::uint64_t{offset} + length > source.Size())
            return false;
        if (id == 1 && !data) {
            layer.Data = {offset, length};
            data = true;
        } else if (id == 3 && length <= 255 && !std::exchange(named, true)) {
            unsigned char name[255];
            if (source.Read(offset, name, length) == length)
                layer.Name = Text(name, length);
        } else if (id == 9 && length >= 8 && !std::exchange(typed, true)) {
            unsigned char info[8];
            if (source.Read(offset, info, 8) == 8) {
                layer.Type = Text(info, 4);
                layer.Creator = Text(info + 4, 4);
            }
        }
    }
    return true;
}

} // namespace

// AppleSingle (versions 1 and 2), and AppleDouble, whose data fork is the file beside it.
TFound AppleSingle(TByteSource& source, const unsigned char* h, std::size_t n) {
    TFound found;
    if (n < 26)
        return found;
    // Some writers put every number little-endian: read as they wrote.
    const bool little = Le32(h) == 0x00051600 || Le32(h) == 0x00051607;
    const auto u32 = [little](const unsigned char* p) { return little ? Le32(p) : Be32(p); };
    const std::uint32_t magic = u32(h), version = u32(h + 4);
    const bool single = magic == 0x00051600, dbl = magic == 0x00051607;
    if (!single && !dbl)
        return found;
    if (version != 0x00010000 && version != 0x00020000)
        return Damaged("an AppleSingle or AppleDouble file of unknown version");
    const std::uint16_t count =
        little ? static_cast<std::uint16_t>(h[24] | h[25] << 8) : Be16(h + 24);
    std::vector<unsigned char> table(std::size_t{count} * 12);
    if (source.Read(26, table.data(), table.size()) != table.size())
        return Damaged("an AppleSingle file whose entry table runs past its end");
    TLayer layer;
    layer.Wrapper = version == 0x00010000 ? TWrapper::AppleSingle1 : TWrapper::AppleSingle2;
    layer.LittleEndian = little;
    bool data = false;
    if (!ReadEntries(source, table, little, layer, data))
        return Damaged("an AppleSingle entry runs past the file's end");
    if (dbl) {
        found.Layer = layer;
        found.Kind = TKind::AppleDouble;
        found.Content = "AppleDouble: the Mac metadata of the file beside it";
        // A type of four zero bytes is none, as the Finder shows it.
        if (!layer.Type.empty() && layer.Type != std::string(4, '\0'))
            found.Content += ", of type \"" + layer.Type + "\"";
        return found;
    }
    if (!data)
        return Damaged("an AppleSingle file without a data fork");
    found.Layer = layer;
    return found;
}

} // namespace sveltor::wrappers
