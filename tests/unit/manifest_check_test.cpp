/*
 * Runs SQL scripts into an in-memory SQLite database and asks the manifest check to judge the
 * result. Sound manifests must pass without the message being written to; broken ones must be
 * refused with an exact message. Each refusal case starts from the sound base script, adds the
 * extension script where the case asks for it and runs its own SQL last, so a defect can build on
 * or undo what came before. One parameterised test serves the base, extension and dropped rules
 * alike.
 */
#include "manifest/check.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handles.h"

namespace {

using vorn::manifest::CheckManifest;
using vorn::manifest::CheckManifestDatabase;
using vorn::manifest::DetectExtensions;
using vorn::manifest::Extensions;

// The refusal test puts this in front of the expected text, so the cases hold only what differs.
constexpr char kPrefix[] = "Manifest rejected before any change: ";
// Carries its own SQL quotes so that it can be joined straight into a VALUES list. It has the form
// of a digest, 40 lower-case hex digits, but kBase pairs the same digits with a three-byte blob
// and File with a one-byte one: a pass proves the form, not that the digest fits the content.
// Perms in the scripts are decimal: 493 is 0755, 420 is 0644 and 511 is 0777.
constexpr char kDigest[] = "'0123456789abcdef0123456789abcdef01234567'";

// A small sound manifest; with the extension, every extension table and
// column holds a sound row too.
const char kBase[] = R"(
CREATE TABLE dirs(path TEXT NOT NULL, perm INTEGER);
CREATE TABLE files(path TEXT NOT NULL, perm INTEGER, sha1sum TEXT NOT NULL, size INTEGER, file BLOB);
CREATE TABLE links(path TEXT NOT NULL, target TEXT NOT NULL);
CREATE TABLE systemFile(id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha1sum TEXT NOT NULL,
                        file BLOB, size INTEGER);
INSERT INTO dirs VALUES('/', 493), ('/opt', 493), ('/opt/app', 493), ('/dev', 493), ('/tmp', 511),
                       ('/boot', 493);
INSERT INTO files VALUES('/opt/app/run', 493, '0123456789abcdef0123456789abcdef01234567', 3, x'fd377a');
INSERT INTO files VALUES('/opt/app/empty', 420, 'da39a3ee5e6b4b0d3255bfef95601890afd80709', 0, NULL);
INSERT INTO links VALUES('/opt/app/sh', '/bin/busybox');
INSERT INTO systemFile VALUES(1, 'zImage', '0123456789abcdef0123456789abcdef01234567', x'00', 1);
)";

// Has to run after kBase, whose tables it alters. Columns added by ALTER TABLE are NULL in the
// rows already there, so the sound case also shows that a NULL mode, uid or gid passes. For
// /opt/app/run, mode 2541 is 2048 + 493, or 04755, and 2541 & 0777 gives back its perm of 493.
// Both mount points have dirs rows in kBase, as the rules demand, and x'' is an empty blob, not
// NULL.
const char kExtension[] = R"(
CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);
INSERT INTO manifestInfo VALUES('rootfs', '1');
ALTER TABLE dirs ADD COLUMN mode INTEGER;
ALTER TABLE dirs ADD COLUMN uid INTEGER;
ALTER TABLE dirs ADD COLUMN gid INTEGER;
ALTER TABLE files ADD COLUMN mode INTEGER;
ALTER TABLE files ADD COLUMN uid INTEGER;
ALTER TABLE files ADD COLUMN gid INTEGER;
ALTER TABLE links ADD COLUMN uid INTEGER;
ALTER TABLE links ADD COLUMN gid INTEGER;
UPDATE files SET mode = 2541, uid = 0, gid = 50 WHERE path = '/opt/app/run';
CREATE TABLE nodes(path TEXT, kind TEXT, major INTEGER, minor INTEGER, mode INTEGER, uid INTEGER,
                   gid INTEGER);
INSERT INTO nodes VALUES('/opt/app/null', 'char', 1, 3, 438, 0, 0), ('/opt/app/fifo', 'fifo', 0, 0, NULL, NULL, NULL);
CREATE TABLE hardlinks(path TEXT, target TEXT);
INSERT INTO hardlinks VALUES('/opt/app/run2', '/opt/app/run');
CREATE TABLE xattrs(path TEXT, name TEXT, value BLOB);
INSERT INTO xattrs VALUES('/opt/app/run', 'security.capability', x'0100'), ('/opt/app', 'user.note', x'');
CREATE TABLE mountPoints(path TEXT);
INSERT INTO mountPoints VALUES('/dev'), ('/tmp');
)";

