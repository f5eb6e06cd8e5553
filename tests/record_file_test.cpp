// The ceremony record's writer: the entry's fields in order, and a chain that holds when
// several runs append at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "custody/record.hpp"
#include "support/temp_files.hpp"

namespace {

using keysplit::custody::RecordFile;
using keysplit::custody::RunRecord;

// Every field set: the entry names each as the manual does, in its order, and writes no
// other (the time, user and host before "arguments" are this machine's).
TEST(RecordEntry, EveryFieldByItsName) {
    RunRecord r;
    r.program = "keysplit-combine";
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
    const std::string rest = entry.substr(entry.find(R"(,"arguments":)"));
    EXPECT_EQ(rest, R"(,"arguments":["-tr31","D0000K0AB00E0000","form \"A\".txt"],"label":"Zone key",)"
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
    const auto count = keysplit::custody::checkRecordChain(path);
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, std::size_t{kRuns * kLinesEach});
}

}  // namespace
