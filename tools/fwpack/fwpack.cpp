/*
 * Turns the command line into a call of one command function, whose return value becomes Main's
 * result. Help and version requests are answered before any command runs. The argument parser and
 * the passphrase and key loaders share one convention: they return false with a reason in error,
 * and fill their output only on success. Fail and UsageError print such reasons to standard error
 * and return the matching exit status, so a caller can return their result directly.
 */
#include "tools/fwpack/fwpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "tools/fwpack/commands.h"
#include "tools/fwpack/help.h"
#include "tools/fwpack/support.h"

namespace vorn::fwpack {

int Fail(const std::string& text) {
    std::fprintf(stderr, "fwpack: error: %s\n", text.c_str());
    return kExitFailure;
}

// Unlike Fail, this prints the overall usage after the message and returns kExitUsage, so scripts
// can tell a wrong command line from a failed operation.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "fwpack: error: %s\n%s", text.c_str(), OverallUsage().c_str());
    return kExitUsage;
}

// Sorts words into positionals, flags, single values and lists according to the option names
// passed in, which include the leading dashes. Results gather in a local Arguments, so out stays
// unchanged when a word is refused.
bool ParseArguments(const std::vector<std::string>& words,
                    const std::set<std::string>& valueOptions,
                    const std::set<std::string>& flagOptions, Arguments& out, std::string& error,
                    const std::set<std::string>& repeatableOptions) {
    Arguments parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        // The short form is rewritten before the lookup, so "-o a --output b" is refused as the
        // same option given twice.
        if (word == "-o") word = "--output";
        // A lone "-" or "--" counts as positional, and options after it are still recognised.
        if (word.size() < 2 || word.compare(0, 2, "--") != 0 || word == "--") {
            parsed.positional.push_back(word);
            continue;
        }
        std::string name = word;
        std::string value;
        bool inlineValue = false;
        // Only the first "=" splits the word: "--name=a=b" gives the name "--name" and the value
        // "a=b". inlineValue is kept apart from value so that "--name=" means an empty value and
        // does not swallow the next word.
        if (auto eq = word.find('='); eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inlineValue = true;
        }
        // A flag written with a value, such as "--flag=1", does not match here and, unless the
        // name is also in another set, ends up as an unknown option.
        if (flagOptions.count(name) && !inlineValue) {
            parsed.flags.insert(name);
        } else if (repeatableOptions.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= words.size()) {
                    error = name + " needs a value";
                    return false;
                }
                // The next word is taken whatever it looks like, even if it starts with dashes.
                // Advancing i keeps it from being parsed again as a word of its own.
                value = words[++i];
            }
            parsed.lists[name].push_back(value);
        } else if (valueOptions.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= words.size()) {
                    error = name + " needs a value";
                    return false;
                }
                value = words[++i];
            }
            if (parsed.values.count(name)) {
                error = name + " given twice";
                return false;
            }
            parsed.values[name] = value;
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    out = std::move(parsed);
    return true;
}

// Uses the first line only, without its newline. An empty line is refused because
// PassphraseCallback treats an empty passphrase as none given.
bool ReadPassphrase(const std::string& path, std::string& passphrase, std::string& error) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) {
        error = "cannot read a passphrase from the first line of " + path;
        return false;
    }
    passphrase = line;
    return true;
}

namespace {

// Hands OpenSSL the passphrase; with none, an encrypted key fails to load
// instead of prompting on the terminal.
int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* user) {
    const auto* passphrase = static_cast<const std::string*>(user);
    // Returning -1 tells OpenSSL that no passphrase is available. One longer than the buffer is
    // refused, since a truncated one would be a different passphrase. No terminating zero is
    // needed, as the length is returned.
    if (passphrase->empty() || passphrase->size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, passphrase->data(), passphrase->size());
    return static_cast<int>(passphrase->size());
}