// SQLite gives each :memory: connection a database of its own, so cases cannot see each other's
// rows, and the data lasts only as long as db_ keeps the connection.
class Database {
public:
    // Runs the scripts in the order given, so later ones may rely on earlier tables and rows. A
    // constructor cannot use the fatal ASSERT_ macros, which return from the function; errors are
    // recorded with ADD_FAILURE and the remaining scripts still run.
    explicit Database(const std::vector<std::string>& scripts) {
        sqlite3* raw = nullptr;
        if (sqlite3_open(":memory:", &raw) != SQLITE_OK) ADD_FAILURE() << "cannot open";
        // sqlite3_open can hand back a handle even when it fails, so db_ takes it in both cases.
        db_.reset(raw);
        for (const std::string& sql : scripts) {
            char* message = nullptr;
            if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
                ADD_FAILURE() << sql << ": " << (message ? message : "");
            }
            // The error text is allocated by SQLite and has to go back through sqlite3_free, which
            // ignores the null left by a success.
            sqlite3_free(message);
        }
    }
    sqlite3* get() const { return db_.get(); }

private:
    vorn::upgrader::utils::SqliteDb db_;
};

TEST(ManifestCheck, SoundManifestsPassAndLeaveTheProblemAlone) {
    for (const bool extension : {false, true}) {
        Database db(extension ? std::vector<std::string>{kBase, kExtension}
                              : std::vector<std::string>{kBase});
        Extensions extensions;
        // Detection and judgement are called apart here so that the flag can be checked in
        // between; CheckManifestDatabase takes only the database.
        ASSERT_TRUE(DetectExtensions(db.get(), extensions));
        EXPECT_EQ(extensions.rootfs, extension);
        // A preset text also catches a message that was cleared on success, which an empty string
        // could not show.
        std::string problem = "untouched";
        EXPECT_TRUE(CheckManifest(db.get(), extensions, problem)) << problem;
        EXPECT_EQ(problem, "untouched");
    }
}

// The format reads a NULL perm or size as 0: such rows are sound, in the base
// tables and with the extension alike.
TEST(ManifestCheck, NullPermAndSizeAreReadAsZero) {
    // The column lists are needed because kExtension widens dirs to five columns and files to
    // eight, and an INSERT without a list must supply them all. The NULL size goes with a NULL
    // file and the SHA-1 of empty input, so the row describes an empty file.
    const char* rows =
        "INSERT INTO dirs(path, perm) VALUES('/opt/closed', NULL);"
        "INSERT INTO files(path, perm, sha1sum, size, file) VALUES('/opt/app/none', NULL, "
        "'da39a3ee5e6b4b0d3255bfef95601890afd80709', NULL, NULL);";
    for (const bool extension : {false, true}) {
        Database db(extension ? std::vector<std::string>{kBase, kExtension, rows}
                              : std::vector<std::string>{kBase, rows});
        std::string problem = "untouched";
        EXPECT_TRUE(CheckManifestDatabase(db.get(), problem)) << problem;
        EXPECT_EQ(problem, "untouched");
    }
}

// The extension's tables and columns mean nothing without the marker: a base
// manifest carrying them is judged as a base manifest.
TEST(ManifestCheck, ExtensionRowsAreNotJudgedWithoutTheMarker) {
    // Deleting the marker row leaves the extension's tables and columns in place. The added node
    // would break several rules if it were judged: its kind is not allowed, 99999 is above the
    // mode limit of 07777 (4095) and its ids are negative. The pass shows that nodes rows were not
    // judged.
    Database db({kBase, kExtension, "DELETE FROM manifestInfo;",
                 "INSERT INTO nodes VALUES('/opt/app/x', 'socket', 1, 1, 99999, -1, -1);"});
    std::string problem;
    EXPECT_TRUE(CheckManifestDatabase(db.get(), problem)) << problem;
}

// One refusal case: SQL that spoils a sound manifest and the message it must cause. The message is
// compared in full, so if the SQL breaks more than one rule, expected has to be the text of the
// one that is reported.
struct Defect {
    // Becomes part of the test's name, so it has to be unique within its suite and made of
    // letters, digits or underscores.
    const char* name;
    // Adds kExtension, marker included, before sql runs. When false, dirs and links have two
    // columns each, which the INSERTs without a column list count on.
    bool extension;
    std::string sql;
    std::string expected;  // the row and the rule, after the common prefix
};

