// writeFormFiles: all files or none, each new and private, never over or through anything
// that stands in a file's place; failures name the file and the system's reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "custody/form_files.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using keysplit::custody::checkFormDirectory;
using keysplit::custody::checkOutputFile;
using keysplit::custody::FormFile;
using keysplit::custody::writeFormFiles;
using keysplit::custody::writeOutputFile;

using ScratchDir = keysplit_test::TempDir;
using keysplit_test::contentOf;
using keysplit_test::namesIn;

std::vector<FormFile> threeForms() {
    std::vector<FormFile> files;
    for (const char letter : {'A', 'B', 'C'}) {
        const std::string text = std::string("form ") + letter + "\n" + std::string(300, letter) + "\n";
        files.push_back({std::string(1, letter) + ".txt", keysplit::SecretBytes(text.begin(), text.end())});
    }
    return files;
}

// Whether this run has the preloaded library that takes unnamed files away (its second
// registration in the test list): the files are then written under temporary names.
bool withoutUnnamedFiles() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::string_view(preload).find("no_unnamed_files") != std::string_view::npos;
}

// Restores the umask at the end of a scope.
class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

TEST(FormFiles, WritesEveryFileNewAndPrivate) {
    const auto files = threeForms();
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        for (const std::string suffix : {"", "/"}) {
            SCOPED_TRACE(testing::Message()
                         << "umask " << std::oct << mask << ", directory given as \"dir" << suffix << "\"");
            ScratchDir dir;
            const Umask umask(mask);
            const auto paths = writeFormFiles(dir.path() + suffix, files);
            ASSERT_TRUE(paths.has_value()) << paths.error();
            ASSERT_EQ(paths->size(), 3u);
            EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
            for (std::size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ((*paths)[i], dir.path() + "/" + files[i].name);
                EXPECT_EQ(contentOf((*paths)[i]), std::string(files[i].content.begin(), files[i].content.end()));
                struct stat st {};
                ASSERT_EQ(::lstat((*paths)[i].c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
            }
        }
    }
}

// Anything that stands in a file's place refuses the whole set: nothing is written, and what
// stood there is as it was (a link is not followed).
TEST(FormFiles, RefusesATakenName) {
    struct Case {
        std::string what;
        void (*make)(const std::string& dir, const std::string& outside);
    };
    const Case cases[] = {
        {"a file", [](const std::string& dir, const std::string&) { std::ofstream(dir + "/B.txt") << "old form\n"; }},
        {"a link to a file",
         [](const std::string& dir, const std::string& outside) {
             std::ofstream(outside) << "not a form\n";
             fs::create_symlink(outside, dir + "/B.txt");
         }},
        {"a dangling link",
         [](const std::string& dir, const std::string& outside) { fs::create_symlink(outside, dir + "/B.txt"); }},
        {"a directory", [](const std::string& dir, const std::string&) { fs::create_directory(dir + "/B.txt"); }},
        {"a fifo", [](const std::string& dir, const std::string&) { ::mkfifo((dir + "/B.txt").c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir, elsewhere;
        const std::string outside = elsewhere.path() + "/target";
        c.make(dir.path(), outside);
        const auto before = namesIn(dir.path());
        const bool outsideExisted = fs::exists(outside);
        const std::string outsideBefore = outsideExisted ? contentOf(outside) : "";

        const auto paths = writeFormFiles(dir.path(), threeForms());
        ASSERT_FALSE(paths.has_value());
        // A regular file may be the first of a set whose run was killed while naming them.
        EXPECT_EQ(paths.error(), "cannot write form " + dir.path() + "/B.txt: File exists" +
                                     (c.what == "a file" ? " (an interrupted run may have left it)" : ""));
        EXPECT_EQ(namesIn(dir.path()), before);
        EXPECT_EQ(fs::exists(outside), outsideExisted);
        if (outsideExisted) {
            EXPECT_EQ(contentOf(outside), outsideBefore);
        }
        if (c.what == "a file") {
            EXPECT_EQ(contentOf(dir.path() + "/B.txt"), "old form\n");
        }
    }
}

// A write that fails part-way through the set leaves no file of it, whichever file it hits;
// writes that take a little at a time still give whole files.
TEST(FormFiles, AllOrNothing) {
    struct Case {
        std::string what;
        int failAtCall;  // 0: never (each file here is 308 bytes)
        int error;
        std::size_t perCall;  // most bytes one write takes
        std::string message;  // empty: success
    };
    const Case cases[] = {
        {"the disk fills up in the second file", 2, ENOSPC, 1 << 20, "B.txt: No space left on device"},
        {"the disk fills up in the middle of the third", 13, ENOSPC, 64, "C.txt: No space left on device"},
        {"an I/O error in the first file", 1, EIO, 1 << 20, "A.txt: Input/output error"},
        {"a quota in the second file", 2, EDQUOT, 1 << 20, "B.txt: Disk quota exceeded"},
        {"a write that writes nothing", 3, 0, 1 << 20, "C.txt: No space left on device"},
        {"one byte at a time", 0, 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        int calls = 0;
        const auto write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
            if (++calls == c.failAtCall) {
                if (c.error == 0) return 0;
                errno = c.error;
                return -1;
            }
            return ::write(fd, data, std::min(size, c.perCall));
        };
        const auto files = threeForms();
        const auto paths = writeFormFiles(dir.path(), files, {.write = write, .finish = {}});
        if (c.message.empty()) {
            ASSERT_TRUE(paths.has_value()) << paths.error();
            for (std::size_t i = 0; i < files.size(); ++i)
                EXPECT_EQ(contentOf((*paths)[i]), std::string(files[i].content.begin(), files[i].content.end()));
            continue;
        }
        ASSERT_FALSE(paths.has_value());
        EXPECT_EQ(paths.error(), "cannot write form " + dir.path() + "/" + c.message);
        EXPECT_TRUE(namesIn(dir.path()).empty()) << "left behind: " << *namesIn(dir.path()).begin();
    }
}

// The set's last step (the ceremony record) runs once every file has its name; when it fails,
// the set is undone and its line is the failure; when it succeeds, the files stay.
TEST(FormFiles, LastStepSeesTheWholeSetAndItsFailureUndoesIt) {
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the last step fails" : "the last step succeeds");
        ScratchDir dir;
        std::set<std::string> seen;
        std::vector<std::string> pathsSeen;
        const auto finish = [&](std::span<const std::string> paths) -> std::expected<void, std::string> {
            seen = namesIn(dir.path());
            pathsSeen.assign(paths.begin(), paths.end());
            if (fails) return std::unexpected(std::string("cannot write the record \"r.jsonl\": Disk quota exceeded"));
            return {};
        };
        const auto write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
        const auto paths = writeFormFiles(dir.path(), threeForms(), {.write = write, .finish = finish});
        EXPECT_EQ(seen, (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
        EXPECT_EQ(pathsSeen,
                  (std::vector<std::string>{dir.path() + "/A.txt", dir.path() + "/B.txt", dir.path() + "/C.txt"}));
        if (fails) {
            ASSERT_FALSE(paths.has_value());
            EXPECT_EQ(paths.error(), "cannot write the record \"r.jsonl\": Disk quota exceeded");
            EXPECT_TRUE(namesIn(dir.path()).empty()) << "left behind: " << *namesIn(dir.path()).begin();
        } else {
            ASSERT_TRUE(paths.has_value()) << paths.error();
            EXPECT_EQ(namesIn(dir.path()), seen);
        }
    }
}

TEST(FormFiles, DirectoryThatCannotTakeThem) {
    ScratchDir dir;
    std::ofstream(dir.path() + "/file") << "x";
    struct Case {
        std::string dir;
        std::string reason;
    };
    const Case cases[] = {
        {dir.path() + "/missing", "No such file or directory"},
        {dir.path() + "/file", "Not a directory"},
        {dir.path() + "/missing/deeper", "No such file or directory"},
    };
    const std::vector<std::string> names{"A.txt", "B.txt", "C.txt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const auto paths = writeFormFiles(c.dir, threeForms());
        ASSERT_FALSE(paths.has_value());
        EXPECT_EQ(paths.error(), "cannot write forms in " + c.dir + ": " + c.reason);
        // Judged beforehand, with the same line.
        const auto judged = checkFormDirectory(c.dir, names);
        ASSERT_FALSE(judged.has_value());
        EXPECT_EQ(judged.error(), paths.error());
    }
    EXPECT_TRUE(checkFormDirectory(dir.path(), names).has_value());
    const std::vector<std::string> taken{"A.txt", "file"};
    EXPECT_EQ(checkFormDirectory(dir.path() + "/", taken).error(),
              "cannot write form " + dir.path() + "/file: File exists (an interrupted run may have left it)");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"file"});

    // A control character in the path is shown quoted, in messages and in the paths returned,
    // so that each stays one line.
    const auto paths = writeFormFiles(dir.path() + "/new\nline", threeForms());
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), "cannot write forms in \"" + dir.path() + "/new\\nline\": No such file or directory");
    fs::create_directory(dir.path() + "/new\nline");
    const auto written = writeFormFiles(dir.path() + "/new\nline", threeForms());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->at(1), "\"" + dir.path() + "/new\\nline/B.txt\"");
    EXPECT_EQ(namesIn(dir.path() + "/new\nline"), (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
}

// The report that names the forms belongs to the set: it runs once every form has its name;
// when it fails, every form is removed again and its line is returned.
TEST(FormFiles, FinishBelongsToTheSet) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the finish fails" : "the finish succeeds");
        ScratchDir dir;
        std::set<std::string> seen;
        const auto finish = [&](std::span<const std::string> paths) -> std::expected<void, std::string> {
            seen = namesIn(dir.path());
            EXPECT_EQ(paths.size(), 3u);
            if (fails) return std::unexpected(std::string("write error: Broken pipe"));
            return {};
        };
        const auto paths = writeFormFiles(dir.path(), threeForms(), {.write = {}, .finish = finish});
        EXPECT_EQ(seen, (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
        EXPECT_EQ(paths.has_value(), !fails);
        if (fails) {
            EXPECT_EQ(paths.error(), "write error: Broken pipe");
        }
        EXPECT_EQ(namesIn(dir.path()), fails ? std::set<std::string>{} : seen);
    }
}

// No file has a name before every file of the set is whole: while any is written, the
// directory holds nothing, so that a process killed then leaves nothing. Where the file
// system has no unnamed files, the caller is told, before the first file is made, and the
// files have hidden temporary names meanwhile.
TEST(FormFiles, NothingNamedUntilTheSetIsWhole) {
    ScratchDir dir;
    std::vector<std::set<std::string>> seen;
    std::vector<std::string> notices;
    const auto write = [&](int fd, const void* data, std::size_t size) {
        seen.push_back(namesIn(dir.path()));
        return ::write(fd, data, size);
    };
    const auto notice = [&](std::string_view line) {
        notices.emplace_back(line);
        EXPECT_TRUE(seen.empty());
    };
    const auto paths = writeFormFiles(dir.path(), threeForms(), {.write = write, .finish = {}, .notice = notice});
    ASSERT_TRUE(paths.has_value()) << paths.error();
    ASSERT_EQ(seen.size(), 3u);
    if (!withoutUnnamedFiles()) {
        EXPECT_EQ(notices, std::vector<std::string>{});
        for (const auto& names : seen) EXPECT_EQ(names, std::set<std::string>{});
    } else {
        EXPECT_EQ(notices, std::vector<std::string>{"the file system of " + dir.path() +
                                                    " cannot make unnamed files (O_TMPFILE): the forms are written "
                                                    "under hidden temporary names, which a run killed meanwhile "
                                                    "leaves behind"});
        EXPECT_EQ(seen[2].size(), 3u);
        for (const auto& name : seen[2]) EXPECT_TRUE(name.starts_with(".")) << name;
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
}

// Hidden temporary files that an interrupted run left refuse the directory, judged
// beforehand and when writing, with one line naming all of them; names like them that the
// writer never gives do not.
TEST(FormFiles, RefusesWhatAnInterruptedRunLeft) {
    struct Case {
        std::vector<std::string> present;
        std::string refused;  // the files named, in order; empty: the set is written
    };
    const Case cases[] = {
        {{".A.txt.e3373cdceae2"}, ".A.txt.e3373cdceae2"},
        {{".C.txt.asc.0123456789ab", "B.txt.bak", ".B.txt.ffffffffffff"},
         ".B.txt.ffffffffffff, .C.txt.asc.0123456789ab"},
        {{".Z.txt.000000000000"}, ".Z.txt.000000000000"},  // a form of a larger set
        // An editor's files, other digits, or other names: not the writer's.
        {{".A.txt.swp", ".A.txt.E3373CDCEAE2", ".A.txt.e3373cdceae", ".A.txt.e3373cdceae20", "A.txt.e3373cdceae2",
          ".a.txt.e3373cdceae2", ".AB.txt.e3373cdceae2", ".A.txtxe3373cdceae2", ".A.txt.asc.swp"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present.front());
        ScratchDir dir;
        for (const auto& name : c.present) std::ofstream(dir.path() + "/" + name) << "form A\n";
        const std::vector<std::string> names{"A.txt", "B.txt", "C.txt"};
        const auto judged = checkFormDirectory(dir.path(), names);
        const auto paths = writeFormFiles(dir.path(), threeForms());
        if (c.refused.empty()) {
            EXPECT_TRUE(judged.has_value()) << judged.error();
            EXPECT_TRUE(paths.has_value()) << paths.error();
            continue;
        }
        std::string listed;
        for (std::size_t at = 0; at < c.refused.size();) {
            const auto end = std::min(c.refused.find(", ", at), c.refused.size());
            listed += (at == 0 ? "" : ", ") + dir.path() + "/" + c.refused.substr(at, end - at);
            at = end + 2;
        }
        const std::string line = "cannot write forms in " + dir.path() +
                                 ": it holds hidden temporary forms of an interrupted run, which may hold components "
                                 "and should be destroyed: " +
                                 listed;
        ASSERT_FALSE(judged.has_value());
        EXPECT_EQ(judged.error(), line);
        ASSERT_FALSE(paths.has_value());
        EXPECT_EQ(paths.error(), line);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>(c.present.begin(), c.present.end()));
    }
}

// One output file of a destination under the same contract, its failures naming the file.
TEST(FormFiles, OneOutputFile) {
    struct Case {
        std::string what;
        std::string present;  // a file made first; "" for none
        std::string path;     // "DIR" stands for the directory
        std::string failure;  // empty: written
    };
    const Case cases[] = {
        {"new", "", "DIR/key.bin", ""},
        {"beside forms", "A.txt", "DIR//key.bin", ""},
        {"taken", "key.bin", "DIR/key.bin",
         "cannot write DIR/key.bin: File exists (an interrupted run may have left it)"},
        {"no directory", "", "DIR/missing/key.bin", "cannot write DIR/missing/key.bin: No such file or directory"},
        {"a directory", "", "DIR/", "cannot write DIR/: Is a directory"},
        {"its own leftover", ".key.bin.0123456789ab", "DIR/key.bin",
         "cannot write DIR/key.bin: its directory holds hidden temporary files of an interrupted run, which may hold "
         "key material and should be destroyed: DIR/.key.bin.0123456789ab"},
        {"a form's leftover", ".B.txt.0123456789ab", "DIR/key.bin",
         "cannot write DIR/key.bin: its directory holds hidden temporary files of an interrupted run, which may hold "
         "key material and should be destroyed: DIR/.B.txt.0123456789ab"},
    };
    const auto expand = [](std::string text, const std::string& dir) {
        keysplit_test::replaceAll(text, "DIR", dir);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        if (!c.present.empty()) std::ofstream(dir.path() + "/" + c.present) << "old\n";
        const auto before = namesIn(dir.path());
        const std::string path = expand(c.path, dir.path());
        const std::string content = "wrapped key\n";
        const auto judged = checkOutputFile(path);
        const auto written = writeOutputFile(path, keysplit::SecretBytes(content.begin(), content.end()));
        if (c.failure.empty()) {
            EXPECT_TRUE(judged.has_value()) << judged.error();
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(*written, path);
            EXPECT_EQ(contentOf(path), content);
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            auto after = before;
            after.insert("key.bin");
            EXPECT_EQ(namesIn(dir.path()), after);
            continue;
        }
        ASSERT_FALSE(judged.has_value());
        EXPECT_EQ(judged.error(), expand(c.failure, dir.path()));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), expand(c.failure, dir.path()));
        EXPECT_EQ(namesIn(dir.path()), before);
    }
}

}  // namespace
