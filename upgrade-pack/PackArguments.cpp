/*
 * Turns the words of an upgrade-pack command line into an Invocation and supplies the usage texts.
 * ParseArguments first takes out the options without a value, which may stand before or after the
 * command, and then hands the remaining words to ParseCreate or ParseCheck, or reads them by
 * position for extract and keygen. TakesValue keeps an option and its value together in that first
 * pass, so it must know each option that has a value. A failure returns false with a one-line
 * reason in problem and may leave the Invocation partly filled. Files are only named here, not
 * opened.
 */
#include "upgrade-pack/PackArguments.h"

#include <limits>

#include "upgradeFile/PackageSignature.h"

namespace vexo::upgradePack {

namespace {

// Said under every usage: how numbers are written and where -q goes.
constexpr const char* kCommon =
    "Numbers are decimal or 0x-prefixed hexadecimal. -q drops the lines the router's\n"
    "reader logs (to standard error), the line in which sign and verify --format-only\n"
    "say what they did and the progress line on a terminal; -q, -h|--help and --version\n"
    "may stand before or after the command. See upgrade-pack(1).\n";

// Each command's usage, shown by COMMAND --help and after a usage error of it.
struct CommandUsage {
    // Compared whole and case-sensitively with the command word, so it must be spelled as in
    // ParseArguments.
    const char* name;
    // Must end in a newline, since kCommon is appended directly.
    const char* text;
};

// The defaults named in these texts (counter 0, format 2) are not set by the parser: an option
// that is absent leaves the Invocation's value as it was. A changed default has to be changed here
// as well.
const CommandUsage kCommandUsages[] = {
    {"create",
     "usage: upgrade-pack [-q] create OUT [--header FIELD=VALUE]...\n"
     "           --file NAME=PATH [--extraValue1 N] [--extraValue2 N] [--file ...]...\n"
     "           [--sign-key PRIVATE [--security-counter N] [--trailer-format 1|2]]\n"
     "Writes the package OUT; its inner files are numbered from 0 in the order given.\n"
     "  --header FIELD=VALUE   FIELD is version, upgradeName, releaseName, fileDate,\n"
     "                         upgradeId, extraText1, extraText2 or extraValue; unset\n"
     "                         fields are empty or 0\n"
     "  --file NAME=PATH       the next inner file: its name and the file it holds\n"
     "  --extraValue1 N, --extraValue2 N\n"
     "                         the free numbers of the --file before them\n"
     "  --sign-key PRIVATE     write the package signed, as sign does\n"
     "  --security-counter N   the signature's security counter (default 0)\n"
     "  --trailer-format 1|2   the signature's trailer format (default 2; format 1\n"
     "                         carries no counter, for keyed routers that know only it)\n"},
    {"info",
     "usage: upgrade-pack [-q] info [--json] [--key PUBLIC]... [--min-security-counter N] FILE\n"
     "Shows the header fields, every inner file, the signature and whether the router\n"
     "would accept the package; exit status 0 when the reader accepts it.\n"
     "  --json                    one JSON document, for release pipelines\n"
     "  --key PUBLIC              check the signature as a router built with these keys\n"
     "  --min-security-counter N  as such a router whose security counter is N\n"},
    {"verify",
     "usage: upgrade-pack [-q] verify [--format-only] [--key PUBLIC]...\n"
     "           [--min-security-counter N] FILE\n"
     "Exits 0 only when the router would install the package: its size, format, inner\n"
     "files 3 and 4 and, with --key, its signature and security counter.\n"
     "  --format-only             the format rule alone (with --key the signature and\n"
     "                            counter rules too)\n"
     "  --key PUBLIC              as a router built with these keys (a key file may hold\n"
     "                            several)\n"
     "  --min-security-counter N  as such a router whose security counter is N\n"},
    {"extract",
     "usage: upgrade-pack [-q] extract FILE INDEX DEST\n"
     "Verifies the package, then copies the content of inner file INDEX to DEST.\n"},
    {"keygen",
     "usage: upgrade-pack keygen PRIVATE PUBLIC\n"
     "Makes an Ed25519 key pair as PEM: PRIVATE is 0600, PUBLIC under the umask;\n"
     "an existing file is never overwritten.\n"},
    {"sign",
     "usage: upgrade-pack [-q] sign PACKAGE --key PRIVATE [--security-counter N]\n"
     "           [--trailer-format 1|2]\n"
     "Signs a valid package, replacing a signature it has.\n"
     "  --key PRIVATE          the private key (keygen's PRIVATE, 0600)\n"
     "  --security-counter N   the signature's security counter (default 0)\n"
     "  --trailer-format 1|2   the trailer format (default 2; format 1 carries no\n"
     "                         counter, for keyed routers that know only it)\n"},
};

// The tool's usage: every command in one line.
constexpr const char* kToolUsage =
    "usage: upgrade-pack [-q|--quiet] COMMAND ...\n"
    "       upgrade-pack -h|--help | --version\n"
    "  create OUT --file NAME=PATH...   write a package (and sign it)\n"
    "  info FILE                        show a package and what the router says to it\n"
    "  verify FILE                      exit 0 when the router would install it\n"
    "  extract FILE INDEX DEST          copy the content of an inner file\n"
    "  keygen PRIVATE PUBLIC            make a key pair\n"
    "  sign PACKAGE --key PRIVATE       sign a package\n"
    "upgrade-pack COMMAND --help shows a command's options.\n";

}  // namespace

// An empty or unknown command gets the usage of the whole tool, so the result is never empty.
std::string UsageOf(const std::string& command) {
    for (const CommandUsage& usage : kCommandUsages) {
        if (command == usage.name) {
            return std::string(usage.text) + kCommon;
        }
    }
    return std::string(kToolUsage) + kCommon;
}

namespace {

// The options that take no value; they may stand anywhere among the
// command's arguments, except in the place of an option's value.
bool TakeFlag(const std::string& arg, Invocation& invocation, bool& help, bool& version) {
    // The flags are only ever set, not cleared, so giving one twice does no harm.
    if (arg == "-q" || arg == "--quiet") {
        invocation.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
        help = true;
    } else if (arg == "--version") {
        version = true;
    } else {
        // False means the word was not consumed: the caller takes it as the command or keeps it as
        // an argument.
        return false;
    }
    return true;
}

// Tells whether the word after this option is its value under this command. In "sign P --key -q"
// the -q is therefore the name of a key file and does not make the run quiet. An option that
// belongs to another command gives false and is later treated as an ordinary word. A new option
// with a value must be added here, or a value that looks like a flag would be taken out of the
// arguments.
bool TakesValue(const std::string& command, const std::string& option) {
    if (option == "--key") {
        return command == "sign" || command == "verify" || command == "info";
    }
    if (option == "--security-counter" || option == "--trailer-format") {
        return command == "sign" || command == "create";
    }
    if (option == "--min-security-counter") {
        return command == "verify" || command == "info";
    }
    // What is left are the options of create alone; an unknown option gives false under each
    // command.
    return command == "create" &&
           (option == "--header" || option == "--file" || option == "--extraValue1" ||
            option == "--extraValue2" || option == "--sign-key");
}

// Gives 0 to 15, or -1 for any other character. It does not know the base, so ParseNumber has to
// refuse a to f in a decimal number.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal or 0x-prefixed hexadecimal, no sign, no spaces, at most max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // A bare "0x" is not long enough to count as hexadecimal; it is read as decimal and fails at
    // the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hex ? 16 : 10;
    const size_t start = hex ? 2 : 0;
    // Only an empty text ends here, as a hexadecimal one has at least one character after its
    // prefix.
    if (text.size() == start) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return false;
        }
        // Tested before the multiplication, so that result can neither wrap nor pass max. With max
        // 65535 and result 6553, the digit 5 gives (65535 - 5) / 10 = 6553 and is taken; the digit
        // 6 gives 6552 and is refused. The subtraction needs max to be at least 15, which holds
        // for the callers here: their smallest is 65535.
        if (result > (max - static_cast<unsigned>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<unsigned>(digit);
    }
    // Written only on success; a refused text leaves the caller's value alone.
    value = result;
    return true;
}

// Adds the message to ParseNumber: the label, the text as typed and the range, as in: version
// "70000" is not a number from 0 to 65535. Malformed and too large numbers read the same. Callers
// with an option pass it without its two dashes.
bool ParseNumberOption(const std::string& label, const std::string& text, uint64_t max,
                       uint64_t& value, std::string& problem) {
    if (!ParseNumber(text, max, value)) {
        problem = label + " \"" + text + "\" is not a number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

// Which of the trailer's options of sign and create, --security-counter and
// --trailer-format, were given; each may be given once.
struct TrailerOptions {
    // Kept apart from the number because 0 is a counter one may ask for: the value alone could not
    // tell a given 0 from none.
    bool counterGiven = false;
    bool formatGiven = false;
};

bool IsTrailerOption(const std::string& option) {
    return option == "--security-counter" || option == "--trailer-format";
}

// Takes one of the trailer's options (IsTrailerOption); false for one given
// twice or a value out of its range.
bool TakeTrailerOption(const std::string& option, const std::string& value, TrailerOptions& given,
                       TrailerChoice& choice, std::string& problem) {
    // Whatever is not the counter is handled as the format, so callers must ask IsTrailerOption
    // first.
    const bool counter = option == "--security-counter";
    // A reference into the caller's struct, so that the mark set below is still there when the
    // next option is taken.
    bool& seen = counter ? given.counterGiven : given.formatGiven;
    if (seen) {
        problem = option + " is given twice";
        return false;
    }
    seen = true;
    uint64_t number = 0;
    if (counter) {
        if (!ParseNumberOption(option.substr(2), value, std::numeric_limits<uint64_t>::max(),
                               number, problem)) {
            return false;
        }
        choice.securityCounter = number;
        return true;
    }
    // The 16-bit limit makes the cast below lossless. A malformed number and a format that does
    // not exist share one message, since a range would mislead here.
    if (!ParseNumber(value, std::numeric_limits<uint16_t>::max(), number) ||
        (number != upgradeFile::signature::kFormat1 &&
         number != upgradeFile::signature::kFormat2)) {
        problem = "trailer-format \"" + value + "\" is not 1 or 2";
        return false;
    }
    choice.format = static_cast<uint16_t>(number);
    return true;
}

// A format 1 trailer has no place for a counter: one asked for would be lost.
bool CheckTrailerOptions(const TrailerOptions& given, const TrailerChoice& choice,
                         std::string& problem) {
    // Needs both options at once, and they may come in either order, so it runs after the last
    // argument. A counter given as 0 is refused with format 1 too.
    if (given.counterGiven && choice.format == upgradeFile::signature::kFormat1) {
        problem = "trailer format 1 carries no security counter";
        return false;
    }
    return true;
}

// Splits at the first equals sign: "a=b=c" gives the key "a" and the value "b=c". So a path or a
// field's text may hold further equals signs, but a key cannot. An empty key or value passes here
// and is left to the caller; without an equals sign both outputs stay untouched.
bool SplitAssignment(const std::string& text, std::string& key, std::string& value) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    key = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// Sets one field by its case-sensitive name. Numbers are limited to the width of their field, 16
// bits for version and 32 for upgradeId and extraValue, so the casts lose nothing. Texts are taken
// as they are, empty ones included; their length is not checked here.
bool SetHeaderField(HeaderFields& fields, const std::string& field, const std::string& value,
                    std::string& problem) {
    constexpr uint64_t k16 = std::numeric_limits<uint16_t>::max();
    constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
    uint64_t number = 0;
    if (field == "version") {
        if (!ParseNumberOption(field, value, k16, number, problem))
            return false;
        fields.version = static_cast<uint16_t>(number);
    } else if (field == "upgradeName") {
        fields.upgradeName = value;
    } else if (field == "releaseName") {
        fields.releaseName = value;
    } else if (field == "fileDate") {
        fields.fileDate = value;
    } else if (field == "upgradeId") {
        if (!ParseNumberOption(field, value, k32, number, problem))
            return false;
        fields.upgradeId = static_cast<uint32_t>(number);
    } else if (field == "extraText1") {
        fields.extraText1 = value;
    } else if (field == "extraText2") {
        fields.extraText2 = value;
    } else if (field == "extraValue") {
        if (!ParseNumberOption(field, value, k32, number, problem))
            return false;
        fields.extraValue = static_cast<uint32_t>(number);
    } else {
        problem = "unknown header field \"" + field + "\"";
        return false;
    }
    return true;
}

// Reads the package name and then strict pairs of option and value. Rules that concern several
// options wait until after the loop, because the options may come in any order, apart from the
// extra values, which belong to the --file before them.
bool ParseCreate(const std::vector<std::string>& args, Invocation& invocation,
                 std::string& problem) {
    if (args.empty()) {
        problem = "create needs the package to write";
        return false;
    }
    // OUT is found by its place: the first word is the package, whatever it looks like.
    invocation.package = args[0];
    std::vector<std::string> seenFields;
    TrailerOptions trailerOptions;
    // Steps by two. This stays aligned because ParseArguments has already removed flags such as -q
    // that stood between the pairs.
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        // Asked before the option is looked at, so an unknown word at the very end is also
        // reported as lacking a value.
        if (i + 1 >= args.size()) {
            problem = option + " needs a value";
            return false;
        }
        const std::string& argument = args[i + 1];
        std::string key;
        std::string value;
        if (option == "--header") {
            if (!SplitAssignment(argument, key, value)) {
                problem = "--header takes FIELD=VALUE, not \"" + argument + "\"";
                return false;
            }
            // A repeated field is an error rather than a silent overwrite, even when both values
            // are equal.
            for (const std::string& seen : seenFields) {
                if (seen == key) {
                    problem = "header field " + key + " is given twice";
                    return false;
                }
            }
            seenFields.push_back(key);
            if (!SetHeaderField(invocation.header, key, value, problem)) {
                return false;
            }
        } else if (option == "--file") {
            // The path must not be empty, but the name may be: "=fw.bin" is taken, "fw=" is not.
            if (!SplitAssignment(argument, key, value) || value.empty()) {
                problem = "--file takes NAME=PATH, not \"" + argument + "\"";
                return false;
            }
            // The place in this list is the number of the inner file, so the order of the --file
            // options matters. Both extra values are 0 until an option after it sets them.
            invocation.files.push_back({key, value, 0, 0});
        } else if (option == "--extraValue1" || option == "--extraValue2") {
            if (invocation.files.empty()) {
                problem = option + " must follow the --file it belongs to";
                return false;
            }
            uint64_t number = 0;
            if (!ParseNumberOption(option.substr(2), argument, std::numeric_limits<uint32_t>::max(),
                                   number, problem)) {
                return false;
            }
            // The last file so far is the one meant. If the same option comes twice for one file,
            // the later value stands.
            InnerFileSource& file = invocation.files.back();
            uint32_t& target = option == "--extraValue1" ? file.extraValue1 : file.extraValue2;
            target = static_cast<uint32_t>(number);
        } else if (option == "--sign-key") {
            // An empty signingKey can stand for "not given yet" only because an empty name is
            // refused just below.
            if (!invocation.signingKey.empty()) {
                problem = "--sign-key is given twice";
                return false;
            }
            // An empty name (an unset variable) must not make an unsigned package.
            if (argument.empty()) {
                problem = "--sign-key needs the name of a key file";
                return false;
            }
            invocation.signingKey = argument;
        } else if (IsTrailerOption(option)) {
            if (!TakeTrailerOption(option, argument, trailerOptions, invocation.trailer, problem)) {
                return false;
            }
        } else {
            problem = "unknown option \"" + option + "\"";
            return false;
        }
    }
    if (invocation.files.empty()) {
        problem = "a package needs at least one inner file";
        return false;
    }
    // Checked only now, since --sign-key may come after the options that depend on it.
    if ((trailerOptions.counterGiven || trailerOptions.formatGiven) &&
        invocation.signingKey.empty()) {
        problem = "--security-counter and --trailer-format go with --sign-key";
        return false;
    }
    return CheckTrailerOptions(trailerOptions, invocation.trailer, problem);
}

// The options of info, verify and sign, and the one file named beside them.
bool ParseCheck(const std::string& command, const std::vector<std::string>& args,
                Invocation& invocation, std::string& problem) {
    // Every word that is not an option of this command ends up here, and the count is checked
    // after the loop. An unknown option does too: "verify --fast PKG" leaves two words and fails
    // as a wrong number of arguments.
    std::vector<std::string> files;
    TrailerOptions trailerOptions;
    // Like the marks in TrailerOptions, this tells a floor given as 0 from none.
    bool floorGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // --key has its own branch below, because it takes a name instead of a number and may be
        // repeated for info and verify.
        if (TakesValue(command, args[i]) && args[i] != "--key") {
            // ParseArguments passes on an option that stands last without its value; this is where
            // it is reported.
            if (i + 1 >= args.size()) {
                problem = args[i] + " needs a value";
                return false;
            }
            const std::string& option = args[i];
            // Moves i onto the value, so that the loop's own step goes on to the word after it.
            const std::string& value = args[++i];
            if (IsTrailerOption(option)) {
                if (!TakeTrailerOption(option, value, trailerOptions, invocation.trailer,
                                       problem)) {
                    return false;
                }
                continue;
            }
            // Only --min-security-counter gets this far: TakesValue allows info and verify no
            // other option with a value besides --key, and those of sign were handled above.
            if (floorGiven) {
                problem = option + " is given twice";
                return false;
            }
            floorGiven = true;
            if (!ParseNumberOption(option.substr(2), value, std::numeric_limits<uint64_t>::max(),
                                   invocation.minSecurityCounter, problem)) {
                return false;
            }
        } else if (args[i] == "--key") {
            if (i + 1 >= args.size()) {
                problem = "--key needs a value";
                return false;
            }
            // As with --sign-key, an empty name is an error and does not count as no key.
            if (args[++i].empty()) {
                problem = "--key needs the name of a key file";
                return false;
            }
            invocation.keys.push_back(args[i]);
        } else if (args[i] == "--json" && command == "info") {
            // Under verify or sign, --json does not match and is counted as a file name; the same
            // goes for --format-only outside verify.
            invocation.json = true;
        } else if (args[i] == "--format-only" && command == "verify") {
            invocation.formatOnly = true;
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 1) {
        problem = "wrong number of arguments for " + command;
        return false;
    }
    invocation.package = files[0];
    // The keys list serves two purposes: for sign it holds the one private key to sign with, for
    // info and verify the public keys to check against. Neither none nor two will do for sign.
    if (command == "sign" && invocation.keys.size() != 1) {
        problem = "sign takes one --key PRIVATE";
        return false;
    }
    // Only a verified signature vouches for a package's counter.
    if (floorGiven && invocation.keys.empty()) {
        problem = "--min-security-counter goes with --key";
        return false;
    }
    // For info and verify nothing was marked as given, so this passes.
    return CheckTrailerOptions(trailerOptions, invocation.trailer, problem);
}

}  // namespace

// Expects the words after the program's name: the first is already a flag or the command. On
// false, problem holds the reason, and commandName is set whenever there was a command word, even
// an unknown one, so that the fitting usage can be looked up with UsageOf.
bool ParseArguments(const std::vector<std::string>& args, Invocation& invocation,
                    std::string& problem) {
    bool help = false;
    bool version = false;
    size_t first = 0;
    // Stops at the first word that is no flag; that word is the command. An unknown option in this
    // place is therefore reported as an unknown command.
    while (first < args.size() && TakeFlag(args[first], invocation, help, version)) {
        ++first;
    }
    std::string command;
    std::vector<std::string> rest;
    if (first < args.size()) {
        command = args[first];
        invocation.commandName = command;
        for (size_t i = first + 1; i < args.size(); ++i) {
            // The pair is kept whole so that its value is not searched for flags: "sign P --key
            // -h" names a key file "-h" and does not ask for help. An option that stands last has
            // no value to protect and is passed on alone for the command's parser to refuse.
            if (TakesValue(command, args[i]) && i + 1 < args.size()) {
                rest.push_back(args[i]);
                rest.push_back(args[++i]);
            } else if (!TakeFlag(args[i], invocation, help, version)) {
                rest.push_back(args[i]);
            }
        }
    }
    // Asked anywhere, help and the version are all that is done.
    if (help || version) {
        // Help wins when both are asked for. This comes before the command is checked, so "create
        // --help" does not complain that files are missing; commandName still says which command
        // was meant.
        invocation.command = help ? Command::Help : Command::Version;
        return true;
    }
    // An empty word in the place of the command counts as none.
    if (command.empty()) {
        problem = "no command given";
        return false;
    }
    if (command == "create") {
        invocation.command = Command::Create;
        return ParseCreate(rest, invocation, problem);
    }
    if (command == "info" || command == "verify" || command == "sign") {
        invocation.command = command == "info"     ? Command::Info
                             : command == "verify" ? Command::Verify
                                                   : Command::Sign;
        return ParseCheck(command, rest, invocation, problem);
    }
    // A wrong count does not fail here but falls through to the common message below.
    if (command == "extract" && rest.size() == 3) {
        uint64_t index = 0;
        // The message is the same for a malformed number and one beyond 32 bits. Whether the
        // package has such an inner file is not known at this point.
        if (!ParseNumber(rest[1], std::numeric_limits<uint32_t>::max(), index)) {
            problem = "INDEX \"" + rest[1] + "\" is not a number";
            return false;
        }
        invocation.command = Command::Extract;
        invocation.package = rest[0];
        invocation.index = static_cast<uint32_t>(index);
        invocation.destination = rest[2];
        return true;
    }
    if (command == "keygen" && rest.size() == 2) {
        invocation.command = Command::Keygen;
        invocation.privateKey = rest[0];
        invocation.publicKey = rest[1];
        return true;
    }
    // Must come after the two branches above: with the right count they have already returned, so
    // only a wrong count is left.
    if (command == "extract" || command == "keygen") {
        problem = "wrong number of arguments for " + command;
        return false;
    }
    problem = "unknown command \"" + command + "\"";
    return false;
}

}  // namespace vexo::upgradePack