// GoogleTest finds this through the argument's namespace and prints the case name on failure;
// without it the parameter would be shown as raw bytes.
void PrintTo(const Defect& defect, std::ostream* out) { *out << defect.name; }

class HostileManifest : public testing::TestWithParam<Defect> {};

// Goes through CheckManifestDatabase, which does its own detection: the cases that add kExtension
// get the extension rules because the marker row is in the database.
TEST_P(HostileManifest, IsRejectedNamingTheRowAndTheRule) {
    const Defect& defect = GetParam();
    std::vector<std::string> scripts{kBase};
    if (defect.extension) scripts.push_back(kExtension);
    scripts.push_back(defect.sql);
    Database db(scripts);
    std::string problem;
    EXPECT_FALSE(CheckManifestDatabase(db.get(), problem));
    EXPECT_EQ(problem, kPrefix + defect.expected);
    // A message stays on one line whatever the row holds. In NewlineForgesALogLine the path
    // contains char(10), which must come out as a backslash and an n, so that the rest of the path
    // cannot pass for a log line of its own.
    EXPECT_EQ(problem.find('\n'), std::string::npos);
}

// One text covers several faults of a path, and dirs, files, links and dropped rows share it; only
// the row named in front differs.
const std::string kNotNormalised =
    "path is not absolute and normalised (no empty, \".\" or \"..\" component, no trailing slash)";

// Builds an INSERT into files. pathSql is an SQL expression with its own quotes, not a plain
// string, so a case can pass a blob, NULL or a concatenation with char(0). rest holds perm,
// sha1sum, size and file in that order; its default is sound, which leaves the path as the only
// thing at fault.
std::string File(const std::string& pathSql,
                 const std::string& rest = "420, " + std::string(kDigest) + ", 1, x'00'") {
    // Naming the columns keeps the statement valid on the widened extension table, where mode, uid
    // and gid are then NULL.
    return "INSERT INTO files(path, perm, sha1sum, size, file) VALUES(" + pathSql + ", " + rest +
           ");";
}

