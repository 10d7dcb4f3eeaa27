// A new archive on standard output ("a -"): each member goes out once its
// text is complete, byte for byte what an archive file holds; what must be
// held back meanwhile stays in memory or in a file in TMPDIR; and a reader
// that went away ends the run at the next member, as a failed write.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli_util.h"

extern char** environ;

namespace {

using namespace jov_test;

// The archive text after its title line.
std::string after_title(const std::string& text) { return text.substr(text.find('\n') + 1); }

// "jov a -" with standard output the write end of a pipe, standard error a
// file, started in dir; the test holds the read end.
class PipedRun {
public:
    PipedRun(const fs::path& dir, const std::vector<std::string>& files, const std::string& environment)
        : err_path_(dir / "stderr.txt") {
        int fds[2];
        if (pipe(fds) != 0) return;
        read_end_ = fds[0];
        std::vector<std::string> args = {jov_binary(), "a", "-"};
        args.insert(args.end(), files.begin(), files.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = {environment};
        for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
    }
    ~PipedRun() {
        close_pipe();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    PipedRun(const PipedRun&) = delete;
    PipedRun& operator=(const PipedRun&) = delete;

    bool started() const { return pid_ > 0 && read_end_ >= 0; }
    std::string err() const { return read_file(err_path_); }
    // Waits (up to 60 s) until standard error holds text.
    bool wait_for_err(const std::string& text) const {
        for (int i = 0; i < 6000; ++i) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // What the pipe holds now, without waiting for more.
    std::string read_available() {
        fcntl(read_end_, F_SETFL, fcntl(read_end_, F_GETFL) | O_NONBLOCK);
        std::string got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(read_end_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        fcntl(read_end_, F_SETFL, fcntl(read_end_, F_GETFL) & ~O_NONBLOCK);
        return got;
    }
    // Everything until the run closes standard output.
    std::string read_rest() {
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = read(read_end_, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    void close_pipe() {
        if (read_end_ >= 0) close(read_end_);
        read_end_ = -1;
    }
    // The exit status, or 128 + the signal that ended the run.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path err_path_;
    int read_end_ = -1;
    pid_t pid_ = -1;
};

// Members written at once (small ones), stored after packing did not pay
// (random bytes), and larger than what is held in memory: each with one
// thread and with several, the text is that of the archive file.
TEST(StreamOutput, IsTheArchiveFilesText) {
    ScratchDir dir;
    write_file(dir / "small.txt", "small\n");
    write_file(dir / "random.bin", random_bytes(3u << 20, 71));
    write_file(dir / "text.txt", skewed_bytes(5u << 20, 72));
    write_file(dir / "tiny", "x");
    const std::vector<std::string> names = {"small.txt", "random.bin", "text.txt", "tiny"};
    for (const char* threads : {"JOV_THREADS=1", "JOV_THREADS=4"}) {
        SCOPED_TRACE(threads);
        RunOptions options;
        options.environment = {threads};
        std::vector<std::string> to_file = {"a", "file.jov"};
        to_file.insert(to_file.end(), names.begin(), names.end());
        fs::remove(dir / "file.jov");
        const RunResult made = run_jov(dir.path(), to_file, options);
        ASSERT_EQ(made.status, 0) << made.err;
        std::vector<std::string> to_output = {"a", "-"};
        to_output.insert(to_output.end(), names.begin(), names.end());
        const RunResult streamed = run_jov(dir.path(), to_output, options);
        ASSERT_EQ(streamed.status, 0) << streamed.err;
        EXPECT_TRUE(streamed.out.starts_with(",JOV e-mailable archive: -\n"));
        EXPECT_TRUE(after_title(streamed.out) == after_title(read_file(dir / "file.jov")));
        EXPECT_EQ(streamed.err.substr(streamed.err.find("Adding")),
                  made.err.substr(made.err.find("Adding"))
                      .replace(made.err.find("New archive: file.jov"), 21, "New archive on standard output"));
    }
}

// The first member is on its way while the second is still being packed.
TEST(StreamOutput, AMemberGoesOutOnceItIsComplete) {
    ScratchDir dir;
    write_file(dir / "first.txt", "the first member\n");
    write_file(dir / "big.bin", skewed_bytes(8u << 20, 73));
    const RunResult alone = run_jov(dir.path(), {"a", "-", "first.txt"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Its title and member, without the end marker's line.
    const std::string first = alone.out.substr(0, alone.out.rfind('\n', alone.out.size() - 2) + 1);

    PipedRun run(dir.path(), {"first.txt", "big.bin"}, "JOV_THREADS=1");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_err("Adding big.bin ."));
    const std::string early = run.read_available();
    EXPECT_EQ(early, first);
    const std::string rest = run.read_rest();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(run.err().ends_with("New archive on standard output\n  2 file(s) processed.\n")) << run.err();
    RunOptions one_thread;
    one_thread.environment = {"JOV_THREADS=1"};
    const RunResult whole = run_jov(dir.path(), {"a", "-", "first.txt", "big.bin"}, one_thread);
    EXPECT_TRUE(early + rest == whole.out);
}

// A reader that went away: the write of the first member fails, and the run
// ends there with the message and status of a failed write, packing
// nothing more.
TEST(StreamOutput, AClosedPipeEndsTheRunAtTheNextMember) {
    ScratchDir dir;
    write_file(dir / "a.txt", skewed_bytes(300000, 74));
    write_file(dir / "b.txt", "second\n");
    write_file(dir / "c.txt", "third\n");
    for (const char* threads : {"JOV_THREADS=1", "JOV_THREADS=4"}) {
        SCOPED_TRACE(threads);
        PipedRun run(dir.path(), {"a.txt", "b.txt", "c.txt"}, threads);
        ASSERT_TRUE(run.started());
        run.close_pipe();
        EXPECT_EQ(run.wait(), 1) << run.err();
        const std::string err = run.err();
        EXPECT_TRUE(ends_with_refusal(err, "Can't write", "standard output", "Broken pipe")) << err;
        EXPECT_EQ(err.find("c.txt"), std::string::npos) << err;
    }
}

// What must be held back is held in TMPDIR beyond what memory holds: a
// TMPDIR that does not exist fails a member that needs it, and no other.
TEST(StreamOutput, HoldsBackInTmpdir) {
    ScratchDir dir;
    write_file(dir / "small.txt", "small\n");
    write_file(dir / "big.bin", random_bytes(2u << 20, 75));
    fs::create_directory(dir / "tmp");
    const RunResult plain = run_jov(dir.path(), {"a", "-", "small.txt", "big.bin"});
    ASSERT_EQ(plain.status, 0) << plain.err;

    RunOptions existing;
    existing.environment = {"TMPDIR=" + (dir / "tmp").string()};
    const RunResult there = run_jov(dir.path(), {"a", "-", "small.txt", "big.bin"}, existing);
    EXPECT_EQ(there.status, 0) << there.err;
    EXPECT_TRUE(there.out == plain.out);
    EXPECT_TRUE(entry_names(dir / "tmp").empty());

    RunOptions missing;
    missing.environment = {"TMPDIR=" + (dir / "no-such-dir").string()};
    const RunResult small = run_jov(dir.path(), {"a", "-", "small.txt"}, missing);
    EXPECT_EQ(small.status, 0) << small.err;
    const RunResult big = run_jov(dir.path(), {"a", "-", "small.txt", "big.bin"}, missing);
    EXPECT_EQ(big.status, 1) << big.err;
    EXPECT_TRUE(big.err.ends_with("\nCan't open temporary file\n")) << big.err;
    // The member before it went out whole.
    EXPECT_TRUE(small.out.starts_with(big.out));
    EXPECT_EQ(big.out, small.out.substr(0, small.out.rfind('\n', small.out.size() - 2) + 1));
}

}  // namespace
