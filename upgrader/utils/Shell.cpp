#include "upgrader/utils/Shell.h"

#include <cstdlib>
#include <cstring>

namespace vexo::upgrader::utils {

namespace {

// Characters that no shell position gives a meaning; '~' and '=' are left
// out, as they can at the start of a word.
constexpr const char* kLiteralPunctuation = "_-./,:@%+";

bool IsLiteral(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr(kLiteralPunctuation, c) != nullptr);
}

}  // namespace

int RunShellCommand(const std::string& command) { return std::system(command.c_str()); }

std::string ShellWord(const std::string& text) {
    bool literal = !text.empty();
    for (const char c : text) {
        literal = literal && IsLiteral(c);
    }
    if (literal) {
        return text;
    }
    std::string word = "'";
    for (const char c : text) {
        // A quote cannot stand inside single quotes: close, escape it, reopen.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

}  // namespace vexo::upgrader::utils
