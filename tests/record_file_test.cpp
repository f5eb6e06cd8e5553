// The ceremony record's writer: the entry's fields in order, and a chain that holds when
// several runs append at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "custody/record.hpp"
#include "custody/record_check.hpp"
#include "support/temp_files.hpp"

namespace {

using keysplit::custody::RecordFile;
using keysplit::custody::RunRecord;

// Every field set: the entry names each as the manual does, in its order, and writes no
// other (the time, user and host before "arguments" are this machine's).
TEST(RecordEntry, EveryFieldByItsName) {
    RunRecord r;
    r.program = "keysplit-combine";
    r.started = std::string(64, 'c');
    r.arguments = {"-tr31", "D0000K0AB00E0000", "form \"A\".txt"};
    r.label = "Zone key";
    r.keyType = keysplit::KeyType::aes;
    r.keyLength = 32;
    r.components = 2;
    r.kcvMethod = keysplit::KcvMethod::cmac;
    r.keyKcv = keysplit::Kcv{0x60, 0xD1, 0xB4};
    r.componentKcvs = {{0x0A, 0xE3, 0xAA}, {0x7D, 0x69, 0x94}};
    r.forms = {{'A', "forms/A.txt.asc", std::string(64, 'a'), "FPR"}, {'B', "forms/B.txt", std::string(64, 'b'), ""}};
    r.tr31Header = "D0000K0AB00E0000";
    r.tr31Kc = "0AE3AA";
    r.hsmToken = "ceremony";
    r.hsmKeyLabel = "zmk";
    r.hsmKcvConfirmed = true;
    r.status = 1;
    r.failure = "check values do not match: B";
    // 2026-12-16T08:21:15Z
    const std::string entry = keysplit::custody::recordEntry(r, 1797409275).str();
    EXPECT_TRUE(entry.starts_with(R"({"time":"2026-12-16T08:21:15Z","program":"keysplit-combine","version":")"))
        << entry;
    const std::string rest = entry.substr(entry.find(R"(,"event":)"));
    EXPECT_EQ(rest, R"(,"event":"ended","started":")" + std::string(64, 'c') +
                        R"(","arguments":["-tr31","D0000K0AB00E0000","form \"A\".txt"],"label":"Zone key",)"
                        R"("key_type":"AES","key_length":32,"components":2,"kcv_method":"CMAC","key_kcv":"60D1B4",)"
                        R"("component_kcvs":[{"letter":"A","kcv":"0AE3AA"},{"letter":"B","kcv":"7D6994"}],)"
                        R"("forms":[{"letter":"A","path":"forms/A.txt.asc","sha256":")" +
                        std::string(64, 'a') + R"(","recipient":"FPR"},{"letter":"B","path":"forms/B.txt","sha256":")" +
                        std::string(64, 'b') +
                        R"("}],"tr31_header":"D0000K0AB00E0000","tr31_kc":"0AE3AA","hsm_token":"ceremony",)"
                        R"("hsm_key_label":"zmk","hsm_kcv_confirmed":true,"status":1,)"
                        R"("failure":"check values do not match: B"})");
}

// Runs that append at once each add their line, and the chain holds: the lock spans the
// reading of the last line and the write.
TEST(RecordFile, RunsAppendingAtOnceKeepOneChain) {
    keysplit_test::TempDir dir;
    const std::string path = dir.path() + "/r.jsonl";
    constexpr int kRuns = 8;
    constexpr int kLinesEach = 25;
    std::vector<pid_t> children;
    for (int run = 0; run < kRuns; ++run) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto file = RecordFile::open(path);
            if (!file) ::_exit(2);
            for (int i = 0; i < kLinesEach; ++i) {
                RunRecord r;
                r.program = "keysplit";
                r.label = "run " + std::to_string(run) + " line " + std::to_string(i);
                if (!file->append(keysplit::custody::recordEntry(r, 0))) ::_exit(3);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto check = keysplit::custody::checkRecord(path);
    ASSERT_TRUE(check.has_value()) << check.error();
    EXPECT_EQ(check->lines, std::size_t{kRuns * kLinesEach});
}

// The started line and the undoing line of a run: their fields by name, in order.
TEST(RecordEntry, StartedAndUndoneLines) {
    RunRecord r;
    r.program = "keysplit";
    r.arguments = {"-generate", "16"};
    r.status = 1;
    r.failure = "write error: No space left on device";
    const auto tail = [](const std::string& entry) { return entry.substr(entry.find(R"(,"event":)")); };
    EXPECT_EQ(tail(keysplit::custody::startedEntry(r, 0).str()),
              R"(,"event":"started","arguments":["-generate","16"]})");
    EXPECT_EQ(tail(keysplit::custody::startedEntry(r, 0, "Ceremony", "zmk").str()),
              R"(,"event":"started","arguments":["-generate","16"],"hsm_token":"Ceremony","hsm_key_label":"zmk"})");
    EXPECT_EQ(tail(keysplit::custody::undoneEntry(r, std::string(64, 'd'), 0).str()),
              R"(,"event":"undone","undoes":")" + std::string(64, 'd') +
                  R"(","status":1,"failure":"write error: No space left on device"})");
}

// Each append says the number of its line, counting the lines others appended meanwhile,
// and the SHA-256 of the line as written (sha256sum's, of the line without its feed).
TEST(RecordFile, AppendSaysItsLineNumberAndSha256) {
    keysplit_test::TempDir dir;
    const std::string path = dir.path() + "/r.jsonl";
    auto first = RecordFile::open(path);
    auto second = RecordFile::open(path);
    ASSERT_TRUE(first && second);
    RunRecord r;
    r.program = "keysplit";
    const std::size_t expected[] = {1, 2, 3, 4, 5};
    const int writer[] = {0, 0, 1, 0, 1};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        auto line = (writer[i] == 0 ? *first : *second).append(keysplit::custody::recordEntry(r, 0));
        ASSERT_TRUE(line.has_value()) << line.error();
        EXPECT_EQ(line->number, expected[i]);
        const auto check = keysplit::custody::checkRecord(path);
        ASSERT_TRUE(check.has_value()) << check.error();
        EXPECT_EQ(line->sha256, check->lastSha256);
    }
    // The first line of a file: the entry, and "prev" the SHA-256 of nothing.
    keysplit_test::TempDir other;
    auto alone = RecordFile::open(other.path() + "/r.jsonl");
    ASSERT_TRUE(alone.has_value());
    auto line = alone->append(keysplit::text::JsonObject().text("a", "b"));
    ASSERT_TRUE(line.has_value());
    // printf '{"a":"b","prev":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}' | sha256sum
    EXPECT_EQ(line->sha256, "e535c2340cabf86f63c47cd96ccc99cfb26ce8811a92d1047a6dbc9f68506a24");
    EXPECT_EQ(line->number, 1U);
}

}  // namespace
