// A small JSON reader, for what helper programs such as lsar print.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sveltor {

// One JSON value. Numbers are kept as integers when they are whole, as lsar's are.
struct TJson {
    enum class TType { Null, Bool, Number, String, Array, Object };
    TType Type = TType::Null;
    bool Bool = false;
    double Number = 0;
    std::string String;
    std::vector<TJson> Array;
    std::map<std::string, TJson> Object;

    // The member name of an object, or null when there is none or this is no object.
    const TJson* Find(const std::string& name) const;
    // A member as text or as a whole number, or the fallback when it is not one.
    std::string Text(const std::string& name, const std::string& fallback = {}) const;
    std::int64_t Integer(const std::string& name, std::int64_t fallback = 0) const;
};

// Parses text, which must hold one value and nothing but white space around it. Empty
// when it is no JSON or nests deeper than 64 levels.
std::optional<TJson> ParseJson(std::string_view text);

} // namespace sveltor
