/*
 * Runs one command as a child and turns its wait status into a ChildOutcome. With forms to feed,
 * runCommand makes a pipe and forks twice: a feeder, which runs gpg or cat for one form after
 * another with the pipe as its output, and the program, which reads the pipe as standard input.
 * The parent closes its own ends, then waits for the program and after it for the feeder. Inside
 * the forks, 126 stands for a setup step that failed and 127 for an execv that did.
 */
#include "ceremony/child_process.hpp"

#include "ceremony/programs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keysplit::ceremony {
namespace {

// The tools a person's pipe uses, from the system's own folders only: never a PATH that
// someone set before the ceremony.
std::string systemTool(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    // With no executable in either folder the path is returned all the same; execv then fails and
    // the status becomes 127.
    return "/usr/bin/" + name;
}

// The pointers lead into `words`, which must outlive the result and stay unchanged until execv;
// the closing null is how execv finds the end.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// What a wait status says, for `what`.
ChildOutcome outcomeOf(int status, const std::string& what) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
    if (WIFEXITED(status)) return {false, what + " ended with status " + std::to_string(WEXITSTATUS(status))};
    if (WIFSIGNALED(status)) return {false, what + " killed by signal " + std::to_string(WTERMSIG(status))};
    return {false, what + " ended in an unknown way"};
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal that interrupts the wait is no result, so the wait starts again; -1 means the
        // wait itself failed.
        if (errno != EINTR) return -1;
    }
    return status;
}

// In the feeder: each form in turn into standard output (the pipe), by the command a person
// types. Its status is the first failure's, or 0.
[[noreturn]] void feed(const std::vector<FormInput>& input) {
    for (const FormInput& form : input) {
        std::vector<std::string> words = form.sealed
                                             ? std::vector<std::string>{"gpg", "--quiet", "--decrypt", form.path}
                                             : std::vector<std::string>{"cat", form.path};
        const std::string tool = systemTool(words.front());
        // A process of its own for each form: execv does not return when it works, and the feeder
        // must live on to start the next form.
        const pid_t pid = ::fork();
        if (pid < 0) ::_exit(126);
        if (pid == 0) {
            auto argv = argvOf(words);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        const int status = waitFor(pid);
        // Follows the shell's convention: a tool killed by signal 9 gives 128 + 9 = 137. Later
        // forms are not opened.
        if (status != 0) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::_exit(0);
}

}  // namespace

ChildOutcome runCommand(const std::string& workingFolder, const std::vector<std::string>& command,
                        const std::vector<FormInput>& input, bool inheritInput) {
    if (command.empty()) return {true, {}};
    const auto found = programBeside(command.front());
    if (!found) return {false, found.error()};
    const std::string& program = *found;
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps the raw pipe ends out of the programs started; the copies dup2 makes on
    // standard input and output lack the flag and survive.
    if (!input.empty() && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {false, std::string("cannot make a pipe: ") + std::strerror(errno)};

    pid_t feeder = -1;
    if (!input.empty()) {
        feeder = ::fork();
        if (feeder < 0) {
            const int error = errno;
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            return {false, std::string("cannot start the forms' feeder: ") + std::strerror(error)};
        }
        if (feeder == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            // The change of folder comes before any form is opened, so relative form paths count
            // from workingFolder.
            if (::chdir(workingFolder.c_str()) != 0 || ::dup2(pipeEnds[1], STDOUT_FILENO) < 0) ::_exit(126);
            feed(input);
        }
    }
    const pid_t child = ::fork();
    if (child == 0) {
        int in = -1;
        if (!input.empty())
            in = pipeEnds[0];
        else if (!inheritInput)
            in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0 && ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
        if (::chdir(workingFolder.c_str()) != 0) ::_exit(126);
        std::vector<std::string> words = command;
        auto argv = argvOf(words);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Kept now, because the close calls below may overwrite errno.
    const int forkError = errno;
    // The parent's write end has to go: while one stays open anywhere, the program reading the
    // pipe sees no end of input.
    if (!input.empty()) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    if (child < 0) {
        if (feeder > 0) {
            ::kill(feeder, SIGTERM);
            // Collects the feeder's status, so that it does not stay behind as a zombie.
            waitFor(feeder);
        }
        return {false, "cannot start " + command.front() + ": " + std::strerror(forkError)};
    }
    ChildOutcome outcome = outcomeOf(waitFor(child), command.front());
    if (feeder > 0) {
        const ChildOutcome fed = outcomeOf(
            waitFor(feeder), "opening the forms (" + [&] {
                // Two forms a.txt and b.txt give "opening the forms (a.txt, b.txt) ended with
                // status 2".
                std::string forms;
                for (const FormInput& form : input) forms += (forms.empty() ? "" : ", ") + form.path;
                return forms;
            }() + ")");
        // The program's own failure says most; a feeder cut off by it (SIGPIPE) says nothing more.
        if (outcome.succeeded && !fed.succeeded) outcome = fed;
    }
    return outcome;
}

}  // namespace keysplit::ceremony
