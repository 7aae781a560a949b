CREATE TABLE manifestInfo(name TEXT PRIMARY KEY, value TEXT);
INSERT INTO manifestInfo VALUES('rootfs','1');
CREATE TABLE dirs(path TEXT NOT NULL, perm INTEGER NOT NULL, mode INTEGER, uid INTEGER, gid INTEGER);
INSERT INTO dirs VALUES('/dev',493,493,0,0);
INSERT INTO dirs VALUES('/etc',493,493,0,0);
INSERT INTO dirs VALUES('/tmp',511,1023,0,0);
INSERT INTO dirs VALUES('/usr',493,493,0,0);
INSERT INTO dirs VALUES('/usr/bin',493,493,0,0);
CREATE TABLE files(path TEXT NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL, size INTEGER NOT NULL,
                   file BLOB, mode INTEGER, uid INTEGER, gid INTEGER);
INSERT INTO files VALUES('/etc/motd',420,'f572d396fae9206628714fb2ce00f72e94f2258f',6,NULL,420,0,0);
INSERT INTO files VALUES('/usr/bin/su',493,'da39a3ee5e6b4b0d3255bfef95601890afd80709',0,NULL,2541,0,0);
CREATE TABLE links(path TEXT NOT NULL, target TEXT NOT NULL, uid INTEGER, gid INTEGER);
INSERT INTO links VALUES('/etc/issue','motd',0,0);
CREATE TABLE nodes(path TEXT NOT NULL, kind TEXT NOT NULL, major INTEGER, minor INTEGER, mode INTEGER,
                   uid INTEGER, gid INTEGER);
INSERT INTO nodes VALUES('/usr/null','char',1,3,438,0,0);
INSERT INTO nodes VALUES('/etc/pipe','fifo',NULL,NULL,420,0,0);
CREATE TABLE hardlinks(path TEXT NOT NULL, target TEXT NOT NULL);
INSERT INTO hardlinks VALUES('/usr/bin/su2','/usr/bin/su');
CREATE TABLE xattrs(path TEXT NOT NULL, name TEXT NOT NULL, value BLOB);
INSERT INTO xattrs VALUES('/usr/bin/su','security.capability',X'0100000200200000');
INSERT INTO xattrs VALUES('/etc/motd','user.note',X'6869');
CREATE TABLE mountPoints(path TEXT NOT NULL);
INSERT INTO mountPoints VALUES('/dev');
INSERT INTO mountPoints VALUES('/tmp');
