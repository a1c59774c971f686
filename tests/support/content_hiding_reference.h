#pragma once
// What hiding SCRIPT and STYLE content makes of a whole page, worked out the plain way, for
// the tests and the fuzz target to hold the streaming hider to.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnovex::testing {

// The page with the content of every SCRIPT (and STYLE) element left out, found the plain way
// on the whole page: an opening tag whose name ends there, the first '>' behind it, and the
// first closing tag behind that whose name ends there too; without one, the rest is content.
inline std::string hidden_plainly(const std::string& page, bool script, bool style) {
    std::string low = page;
    for (char& c : low) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    auto name_ends = [&](std::size_t at) {
        return at < page.size() && page[at] != '\0' &&
               std::strchr(" \t\n\f\r/>", page[at]) != nullptr;
    };
    auto find_named = [&](std::string_view name, std::size_t from) {
        for (std::size_t at = low.find(name, from); at != std::string::npos;
             at = low.find(name, at + 1)) {
            if (name_ends(at + name.size())) {
                return at;
            }
        }
        return std::string::npos;
    };
    std::string out;
    std::size_t at = 0;
    while (at < page.size()) {
        const std::size_t script_at = script ? find_named("<script", at) : std::string::npos;
        const std::size_t style_at = style ? find_named("<style", at) : std::string::npos;
        const bool is_style = style_at < script_at;
        const std::size_t opener = is_style ? style_at : script_at;
        const std::size_t tag_end =
            opener == std::string::npos ? std::string::npos : page.find('>', opener);
        if (tag_end == std::string::npos) {
            out += page.substr(at);
            break;
        }
        out += page.substr(at, tag_end + 1 - at);
        at = find_named(is_style ? "</style" : "</script", tag_end + 1);
    }
    return out;
}

}  // namespace tarnovex::testing
