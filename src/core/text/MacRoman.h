// Mac Roman, the code page of names on a classic Mac, turned into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace sveltor {

// The name in UTF-8. A '/' becomes ':', as macOS shows a Mac name with one: on a Mac ':'
// separates folders and '/' is a letter, here it is the other way round. Bytes below
// 0x20 stay as they are; whoever makes a file name of it must deal with them.
std::string MacRomanToUtf8(std::string_view name);

} // namespace sveltor
