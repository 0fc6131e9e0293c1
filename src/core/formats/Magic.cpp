// What a file that is none of ours is, named by the system's file-type database.
#include "formats/Magic.h"

#include <magic.h>

#include <memory>

namespace sveltor {
namespace {

struct TMagicClose {
    void operator()(magic_t cookie) const noexcept { magic_close(cookie); }
};
using TMagic = std::unique_ptr<std::remove_pointer_t<magic_t>, TMagicClose>;

// The database, opened once; null when it cannot be.
magic_t Database() {
    static const TMagic cookie = [] {
        // No look into compressed data or inside archives: a name for the outside is
        // all a report needs, and it never runs an external program.
        TMagic opened(magic_open(MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR | MAGIC_ERROR));
        if (opened && magic_load(opened.get(), nullptr) != 0)
            opened.reset();
        return opened;
    }();
    return cookie.get();
}

} // namespace

std::string NameContent(const unsigned char* head, std::size_t length) {
    magic_t cookie = Database();
    if (cookie == nullptr || length == 0)
        return {};
    const char* text = magic_buffer(cookie, head, length);
    if (text == nullptr)
        return {};
    const std::string name = text;
    return name == "data" ? std::string() : name;
}

} // namespace sveltor