// Rules that hold without the extension. Declared column types do not stop wrong values: SQLite
// keeps a blob in a TEXT column and keeps 'big' as text in an INTEGER one, so the check has to
// look at the stored type. A row whose path is not text is named by number, 3 here because kBase
// has two files rows. Size 4294967296 is one above the limit. In LongValueIsCut, hex of 150 zero
// bytes gives 300 characters; the 310-character path is cut to 200, which is /opt/ plus 195 times
// a, and dots mark the cut.
INSTANTIATE_TEST_SUITE_P(
    Base, HostileManifest,
    testing::Values(
        Defect{"DotDot", false, File("'/opt/app/../../tmp/escaped'"),
               "files row \"/opt/app/../../tmp/escaped\": " + kNotNormalised},
        Defect{"Dot", false, "INSERT INTO dirs VALUES('/opt/./x', 493);",
               "dirs row \"/opt/./x\": " + kNotNormalised},
        Defect{"Relative", false, File("'opt/app/rel'"),
               "files row \"opt/app/rel\": " + kNotNormalised},
        Defect{"Empty", false, File("''"), "files row \"\": " + kNotNormalised},
        Defect{"EmptyComponent", false, "INSERT INTO links VALUES('/opt//l', 'x');",
               "links row \"/opt//l\": " + kNotNormalised},
        Defect{"TrailingSlash", false, "INSERT INTO dirs VALUES('/opt/new/', 493);",
               "dirs row \"/opt/new/\": " + kNotNormalised},
        Defect{"NulInPath", false, File("'/opt/app/run' || char(0) || '.evil'"),
               "files row \"/opt/app/run\\x00.evil\": path holds a NUL byte"},
        Defect{"NewlineForgesALogLine", false,
               File("'/opt/x' || char(10) || '20261221 03:00:00 - IMX6 FSValidator finished "
                    "successfully'"),
               "files row \"/opt/x\\n20261221 03:00:00 - IMX6 FSValidator finished successfully\": "
               "path holds a "
               "control character"},
        Defect{"DeleteCharacter", false, "INSERT INTO dirs VALUES('/opt/a' || char(127), 493);",
               "dirs row \"/opt/a\\x7f\": path holds a control character"},
        Defect{"PathNotText", false, File("x'2f6f70742f62'"), "files row 3: path is not text"},
        Defect{"UpgradeLog", false, File("'/tmp/upgrade_log'"),
               "files row \"/tmp/upgrade_log\": path is /tmp/upgrade_log, which the upgrade itself "
               "uses"},
        Defect{"Validator", false, "INSERT INTO links VALUES('/tmp/rootcheck', '/bin/sh');",
               "links row \"/tmp/rootcheck\": path is /tmp/rootcheck, which the upgrade itself "
               "uses"},
        Defect{"BelowBootBuildFolder", false, "INSERT INTO dirs VALUES('/tmp/boot/x', 493);",
               "dirs row \"/tmp/boot/x\": path is below /tmp/boot, which the upgrade itself uses"},
        Defect{"BootImageName", false, File("'/tmp/zImage'"),
               "files row \"/tmp/zImage\": path is where a boot image is decoded"},
        Defect{"PackageName", false, File("'/tmp/ud_next'"),
               "files row \"/tmp/ud_next\": path would be taken for an upgrade package by the next "
               "upgrade"},
        Defect{"FlashDevice", false, File("'/dev/mtd0'"),
               "files row \"/dev/mtd0\": path is below /dev, which belongs to the running system"},
        Defect{"Proc", false, "INSERT INTO dirs VALUES('/proc/1', 493);",
               "dirs row \"/proc/1\": path is below /proc, which belongs to the running system"},
        Defect{"BootVolume", false, File("'/boot/kernel'"),
               "files row \"/boot/kernel\": path is below /boot, which belongs to the running "
               "system"},
        Defect{"TwoFileRows", false, File("'/opt/app/run'"),
               "files row \"/opt/app/run\": path is also a files row"},
        Defect{"DirectoryAndFile", false, File("'/opt/app'"),
               "files row \"/opt/app\": path is also a dirs row"},
        Defect{"FileAndLink", false, "INSERT INTO links VALUES('/opt/app/run', 'x');",
               "links row \"/opt/app/run\": path is also a files row"},
        Defect{"RootAsLink", false,
               "DELETE FROM dirs WHERE path = '/'; INSERT INTO links VALUES('/', 'x');",
               "links row \"/\": \"/\" can only be a dirs row"},
        Defect{"PermAsText", false,
               File("'/opt/p'", "'rwxr-xr-x', " + std::string(kDigest) + ", 1, x'00'"),
               "files row \"/opt/p\": perm is not an integer from 0 to 0777"},
        Defect{"PermWithSetUid", false,
               File("'/opt/p'", "2541, " + std::string(kDigest) + ", 1, x'00'"),
               "files row \"/opt/p\": perm is not an integer from 0 to 0777"},
        Defect{"PermNegative", false, "INSERT INTO dirs VALUES('/opt/d', -1);",
               "dirs row \"/opt/d\": perm is not an integer from 0 to 0777"},
        Defect{"DigestAsBlob", false, File("'/opt/h'", "420, x'00112233', 1, x'00'"),
               "files row \"/opt/h\": sha1sum is not 40 lower-case hexadecimal characters as text"},
        Defect{"DigestUpperCase", false,
               File("'/opt/h'", "420, '0123456789ABCDEF0123456789abcdef01234567', 1, x'00'"),
               "files row \"/opt/h\": sha1sum is not 40 lower-case hexadecimal characters as text"},
        Defect{"DigestShort", false, File("'/opt/h'", "420, '0123', 1, x'00'"),
               "files row \"/opt/h\": sha1sum is not 40 lower-case hexadecimal characters as text"},
        Defect{"SizeAsText", false,
               File("'/opt/s'", "420, " + std::string(kDigest) + ", 'big', x'00'"),
               "files row \"/opt/s\": size is not an integer from 0 to 4294967295"},
        Defect{"SizeTooLarge", false,
               File("'/opt/s'", "420, " + std::string(kDigest) + ", 4294967296, x'00'"),
               "files row \"/opt/s\": size is not an integer from 0 to 4294967295"},
        Defect{"ContentAsText", false,
               File("'/opt/c'", "420, " + std::string(kDigest) + ", 1, 'abc'"),
               "files row \"/opt/c\": file is not a blob"},
        Defect{"LinkTargetNewline", false,
               "INSERT INTO links VALUES('/opt/l', 'a' || char(10) || 'b');",
               "links row \"/opt/l\": target holds a control character"},
        Defect{"LinkTargetNul", false, "INSERT INTO links VALUES('/opt/l', 'a' || char(0) || 'b');",
               "links row \"/opt/l\": target holds a NUL byte"},
        Defect{"LinkTargetEmpty", false, "INSERT INTO links VALUES('/opt/l', '');",
               "links row \"/opt/l\": target is empty"},
        // NULL is read as 0 only where 0 is a value: never for a path, a
        // digest or a link target (tables here without NOT NULL).
        Defect{"PathNull", false,
               "CREATE TABLE f2 AS SELECT * FROM files; DROP TABLE files; "
               "ALTER TABLE f2 RENAME TO files; " +
                   File("NULL"),
               "files row 3: path is not text"},
        Defect{"DigestNull", false,
               "CREATE TABLE f2 AS SELECT * FROM files; DROP TABLE files; "
               "ALTER TABLE f2 RENAME TO files; " +
                   File("'/opt/h'", "420, NULL, 1, x'00'"),
               "files row \"/opt/h\": sha1sum is not 40 lower-case hexadecimal characters as text"},
        Defect{"LinkTargetNull", false,
               "DROP TABLE links; CREATE TABLE links(path TEXT, target TEXT); "
               "INSERT INTO links VALUES('/opt/l', NULL);",
               "links row \"/opt/l\": target is not text"},
        Defect{"BelowAFile", false, "INSERT INTO dirs VALUES('/opt/app/run/sub', 493);",
               "dirs row \"/opt/app/run/sub\": path is below the files row \"/opt/app/run\""},
        Defect{"BelowALinkTwoDeep", false, File("'/opt/app/sh/a/b'"),
               "files row \"/opt/app/sh/a/b\": path is below the links row \"/opt/app/sh\""},
        Defect{"TableMissing", false, "DROP TABLE links;",
               "cannot read table links: no such table: links"},
        Defect{"LongValueIsCut", false,
               File("'/opt/' || replace(hex(zeroblob(150)), '0', 'a') || '/../x'"),
               "files row \"/opt/" + std::string(195, 'a') + "\"...: " + kNotNormalised}),
    [](const testing::TestParamInfo<Defect>& test) { return test.param.name; });

