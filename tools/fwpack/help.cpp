/*
 * Turns one constant table into the tool's help texts. A loop over the table gives the overall
 * usage, with a synopsis and a summary per command, and a search by name gives the full help of
 * one command. Both lay out their text through one helper that puts continuation lines under the
 * column where the first line began, so the table holds bare line breaks and no padding. Nothing
 * here parses a command line or prints: the callers get strings and decide where they go.
 */
#include "tools/fwpack/help.h"

#include <cstring>
#include <initializer_list>

#ifndef VORN_VERSION
#error "VORN_VERSION must be defined by the build (the project version)"
#endif

namespace vorn::fwpack {

namespace {

// Serves the help text only. The words a command accepts are given to ParseArguments in that
// command's own code, as inspect does with --keys and --json, so a new option has to be entered in
// both places to be accepted and described.
struct Option {
    const char* names;  // "--boot FILE" or "-o, --output FILE"
    const char* text;   // lines after the first start with '\n'
};

// The synopsis, like an option's text, has bare line breaks and no newline at its end, because the
// code that prints it adds the indentation and the last newline. The description goes out as it
// stands, so it has to break its own lines and end with a newline, or the "options:" heading moves
// up by a line.
struct Command {
    const char* name;
    const char* synopsis;  // after "fwpack NAME "
    const char* summary;   // one line for the overall usage
    const char* description;
    // An initializer_list only refers to its array. The arrays live as long as kCommands because
    // that table is initialised from them in place; a Command put together inside a function and
    // returned from it would point at an array that is gone.
    std::initializer_list<Option> options;
};

// The order here is the order in which OverallUsage lists the commands. Names have to be unique,
// since CommandHelp stops at the first match.
const Command kCommands[] = {
    {"manifest",
     "ROOTFS -o FILE [--boot BOARDS_FILE]\n"
     "[--mount-points LIST] [--previous OLD_DB]...\n"
     "[--threads N] [--level 0-6]",
     "describe a root filesystem and the boot images as a manifest",
     "Describes ROOTFS, a folder or a tarball of the tree, and the boot images of\n"
     "every board variant as a manifest database. The same tree, options and board\n"
     "file give the same bytes, whatever the number of threads.\n",
     {
         {"-o, --output FILE", "the manifest database to write"},
         {"--boot BOARDS_FILE", "the board description file: the kernel, device\n"
                                "tree, bootloader and environment of each board"},
         {"--mount-points LIST", "comma-separated mount points whose contents are\n"
                                 "left out (default /dev,/proc,/sys,/run,/tmp,/boot;\n"
                                 "\"\" for none)"},
         {"--previous OLD_DB", "the manifest of an earlier release a device may\n"
                               "be upgraded from (repeatable): what it has and\n"
                               "ROOTFS has not is recorded, and the upgrade\n"
                               "removes it while it is still as that release\n"
                               "shipped it"},
         {"--threads N", "compress on N threads, 1 to 256 (default: the\n"
                         "number of processors)"},
         {"--level 0-6", "the .xz preset (default 6)"},
     }},
    {"package",
     "--validator FILE --manifest DB -o udNAME\n"
     "[--sign KEY.pem [--passphrase-file FILE]]\n"
     "[--inner0 FILE] [--inner1 FILE] [--version N]\n"
     "[--upgrade-name TEXT] [--release-name TEXT]\n"
     "[--file-date TEXT] [--upgrade-id N]\n"
     "[--aux1 TEXT] [--aux2 TEXT] [--aux-word N]",
     "write an upgrade package, signed with --sign",
     "Writes an upgrade package: the header, inner files 0 and 1, the validator\n"
     "(inner file 2), the manifest (inner file 3) and, with --sign, the signature.\n"
     "The package is read back with the device's reader before it is put in place.\n",
     {
         {"--validator FILE", "the static rootcheck for the device (inner file 2)"},
         {"--manifest DB", "the manifest from fwpack manifest (inner file 3)"},
         {"-o, --output udNAME", "the package to write; the device takes names\n"
                                 "beginning with ud of packages larger than\n"
                                 "26214400 bytes"},
         {"--sign KEY.pem", "sign with this Ed25519 private key (fwpack keygen)"},
         {"--passphrase-file FILE", "the first line of FILE decrypts the signing key"},
         {"--inner0 FILE", "content of inner file 0, which the device does not\n"
                           "use (empty by default)"},
         {"--inner1 FILE", "content of inner file 1, likewise"},
         {"--version N", "the header's version, 0 to 65535 (default 1)"},
         {"--upgrade-name TEXT", "the header's upgrade name, at most 32 bytes"},
         {"--release-name TEXT", "the header's release name, at most 16 bytes"},
         {"--file-date TEXT", "the header's file date, at most 8 bytes (default:\n"
                              "the UTC date of SOURCE_DATE_EPOCH when set, else\n"
                              "today's, as YYYYMMDD)"},
         {"--upgrade-id N", "the header's upgrade ID, 0 to 4294967295 (default 0)"},
         {"--aux1 TEXT", "the header's auxiliary text 1, at most 8 bytes"},
         {"--aux2 TEXT", "the header's auxiliary text 2, at most 8 bytes"},
         {"--aux-word N", "the header's auxiliary word, 0 to 4294967295"},
     }},
    {"inspect",
     "FILE [--keys DIR] [--json]",
     "show a package (header, inner files, digests, signature) or a manifest",
     "Shows a package (header fields, inner files with their digests, the\n"
     "signature) or a manifest (counts, board variants and their images).\n",
     {
         {"--keys DIR", "check the signature against the *.pem public keys\n"
                        "in DIR, as the device does"},
         {"--json", "print the report as one JSON document\n"
                    "(docs/json.md)"},
     }},
    {"diff",
     "ROOTFS DB [--mount-points LIST] [--json]",
     "what rootcheck would change on a device whose root were ROOTFS",
     "Shows what rootcheck would change on a device whose root file system were\n"
     "ROOTFS (a folder or a tarball), grouped by kind of change, and the number of\n"
     "changes. Entries of ROOTFS that DB has no row for are listed too: \"removed by\n"
     "the upgrade\" where DB records them as dropped by the release and they are as\n"
     "an earlier release shipped them, otherwise \"kept: not in the manifest\".\n"
     "Exits 1 when a file of ROOTFS could not be read and so not\n"
     "compared (listed under \"not compared\"; the report is incomplete).\n",
     {
         {"--mount-points LIST", "the mount points whose contents are not read\n"
                                 "(default: the manifest's own mount points, none\n"
                                 "for a manifest that lists none; \"\" for none)"},
         {"--json", "print the differences as one JSON document\n"
                    "(docs/json.md)"},
     }},
    {"keygen",
     "-o NAME [--passphrase-file FILE]",
     "make an Ed25519 key pair: NAME.pem and NAME.pub.pem",
     "Makes an Ed25519 key pair: NAME.pem, the private key (mode 0600), and\n"
     "NAME.pub.pem, the public key for the devices' trusted key folder. Existing\n"
     "key files are never replaced.\n",
     {
         {"-o, --output NAME", "the name of the two key files, without .pem"},
         {"--passphrase-file FILE", "encrypt the private key with the first line of\n"
                                    "FILE"},
     }},
};

// Counted from the start of the line, with the two leading spaces of an option included. The
// longest names in the table, such as "--passphrase-file FILE" with 22 characters, come to 24 with
// those spaces and so just leave the gap of two.
constexpr std::size_t kOptionColumn = 26;

// The first line gets no padding, as the caller has already brought the output to the column. A
// newline is followed by padding only when more text comes after it, so a text that ends in a
// newline leaves no trailing spaces behind.
void AppendIndented(std::string& out, const char* text, std::size_t column) {
    for (const char* p = text; *p; ++p) {
        out += *p;
        if (*p == '\n' && p[1]) out.append(column, ' ');
    }
}

}  // namespace

std::string OverallUsage() {
    std::string out = "usage: fwpack COMMAND [ARGS]\n"
                      "       fwpack --help | --version | COMMAND --help\n\n";
    for (const Command& c : kCommands) {
        out += "  ";
        out += c.name;
        out += ' ';
        // The column is the width of what this line already holds: two spaces, the name and one
        // space. For "manifest" that is 2 + 8 + 1 = 11, so the later synopsis lines start under
        // ROOTFS.
        AppendIndented(out, c.synopsis, 2 + std::strlen(c.name) + 1);
        out += "\n      ";
        out += c.summary;
        out += '\n';
    }
    return out;
}

// The name has to match exactly, without abbreviations or case folding. The result is built in a
// local string and assigned at the end, so text keeps its old value when the command is unknown.
bool CommandHelp(const std::string& command, std::string& text) {
    for (const Command& c : kCommands) {
        if (command != c.name) continue;
        std::string out = std::string("usage: fwpack ") + c.name + ' ';
        // At this point out holds just the first line's beginning, so its size is the column: 14
        // for "usage: fwpack ", 8 for "manifest" and 1 for the space give 23. The size is passed
        // by value and stays fixed while the call makes out longer.
        AppendIndented(out, c.synopsis, out.size());
        out += "\n\n";
        out += c.description;
        out += "\noptions:\n";
        for (const Option& o : c.options) {
            std::string line = std::string("  ") + o.names;
            // Pads up to the text column but keeps at least two spaces after a name that reaches
            // too far. "  --mount-points LIST" is 21 wide and gets 5 spaces; a line of 25 would
            // get 2, and its text would start at 27 while its later lines stay at 26.
            line.append(line.size() + 2 > kOptionColumn ? 2 : kOptionColumn - line.size(), ' ');
            out += line;
            AppendIndented(out, o.text, kOptionColumn);
            out += '\n';
        }
        text = out;
        return true;
    }
    return false;
}

// VORN_VERSION has to expand to a string literal, quotes included, because it is appended to a
// std::string; a bare version number would not compile.
std::string VersionText() { return std::string("fwpack ") + VORN_VERSION + "\n"; }

}  // namespace vorn::fwpack
