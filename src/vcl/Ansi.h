// Text in the program's code page, and its conversion to and from Qt's strings.
#pragma once

#include <QString>

#include <string>

namespace sveltor {

// Texts of the core are bytes in the program's code page, the one its file names are
// in; Qt's file-name codec converts them both ways. Bytes that are not in it are shown
// as readably as they can be (see FromAnsi's body); what is shown is never turned back
// into a name, which lists keep as bytes.
QString FromAnsi(const std::string& bytes);
std::string ToAnsi(const QString& text);

} // namespace sveltor
