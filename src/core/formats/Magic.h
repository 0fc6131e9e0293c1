// What a file that is none of ours is, named by the system's file-type database.
#pragma once

#include <cstddef>
#include <string>

namespace sveltor {

// What the start of a file is, in the words of the system's file-type database (the
// file command's libmagic): "RIFF (little-endian) data, WAVE audio, ...". Empty when the
// database cannot be had or says nothing better than "data". Loads the database once, on
// the first call, and only then: a run that never names a file costs nothing.
std::string NameContent(const unsigned char* head, std::size_t length);

} // namespace sveltor
