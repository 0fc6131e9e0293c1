// The command-line tool's report: one line a file, as text or JSON, and the summary.
#pragma once

#include "Batch.h"

#include <string>

namespace sveltor::cli {

// A file name as GNU ls shows it on a terminal. It is unchanged when every character is
// printable in the locale's encoding. Otherwise it is in single quotes, and each run of
// control characters and bytes the encoding does not allow is written as $'...' with C
// escapes (\n, \t, \033, \377). So 'evil'$'\033''[31m' reaches the terminal as text,
// and a name is always one line.
std::string QuoteName(const std::string& name);

// A message for a terminal: every control character and byte the locale's encoding
// does not allow written as a C escape, the rest as it is.
std::string EscapeText(const std::string& text);

// A line of the human report: the quoted path, a colon and the escaped text.
std::string ReportLine(const TItemResult& result);

// One JSON object on one line, without the newline: path (as given), outcome, status,
// size, size_after, backup. Text that is not valid UTF-8 keeps its bytes: each such byte
// is written as \udcXX (0xDC00 plus the byte), as Python's surrogateescape reads it.
std::string JsonLine(const TItemResult& result);

} // namespace sveltor::cli
