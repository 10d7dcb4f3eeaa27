/*
 * Starts the program in a child process and collects its output, status and peak memory. run_jov
 * prepares arguments, environment, pipes and an optional terminal before the fork; the child then
 * only arranges its descriptors, limits and user and calls execve. The parent feeds input and
 * drains output in one poll loop until both output pipes close, and reaps the child after that.
 * The other functions prepare a directory for such a run or examine what it left or printed.
 */
#include "cli_util.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace jov_test {

std::string jov_binary() { return JOV_BINARY; }

std::vector<std::string> temp_archives(const fs::path& dir, const std::string& suffix) {
    std::vector<std::string> found;
    for (const auto& name : entry_names(dir)) {
        if (name.starts_with("jov") && name.ends_with(suffix)) found.push_back(name);
    }
    return found;
}

RunOptions unreadable_directory_of_other_user(const fs::path& dir) {
    // The file is made before ownership and mode change, while the directory still has its first
    // owner and mode.
    write_file(dir / "f", "data\n");
    if (chown((dir / "f").c_str(), OTHER_USER, OTHER_USER) != 0 || chown(dir.c_str(), OTHER_USER, OTHER_USER) != 0 ||
        chmod(dir.c_str(), 0300) != 0) {
        throw std::runtime_error("cannot give " + dir.string() + " to another user");
    }
    RunOptions options;
    options.user = OTHER_USER;
    options.group = OTHER_USER;
    return options;
}

RunResult run_jov(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // write end there would hold back the end of file the loop below waits for. The dup2 copies in
    // the child do not have the flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    const std::string binary = jov_binary();
    std::vector<std::string> argv_store;
    argv_store.push_back("jov");
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_store, which must not change from here until execve.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Built before the fork: the child may only exec.
    std::vector<std::string> env_store(options.environment);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The name keeps its '=', so setting "HOME=x" replaces HOME but not HOMEDIR.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& set : options.environment) replaced = replaced || set.starts_with(name);
        if (!replaced) env_store.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int terminal = -1;
    std::string terminal_name;
    if (!options.terminal_input.empty()) {
        // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal.
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) throw std::runtime_error("pty");
        terminal_name = ptsname(terminal);
    }

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // Drops the controlling terminal taken over from the test; it has to come before the open
        // below, which only gives a session leader a new one.
        setsid();
        if (terminal >= 0) {
            // The session leader's first terminal opened becomes its controlling one.
            const int tty = open(terminal_name.c_str(), O_RDWR);
            if (tty < 0) _exit(126);
            close(tty);
            close(terminal);
        }
        dup2(in_pipe[0], 0);
        // Replaces the pipe just put on descriptor 0. The file is opened before the user changes,
        // so the other user needs no right to read it.
        if (!options.stdin_file.empty()) {
            const int fd = open(options.stdin_file.c_str(), O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            close(fd);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Has to follow the dup2 calls, which would open these descriptors again.
        for (const int fd : options.closed_descriptors) close(fd);
        if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
        // Groups go before the user, because after setuid the process may no longer have the right
        // to change them.
        if (options.group >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.group)) != 0)) {
            _exit(126);
        }
        if (options.user >= 0 && setuid(static_cast<uid_t>(options.user)) != 0) _exit(126);
        if (options.file_size_limit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(options.file_size_limit);
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        execve(binary.c_str(), argv.data(), envp.data());
        // 127 means that the program could not be started, 126 that the preparation before it
        // failed.
        _exit(127);
    }
    // The parent must give up its copies of the child's ends: while it held a write end itself,
    // read would never report the end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A program that exits without reading its input then makes write fail instead of ending the
    // test process. The setting holds for the whole process and outlasts the run.
    signal(SIGPIPE, SIG_IGN);
    if (terminal >= 0) {
        // Typed ahead: the terminal holds the lines until the run reads them.
        // What the terminal echoes is not kept.
        if (write(terminal, options.terminal_input.data(), options.terminal_input.size()) < 0) {
            throw std::runtime_error("pty write");
        }
        // Lets the loop that drains the echo stop when nothing is left.
        fcntl(terminal, F_SETFL, O_NONBLOCK);
    }

    RunResult result;
    std::size_t in_done = 0;
    int in_fd = in_pipe[1];
    if (options.close_stdin || options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write could wait on a full pipe while the program waits for its own output to
        // be read, and neither would go on.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    bool triggered = options.trigger_err.empty() || !options.on_trigger;
    while (out_fd >= 0 || err_fd >= 0) {
        struct pollfd fds[3];
        int nfds = 0;
        if (out_fd >= 0) fds[nfds++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[nfds++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
        // The 200 ms limit lets the echo and the timeout be looked at even when no pipe is ready.
        poll(fds, static_cast<nfds_t>(nfds), 200);
        if (terminal >= 0) {
            char echoed[4096];
            while (read(terminal, echoed, sizeof echoed) > 0) {
            }
        }
        for (int i = 0; i < nfds; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                // A write may take only part of the input; in_done keeps the place for the next
                // round.
                const ssize_t w = write(in_fd, options.input.data() + in_done, options.input.size() - in_done);
                if (w > 0) in_done += static_cast<std::size_t>(w);
                if (w < 0 || in_done == options.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
                // Searches everything received so far, so a trigger text split over two reads is
                // found. The child has not been reaped yet, so pid still belongs to it.
                if (!triggered && result.err.find(options.trigger_err) != std::string::npos) {
                    triggered = true;
                    options.on_trigger(pid);
                }
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Compares whole seconds, so a limit of 60 takes effect when the difference reaches 61.
        // The loop then goes on until the pipes close.
        if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (terminal >= 0) close(terminal);
    int wstatus = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, so other runs do not mix into the peak.
    wait4(pid, &wstatus, 0, &usage);
    result.max_rss_kb = usage.ru_maxrss;
    // A run ended by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

bool ends_with_refusal(const std::string& text, const std::string& start, const std::string& name,
                       const std::string& reason) {
    if (!text.ends_with('\n')) return false;
    // The search starts before the final '\n', so it finds the line end in front of the last line.
    const std::size_t begin = text.rfind('\n', text.size() - 2) + 1;  // npos + 1 is 0
    const std::string line = text.substr(begin, text.size() - 1 - begin);
    if (!line.starts_with(start + " ")) return false;
    // The last ": " divides name from reason, so the name may contain ": " itself but the reason
    // may not. The next check refuses an empty name or reason.
    const std::size_t colon = line.rfind(": ");
    if (colon == std::string::npos || colon <= start.size() + 1 || colon + 2 == line.size()) return false;
    if (!name.empty() && line.substr(start.size() + 1, colon - start.size() - 1) != name) return false;
    return reason.empty() || line.substr(colon + 2) == reason;
}

}  // namespace jov_test