// Rules that need the marker. Mode may go up to 07777, or 4095, so 4096 + 493 = 4589 is refused.
// PermNotModeBits sets mode 2532, which is 04744; its low nine bits are 0744, or 484, while the
// row's perm stays 493. The limit for uid and gid is one lower than for major and minor:
// 4294967295 is the value chown reads as leave unchanged. A NULL major is refused for a block
// node, though a NULL mode passes in kExtension's fifo row. XattrTwice repeats a path and name
// that kExtension already holds.
INSTANTIATE_TEST_SUITE_P(
    Extension, HostileManifest,
    testing::Values(
        Defect{"UnknownVersion", true, "UPDATE manifestInfo SET value = '2';",
               "manifestInfo row \"rootfs\": version \"2\" is not one this system reads (it reads "
               "1)"},
        Defect{"ModeTooLarge", true, "UPDATE dirs SET mode = 4096 + 493 WHERE path = '/opt';",
               "dirs row \"/opt\": mode is not an integer from 0 to 07777"},
        Defect{"ModeAsText", true, "UPDATE files SET mode = 'x' WHERE path = '/opt/app/run';",
               "files row \"/opt/app/run\": mode is not an integer from 0 to 07777"},
        Defect{"PermNotModeBits", true, "UPDATE files SET mode = 2532 WHERE path = '/opt/app/run';",
               "files row \"/opt/app/run\": perm is not mode & 0777"},
        Defect{"NegativeUid", true, "UPDATE dirs SET uid = -5 WHERE path = '/opt';",
               "dirs row \"/opt\": uid is not an integer from 0 to 4294967294"},
        Defect{"GidAsText", true, "UPDATE links SET gid = 'wheel';",
               "links row \"/opt/app/sh\": gid is not an integer from 0 to 4294967294"},
        Defect{"NodeKind", true, "INSERT INTO nodes VALUES('/opt/s', 'socket', 0, 0, 420, 0, 0);",
               "nodes row \"/opt/s\": kind is not one of \"char\", \"block\", \"fifo\""},
        Defect{"NodeMajorNull", true,
               "INSERT INTO nodes VALUES('/opt/b', 'block', NULL, 0, 420, 0, 0);",
               "nodes row \"/opt/b\": major and minor are not integers from 0 to 4294967295"},
        Defect{"NodeModeTooLarge", true,
               "INSERT INTO nodes VALUES('/opt/b', 'block', 8, 0, 65535, 0, 0);",
               "nodes row \"/opt/b\": mode is not an integer from 0 to 07777"},
        Defect{"NodeInDev", true,
               "INSERT INTO nodes VALUES('/dev/mtd0', 'char', 90, 0, 384, 0, 0);",
               "nodes row \"/dev/mtd0\": path is below /dev, which belongs to the running system"},
        Defect{"NodeAndDir", true, "INSERT INTO nodes VALUES('/opt', 'fifo', 0, 0, 420, 0, 0);",
               "nodes row \"/opt\": path is also a dirs row"},
        Defect{"HardlinkToNothing", true, "INSERT INTO hardlinks VALUES('/opt/h', '/opt/none');",
               "hardlinks row \"/opt/h\": target \"/opt/none\" is not a files row"},
        Defect{"HardlinkToLink", true, "INSERT INTO hardlinks VALUES('/opt/h', '/opt/app/sh');",
               "hardlinks row \"/opt/h\": target \"/opt/app/sh\" is not a files row"},
        Defect{"HardlinkWithFileRow", true,
               "INSERT INTO hardlinks VALUES('/opt/app/empty', '/opt/app/run');",
               "hardlinks row \"/opt/app/empty\": path is also a files row"},
        Defect{"BelowANode", true, File("'/opt/app/fifo/x'"),
               "files row \"/opt/app/fifo/x\": path is below the nodes row \"/opt/app/fifo\""},
        Defect{"XattrNamespace", true, "INSERT INTO xattrs VALUES('/opt', 'trusted.x', x'00');",
               "xattrs row \"/opt\": name \"trusted.x\" is not in the security. or user. "
               "namespace"},
        Defect{"XattrBareNamespace", true, "INSERT INTO xattrs VALUES('/opt', 'user.', x'00');",
               "xattrs row \"/opt\": name \"user.\" is not in the security. or user. namespace"},
        Defect{"XattrOnALink", true, "INSERT INTO xattrs VALUES('/opt/app/sh', 'user.a', x'00');",
               "xattrs row \"/opt/app/sh\": path is not a dirs, files or nodes row"},
        Defect{"XattrOnNoRow", true, "INSERT INTO xattrs VALUES('/opt/none', 'user.a', x'00');",
               "xattrs row \"/opt/none\": path is not a dirs, files or nodes row"},
        Defect{"XattrTwice", true, "INSERT INTO xattrs VALUES('/opt/app', 'user.note', x'01');",
               "xattrs row \"/opt/app\": attribute \"user.note\" is given twice"},
        Defect{"XattrValueNotBlob", true, "INSERT INTO xattrs VALUES('/opt', 'user.n', 42);",
               "xattrs row \"/opt\": value of \"user.n\" is not a blob"},
        Defect{"MountPointNotADir", true, "INSERT INTO mountPoints VALUES('/opt/app/run');",
               "mountPoints row \"/opt/app/run\": path is not a dirs row"},
        Defect{"NodesColumnMissing", true,
               "DROP TABLE nodes; CREATE TABLE nodes(path TEXT, kind TEXT, mode INTEGER, uid "
               "INTEGER, gid INTEGER);",
               "cannot read table nodes: no such column: major"}),
    [](const testing::TestParamInfo<Defect>& test) { return test.param.name; });

