// Test names made from the titles of table rows.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace sveltor::test {

// A test name made of text that may hold anything ("qt6ct-style", "Windows 9x"): its
// letters and digits only, each word after the first started in capitals, as GoogleTest
// takes nothing else in a name.
inline std::string CaseName(const std::string& text) {
    std::string name;
    bool wordStart = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 || (c & 0x80) != 0) {
            wordStart = !name.empty();
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        wordStart = false;
    }
    return name.empty() ? "Unnamed" : name;
}

// Names each case of a table after its Title, so a failure reads as the rule it breaks.
struct TCaseTitle {
    template <class TCase> std::string operator()(const testing::TestParamInfo<TCase>& row) const {
        return CaseName(row.param.Title);
    }
};

} // namespace sveltor::test
