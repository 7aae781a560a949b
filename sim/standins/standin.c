/*
 * Stand-ins for the device's own software, for the device sandbox. Each one
 * appends what it received to /var/lib/standins/<role>.log, one event a line,
 * fields separated by tabs (tab, newline and backslash escaped as \t, \n, \\),
 * so that tests can tell exactly which words and signals arrived.
 *
 * The role is fixed when the program is built (STANDIN_ROLE):
 *   service-manager   runs until killed; records every SIGINT, SIGTERM, SIGHUP
 *   watchdog-program  runs until killed; records how it was started. With
 *                     /var/lib/standins/watchdog-program.mode holding
 *                       detach  it also forks a child that calls setsid
 *                       daemon  it forks, the child calls setsid, forks the
 *                               process that lingers and exits, and the
 *                               program itself exits, as daemons start
 *                       orphan  it forks a child and exits, the child staying
 *                               in its process group
 *                     and each process left lingering records "lingering"
 *                     with its pid
 *   systemctl         records its arguments, exits 0
 *   validator         records its arguments and what it saw, exits with the
 *                     status in /var/lib/standins/validator.status (default 0);
 *                     when /var/lib/standins/validator.wait names an event,
 *                     it first waits (up to 10 s) until a stand-in's record
 *                     holds a line beginning with it
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STANDIN_ROLE
#error "STANDIN_ROLE must name the role"
#endif

#define RECORD_DIR "/var/lib/standins"

static char record_path[256];

static size_t escape(const char *text, char *out, size_t room) {
    size_t n = 0;
    for (; *text != '\0' && n + 2 < room; ++text) {
        const char c = *text;
        if (c == '\t' || c == '\n' || c == '\\') {
            out[n++] = '\\';
            out[n++] = c == '\t' ? 't' : c == '\n' ? 'n' : '\\';
        } else {
            out[n++] = c;
        }
    }
    return n;
}

/* One event: its name and fields. Written with one write() so that lines
 * from a signal handler and the main flow never interleave. */
static void record(const char *event, const char *const *fields, int count) {
    char line[8192];
    size_t n = escape(event, line, sizeof line);
    for (int i = 0; i < count && n + 2 < sizeof line; ++i) {
        line[n++] = '\t';
        n += escape(fields[i], line + n, sizeof line - n);
    }
    line[n++] = '\n';
    const int fd = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, n) < 0) { /* nothing more to do about it */ }
    close(fd);
}

static void record1(const char *event, const char *field) { record(event, &field, 1); }

static void record_argv(int argc, char **argv) {
    record("argv", (const char *const *)argv, argc);
}

static void on_signal(int sig) {
    record1("signal", sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
}

static void record_start(int argc, char **argv) {
    char number[32];
    snprintf(number, sizeof number, "%d", (int)getpid());
    record1("pid", number);
    snprintf(number, sizeof number, "%d", (int)getppid());
    record1("ppid", number);
    record_argv(argc, argv);
}

static const char *kind_of(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "symlink";
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISREG(st.st_mode)) return "file";
    return "other";
}

static void run_forever(void) {
    for (;;) pause();
}

static int service_manager(int argc, char **argv) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    /* Installed even when started with these ignored (as from "cmd &"). */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGHUP, &action, NULL);
    record_start(argc, argv);
    record1("ready", "");
    run_forever();
    return 0;
}

/* The first word of a one-line file, or "" when it is missing. */
static void read_word(const char *path, char *word, size_t room) {
    word[0] = '\0';
    FILE *f = fopen(path, "re");
    if (f == NULL) return;
    if (fgets(word, (int)room, f) == NULL) word[0] = '\0';
    word[strcspn(word, " \t\r\n")] = '\0';
    fclose(f);
}

static void linger(void) {
    char number[32];
    snprintf(number, sizeof number, "%d", (int)getpid());
    record1("lingering", number);
    run_forever();
}

static int watchdog_program(int argc, char **argv) {
    struct sigaction old;
    sigaction(SIGINT, NULL, &old);
    record_start(argc, argv);
    char target[256] = "";
    const ssize_t got = readlink("/proc/self/fd/0", target, sizeof target - 1);
    if (got > 0) target[got] = '\0';
    record1("stdin", target);
    record1("sigint", old.sa_handler == SIG_IGN ? "ignored" : "default");
    char mode[32];
    read_word(RECORD_DIR "/watchdog-program.mode", mode, sizeof mode);
    if (strcmp(mode, "detach") == 0) {
        if (fork() == 0) {
            setsid();
            linger();
        }
    } else if (strcmp(mode, "daemon") == 0) {
        if (fork() == 0) {
            setsid();
            if (fork() == 0) linger();
            _exit(0);
        }
        return 0;
    } else if (strcmp(mode, "orphan") == 0) {
        if (fork() == 0) linger();
        return 0;
    }
    run_forever();
    return 0;
}

/* Whether any stand-in's record holds a line that begins with event. */
static int recorded(const char *event) {
    static const char *const roles[] = {"watchdog-program", "service-manager", "systemctl"};
    for (size_t i = 0; i < sizeof roles / sizeof roles[0]; ++i) {
        char path[256];
        snprintf(path, sizeof path, "%s/%s.log", RECORD_DIR, roles[i]);
        FILE *f = fopen(path, "re");
        if (f == NULL) continue;
        char line[512];
        int found = 0;
        while (!found && fgets(line, sizeof line, f) != NULL) {
            found = strncmp(line, event, strlen(event)) == 0;
        }
        fclose(f);
        if (found) return 1;
    }
    return 0;
}

static int validator(int argc, char **argv) {
    char event[64];
    read_word(RECORD_DIR "/validator.wait", event, sizeof event);
    for (int i = 0; event[0] != '\0' && i < 1000 && !recorded(event); ++i) usleep(10000);
    record_argv(argc, argv);
    record1("/var/log", kind_of("/var/log"));
    record1("/tmp/upgrade_log", kind_of("/tmp/upgrade_log"));
    record1("/var/log/upgrade_log", kind_of("/var/log/upgrade_log"));
    record1("/etc/upgrade_started", kind_of("/etc/upgrade_started"));
    if (argc > 1) record1("database", kind_of(argv[1]));
    const int log = open("/tmp/upgrade_log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log >= 0) {
        static const char line[] = "validator stand-in ran\n";
        if (write(log, line, sizeof line - 1) < 0) { /* the record shows the rest */ }
        close(log);
    }
    int status = 0;
    FILE *f = fopen(RECORD_DIR "/validator.status", "re");
    if (f != NULL) {
        if (fscanf(f, "%d", &status) != 1) status = 0;
        fclose(f);
    }
    return status;
}

int main(int argc, char **argv) {
    mkdir("/var", 0755);
    mkdir("/var/lib", 0755);
    mkdir(RECORD_DIR, 0755);
    snprintf(record_path, sizeof record_path, "%s/%s.log", RECORD_DIR, STANDIN_ROLE);
    const char *role = STANDIN_ROLE;
    if (strcmp(role, "service-manager") == 0) return service_manager(argc, argv);
    if (strcmp(role, "watchdog-program") == 0) return watchdog_program(argc, argv);
    if (strcmp(role, "validator") == 0) return validator(argc, argv);
    record_argv(argc, argv); /* systemctl */
    return 0;
}