// keygen writes NAME.pem and NAME.pub.pem.
std::string PrivateKeyBeside(const std::string& publicKey) {
    const std::string suffix = ".pub.pem";
    if (publicKey.size() > suffix.size() &&
        publicKey.compare(publicKey.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return " " + publicKey.substr(0, publicKey.size() - suffix.size()) +
               ".pem that fwpack keygen wrote beside it";
    }
    return " that fwpack keygen wrote with it (NAME.pem beside NAME.pub.pem)";
}

}  // namespace

bool LoadPrivateKey(const std::string& path, const std::string& passphrase,
                    upgrader::utils::EvpPkey& key, std::string& error) {
    upgrader::utils::UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) {
        error = "cannot read the signing key " + path + ": " + std::strerror(errno);
        return false;
    }
    // The callback receives its data through a non-const pointer, so it is given a local copy
    // instead of the caller's const string.
    std::string copy = passphrase;
    upgrader::utils::EvpPkey loaded(
        PEM_read_PrivateKey(file.get(), nullptr, PassphraseCallback, &copy));
    // Reached with a key that failed to load, this only improves the message. The first attempt
    // has moved the file position, so the file is rewound before it is tried as a public key.
    if (!loaded && std::fseek(file.get(), 0, SEEK_SET) == 0 &&
        upgrader::utils::EvpPkey(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr))) {
        error = path +
                " is a public key, which devices trust and which cannot sign; give --sign the "
                "private key" +
                PrivateKeyBeside(path);
        return false;
    }
    if (!loaded) {
        error = path + " holds no private key that can be read" +
                (passphrase.empty() ? " (an encrypted key needs --passphrase-file)"
                                    : " with that passphrase");
        return false;
    }
    // PEM_read_PrivateKey accepts other key types too, such as RSA, so the type is checked before
    // the key is handed over.
    if (EVP_PKEY_get_id(loaded.get()) != EVP_PKEY_ED25519) {
        error = path + " is not an Ed25519 key (make one with fwpack keygen)";
        return false;
    }
    key = std::move(loaded);
    return true;
}

namespace {

bool IsHelpWord(const std::string& word) {
    return word == "--help" || word == "-h" || word == "help";
}

// The overall usage, or one command's help, on standard output.
int PrintHelp(const std::string& command) {
    std::string text = OverallUsage();
    // An empty command skips the lookup and leaves the overall usage as the text to print.
    if (!command.empty() && !CommandHelp(command, text))
        return UsageError("unknown command " + command);
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

}  // namespace

int Main(int argc, char** argv) {
    RemoveStagedOutputsOnSignals();
    std::vector<std::string> words(argv + 1, argv + argc);
    // With no words at all, the usage goes to standard error with a usage status, whereas help
    // that was asked for goes to standard output and succeeds.
    if (words.empty()) {
        std::fputs(OverallUsage().c_str(), stderr);
        return kExitUsage;
    }
    if (words[0] == "--version" && words.size() == 1) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitOk;
    }
    // "fwpack help", "fwpack --help COMMAND", "fwpack COMMAND ... --help".
    if (IsHelpWord(words[0])) {
        if (words.size() > 2) return UsageError("help takes at most one command");
        return PrintHelp(words.size() == 2 ? words[1] : std::string());
    }
    const std::string command = words[0];
    words.erase(words.begin());
    // Looks through all remaining words before the command parses them, so help is shown even when
    // other options are wrong. The bare word "help" is not matched here, which leaves it usable as
    // an ordinary argument.
    if (std::any_of(words.begin(), words.end(),
                    [](const std::string& w) { return w == "--help" || w == "-h"; })) {
        return PrintHelp(command);
    }
    if (command == "manifest") return ManifestCommand(words);
    if (command == "package") return PackageCommand(words);
    if (command == "inspect") return InspectCommand(words);
    if (command == "diff") return DiffCommand(words);
    if (command == "keygen") return KeygenCommand(words);
    return UsageError("unknown command " + command);
}

}  // namespace vorn::fwpack
