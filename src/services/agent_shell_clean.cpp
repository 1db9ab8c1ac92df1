// Taking secrets out of lines that are shown.
#include <algorithm>
#include <string>

#include "base/text.h"
#include "services/agent_shell.h"

namespace {

constexpr std::string_view hidden = "***";
constexpr std::string_view secret_words[] = {"passw",   "passphrase", "passcode",   "pass", "pwd",
                                             "secret",  "token",      "credential", "cred", "apikey",
                                             "chiffre", "cookie",     "bearer",     "key",  "auth"};
// Folders and paths that only sound like secrets.
constexpr std::string_view harmless_names[] = {"pwd", "oldpwd", "ssh_auth_sock", "xauthority"};

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool names_secret(std::string_view name) {
    return std::any_of(std::begin(secret_words), std::end(secret_words),
                       [&](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

bool is_web_address(std::string_view text, size_t slashes) {
    const std::string scheme =
        lower(text.substr(slashes < 5 ? 0 : slashes - 5, std::min<size_t>(slashes, 5)));
    return scheme.ends_with("http") || scheme.ends_with("https");
}

// "scheme://user:password@host", and "https://token@host".
void hide_in_addresses(std::string* text) {
    for (size_t at = 0; (at = text->find("://", at)) != std::string::npos;) {
        const bool web = is_web_address(*text, at);
        at += 3;
        const size_t end = std::min(text->find_first_of(" \t/'\"<>", at), text->size());
        // A password may hold the "/" and the "@" that it should not.
        const size_t host =
            text->substr(0, std::min(text->find_first_of(" \t'\"<>", at), text->size())).rfind('@');
        const size_t colon = text->find(':', at);
        const bool user = host != std::string::npos && host > at;
        const bool password = user && colon != std::string::npos && colon < host;
        if (user && !password && web && text->find('/', at) > host) {
            text->replace(at, host - at, hidden);
        }
        if (!password) {
            at = end;
            continue;
        }
        text->replace(colon + 1, host - colon - 1, hidden);
        at = colon + hidden.size() + 1;
    }
}

// Where the value behind a name begins, or npos: "name=", "name: ", "-name value", "Bearer value".
size_t value_of(const std::string& low, size_t name_begin, size_t name_end) {
    size_t at = name_end;
    while (at < low.size() && (low[at] == '"' || low[at] == '\'')) {
        ++at;
    }
    const size_t blanks = low.find_first_not_of(" \t", at);
    if (blanks == std::string::npos) {
        return blanks;
    }
    if (low[blanks] == '=' || low[blanks] == ':') {
        return low.find_first_not_of(" \t", blanks + 1);
    }
    const bool option = low[name_begin] == '-';
    const bool scheme = low.substr(name_begin, name_end - name_begin) == "bearer";
    return blanks > at && (option || scheme) ? blanks : std::string::npos;
}

size_t value_end(const std::string& text, size_t begin) {
    const char quote = text[begin];
    if (quote == '"' || quote == '\'') {
        return std::min(text.find(quote, begin + 1), text.size());
    }
    for (const std::string_view scheme : {"bearer ", "basic ", "digest "}) {
        if (text.compare(begin, scheme.size(), scheme) == 0) {
            begin = std::min(text.find_first_not_of(' ', begin + scheme.size()), text.size());
        }
    }
    return std::min(text.find_first_of(" \t;&,\"'", begin), text.size());
}

// Names and values inside of a line, such as in a command line or in options of the virtual machine.
void hide_named_values(std::string* text, size_t from_here) {
    std::string low = lower(*text);
    for (size_t at = from_here; at < low.size();) {
        if (!is_word(low[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < low.size() && is_word(low[end])) {
            ++end;
        }
        const std::string_view name = std::string_view(low).substr(at, end - at);
        const size_t value = names_secret(name) ? value_of(low, at, end) : std::string::npos;
        if (value == std::string::npos) {
            at = end;
            continue;
        }
        const bool quoted = low[value] == '"' || low[value] == '\'';
        const size_t from = value + (quoted ? 1 : 0);
        const size_t to = std::max(value_end(low, value), from);
        text->replace(from, to - from, hidden);
        low.replace(from, to - from, hidden);
        at = from + hidden.size();
    }
}

}  // namespace

std::string as_clean_line(std::string_view line) {
    const size_t equals = line.find('=');
    const std::string name = lower(line.substr(0, equals));
    const bool harmless =
        equals != std::string_view::npos &&
        std::find(std::begin(harmless_names), std::end(harmless_names), name) != std::end(harmless_names);
    if (equals != std::string_view::npos && !harmless && names_secret(name)) {
        return std::string(line.substr(0, equals + 1)) + std::string(hidden);
    }
    std::string text(line);
    if (text.find("PRIVATE KEY") != std::string::npos) {
        text.resize(equals == std::string_view::npos ? 0 : equals + 1);
        return text + std::string(hidden);
    }
    hide_in_addresses(&text);
    hide_named_values(&text, harmless ? equals + 1 : 0);
    return text;
}
