/*
 * Hands a tool's arguments to getopt_long and sorts what comes back into option values, keyed by
 * each option's letter code, and positional words. Unknown options and missing arguments end in
 * Unsupported.
 */
#include "options.h"

#include <getopt.h>

#include "flashsim.h"

namespace flashsim {

Parsed ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    std::string shortSpec = ":";  // leading ':' reports a missing argument as ':'
    std::vector<option> longs;
    for (const OptionSpec& s : specs) {
        if (s.hasShort) {
            shortSpec += s.code;
            if (s.hasArg) shortSpec += ':';
        }
        // With a null flag pointer getopt_long returns s.code, so both spellings share one key.
        if (s.longName)
            longs.push_back(
                {s.longName, s.hasArg ? required_argument : no_argument, nullptr, s.code});
    }
    // getopt_long scans up to this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    // argv points into these strings, so words must stay unchanged while parsing runs.
    std::vector<std::string> words;
    words.push_back(g_tool);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    Parsed parsed;
    optind = 0;  // full re-initialisation of the GNU parser
    opterr = 0;
    int c;
    while ((c = getopt_long(static_cast<int>(words.size()), argv.data(), shortSpec.c_str(),
                            longs.data(), nullptr)) != -1) {
        if (c == '?') {
            // optopt is 0 for an unknown long option; the word itself is shown then.
            std::string shown = optopt ? std::string("-") + static_cast<char>(optopt)
                                       : argv[optind - 1];
            Unsupported("option " + shown);
        }
        if (c == ':')
            Unsupported("option " + std::string(argv[optind - 1]) + " without its argument");
        parsed.values[static_cast<char>(c)] = optarg ? optarg : "";
    }
    // getopt_long moves positional words to the end of argv, so they are read from there.
    for (int i = optind; i < static_cast<int>(words.size()); ++i)
        parsed.positional.push_back(argv[i]);
    return parsed;
}

}  // namespace flashsim