// The dropped table with rows of every kind that keep the rules, then more.
std::string Dropped(const std::string& more = std::string()) {
    // In these rows a file carries a digest, a link a target and the other kinds neither.
    // /opt/old/tool appears twice with different digests, so a path may be listed more than once
    // here, unlike in files. /opt/app/gone lies below a directory that keeps its dirs row, which
    // is allowed. more follows a finished statement and so has to be complete SQL itself.
    return "CREATE TABLE dropped(path TEXT, kind TEXT, sha1sum TEXT, target TEXT);"
           "INSERT INTO dropped VALUES('/opt/old', 'directory', NULL, NULL), "
           "('/opt/old/tool', 'file', " +
           std::string(kDigest) +
           ", NULL), "
           "('/opt/old/tool', 'file', 'da39a3ee5e6b4b0d3255bfef95601890afd80709', NULL), "
           "('/opt/old/sh', 'link', NULL, 'busybox'), ('/opt/old/pipe', 'fifo', NULL, NULL), "
           "('/opt/app/gone', 'char', NULL, NULL);" +
           more;
}

TEST(ManifestCheck, DroppedRowsThatKeepTheRulesPass) {
    Database db({kBase, kExtension, Dropped()});
    Extensions extensions;
    ASSERT_TRUE(DetectExtensions(db.get(), extensions));
    EXPECT_TRUE(extensions.dropped);
    std::string problem;
    EXPECT_TRUE(CheckManifest(db.get(), extensions, problem)) << problem;
}

// Rules for dropped rows and for how they meet the other tables. A dropped path may not be a files
// row, nor lie below a link or a mount point: /tmp/x is refused because kExtension lists /tmp in
// mountPoints. HoldsARow tests the other direction, a files row below the dropped /opt/old, and
// there the message starts with the files row. A file needs a digest, a link needs a target that
// is neither empty nor holds control characters, and a directory with a digest is refused.
INSTANTIATE_TEST_SUITE_P(
    Dropped, HostileManifest,
    testing::Values(
        Defect{"AlsoAFilesRow", true,
               Dropped("INSERT INTO dropped VALUES('/opt/app/run', 'file', " +
                       std::string(kDigest) + ", NULL);"),
               "dropped row \"/opt/app/run\": path is also a files row"},
        Defect{"Root", true, Dropped("INSERT INTO dropped VALUES('/', 'directory', NULL, NULL);"),
               "dropped row \"/\": \"/\" is never dropped"},
        Defect{"BelowProc", true,
               Dropped("INSERT INTO dropped VALUES('/proc/1', 'directory', NULL, NULL);"),
               "dropped row \"/proc/1\": path is below /proc, which belongs to the running system"},
        Defect{"TheUpgradeLog", true,
               Dropped("INSERT INTO dropped VALUES('/var/log/upgrade_log', 'file', " +
                       std::string(kDigest) + ", NULL);"),
               "dropped row \"/var/log/upgrade_log\": path is /var/log/upgrade_log, which the "
               "upgrade itself uses"},
        Defect{"BelowAMountPoint", true,
               Dropped("INSERT INTO dropped VALUES('/tmp/x', 'fifo', NULL, NULL);"),
               "dropped row \"/tmp/x\": path is below the mount point \"/tmp\""},
        Defect{"BelowALink", true,
               Dropped("INSERT INTO dropped VALUES('/opt/app/sh/x', 'fifo', NULL, NULL);"),
               "dropped row \"/opt/app/sh/x\": path is below the links row \"/opt/app/sh\""},
        Defect{"HoldsARow", true, Dropped(File("'/opt/old/new'")),
               "files row \"/opt/old/new\": path is below the dropped row \"/opt/old\""},
        Defect{"Kind", true, Dropped("INSERT INTO dropped VALUES('/opt/s', 'socket', NULL, NULL);"),
               "dropped row \"/opt/s\": kind is not one of \"directory\", \"file\", \"link\", "
               "\"char\", "
               "\"block\", \"fifo\""},
        Defect{"FileWithoutDigest", true,
               Dropped("INSERT INTO dropped VALUES('/opt/f', 'file', NULL, NULL);"),
               "dropped row \"/opt/f\": sha1sum is not 40 lower-case hexadecimal characters as "
               "text"},
        Defect{"LinkWithoutTarget", true,
               Dropped("INSERT INTO dropped VALUES('/opt/l', 'link', NULL, '');"),
               "dropped row \"/opt/l\": target is empty"},
        Defect{"LinkTargetControl", true,
               Dropped("INSERT INTO dropped VALUES('/opt/l', 'link', NULL, 'a' || char(10));"),
               "dropped row \"/opt/l\": target holds a control character"},
        Defect{"DirectoryWithDigest", true,
               Dropped("INSERT INTO dropped VALUES('/opt/d', 'directory', " + std::string(kDigest) +
                       ", NULL);"),
               "dropped row \"/opt/d\": only a file has a sha1sum and only a link a target"},
        Defect{"PathNotNormalised", true,
               Dropped("INSERT INTO dropped VALUES('/opt//x', 'fifo', NULL, NULL);"),
               "dropped row \"/opt//x\": " + kNotNormalised}),
    [](const testing::TestParamInfo<Defect>& test) { return test.param.name; });

}  // namespace
