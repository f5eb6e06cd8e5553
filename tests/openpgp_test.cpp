// Sealing to a custodian's OpenPGP key, judged by gpg itself: what is sealed opens with
// `gpg --decrypt` under that custodian's GnuPG home and under no other, and key files that
// cannot serve a custodian are refused with their reason. The keys are throwaway keys made
// by gpg (support/make_openpgp_keys.sh) in the directory KEYSPLIT_TEST_OPENPGP_KEYS names.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "custody/openpgp.hpp"
#include "custody/rnp_library.hpp"
#include "custody/sealing_process.hpp"

namespace {

namespace fs = std::filesystem;
using keysplit::custody::OpenPgpRecipient;

fs::path keyDirectory() {
    const char* dir = std::getenv("KEYSPLIT_TEST_OPENPGP_KEYS");
    return dir == nullptr ? fs::path() : fs::path(dir);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Decrypted {
    int status;
    std::string text;
};

// `gpg --decrypt` of `message` under a copy of the GnuPG home `home` (so that no agent is
// shared with another test), whose agent is stopped afterwards.
Decrypted decryptWithGpg(const fs::path& home, const std::string& message) {
    const fs::path work = fs::temp_directory_path() / ("keysplit-openpgp-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(home, work / "home", fs::copy_options::recursive);
    std::ofstream(work / "message.asc") << message;
    const std::string gnupg = "GNUPGHOME='" + (work / "home").string() + "' ";
    const std::string command = gnupg + "gpg --batch --quiet --no-tty --decrypt '" + (work / "message.asc").string() +
                                "' 2>/dev/null; status=$?; " + gnupg + "gpgconf --kill gpg-agent; exit $status";
    FILE* pipe = ::popen(command.c_str(), "r");
    Decrypted result{-1, {}};
    if (pipe != nullptr) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.text.append(buffer, n);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::remove_all(work);
    return result;
}

class OpenPgpTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(keys.empty()) << "KEYSPLIT_TEST_OPENPGP_KEYS names no key directory";
        ASSERT_TRUE(fs::exists(keys / "rsa.pgp")) << "no keys in " << keys;
    }
    const fs::path keys = keyDirectory();
};

// Each custodian's key, binary and armoured, RSA and Curve25519: what is sealed to one
// opens under that custodian's home, as the same bytes, and not under the other's.
TEST_F(OpenPgpTest, SealedTextOpensWithItsCustodiansKeyOnly) {
    struct Custodian {
        const char* keyFile;
        const char* home;
        const char* otherHome;
    };
    constexpr std::string_view kForm = "Component A\n  A Part: 0123 4567 89AB CDEF\n";
    for (const Custodian c : {Custodian{"rsa.pgp", "rsa", "cv25519"}, Custodian{"cv25519.asc", "cv25519", "rsa"}}) {
        SCOPED_TRACE(c.keyFile);
        auto recipient = OpenPgpRecipient::load(keys / c.keyFile);
        ASSERT_TRUE(recipient) << recipient.error();
        EXPECT_EQ(recipient->fingerprint().size(), 40u);
        const auto sealed = recipient->seal(bytesOf(kForm));
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(sealed->starts_with("-----BEGIN PGP MESSAGE-----\n")) << *sealed;
        EXPECT_TRUE(sealed->ends_with("-----END PGP MESSAGE-----\n")) << *sealed;
        EXPECT_EQ(sealed->find("0123 4567"), std::string::npos);

        const Decrypted opened = decryptWithGpg(keys / c.home, *sealed);
        EXPECT_EQ(opened.status, 0);
        EXPECT_EQ(opened.text, kForm);
        const Decrypted refused = decryptWithGpg(keys / c.otherHome, *sealed);
        EXPECT_NE(refused.status, 0);
        EXPECT_EQ(refused.text, "");
    }
}

// Sealed in a child process: each message, in the order of the jobs, opens under its own
// custodian's home to the text given, and this process's clear copies are wiped.
TEST_F(OpenPgpTest, SealsApartAndWipesTheClearTexts) {
    const auto rsa = OpenPgpRecipient::load(keys / "rsa.pgp");
    const auto cv25519 = OpenPgpRecipient::load(keys / "cv25519.asc");
    ASSERT_TRUE(rsa && cv25519);
    constexpr std::string_view kFormA = "  A Part: 0123 4567\n";
    constexpr std::string_view kFormB = "  B Part: 89AB CDEF\n";
    keysplit::SecretBytes formA(kFormA.begin(), kFormA.end());
    keysplit::SecretBytes formB(kFormB.begin(), kFormB.end());
    const keysplit::custody::SealJob jobs[] = {{&formA, &*rsa}, {&formB, &*cv25519}};
    const auto sealed = keysplit::custody::sealApart(jobs);
    ASSERT_TRUE(sealed) << sealed.error().reason;
    EXPECT_TRUE(formA.empty());
    EXPECT_TRUE(formB.empty());
    ASSERT_EQ(sealed->size(), 2u);
    const Decrypted openedA = decryptWithGpg(keys / "rsa", (*sealed)[0]);
    EXPECT_EQ(openedA.status, 0);
    EXPECT_EQ(openedA.text, kFormA);
    const Decrypted openedB = decryptWithGpg(keys / "cv25519", (*sealed)[1]);
    EXPECT_EQ(openedB.status, 0);
    EXPECT_EQ(openedB.text, kFormB);
}

// Every message is encrypted afresh: sealing the same text twice gives two messages.
TEST_F(OpenPgpTest, EachSealIsFresh) {
    auto recipient = OpenPgpRecipient::load(keys / "cv25519.asc");
    ASSERT_TRUE(recipient) << recipient.error();
    const auto first = recipient->seal(bytesOf("same text\n"));
    const auto second = recipient->seal(bytesOf("same text\n"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

// Key files that cannot serve a custodian, each refused with its reason.
TEST_F(OpenPgpTest, RefusesFilesThatCannotServeACustodian) {
    struct Row {
        const char* file;
        const char* reasonStart;
        const char* reasonEnd;
    };
    const Row rows[] = {
        {"sign-only.asc", "the key ", " cannot encrypt (it has no encryption subkey)"},
        {"expired.asc", "the key ", " has expired"},
        {"revoked.asc", "the key ", " is revoked"},
        {"two-keys.asc", "holds 2 keys; give one custodian's key only", ""},
        {"secret.asc", "holds a secret key; give the custodian's public key only (gpg --export)", ""},
        {"not-a-key.txt", "holds no OpenPGP public key", ""},
        {"missing.asc", "cannot read: No such file or directory", ""},
        {"", "is a directory, not a key file", ""},  // the directory itself
        {"rsa1024.asc", "the key ", " is RSA of 1024 bits; RSA, DSA and ElGamal keys need 2048 bits at least"},
        {"weak-subkey.asc", "the encryption subkey ",
         " is RSA of 1024 bits; RSA, DSA and ElGamal keys need 2048 bits at least"},
        // No tool here makes version 6 keys: these are a bare key packet as RFC 9580 lays it out.
        {"v6.asc", "holds a version 6 OpenPGP key; such keys are not supported yet", ""},
        {"v6.pgp", "holds a version 6 OpenPGP key; such keys are not supported yet", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const auto recipient = OpenPgpRecipient::load(keys / row.file);
        ASSERT_FALSE(recipient);
        EXPECT_TRUE(recipient.error().starts_with(row.reasonStart)) << recipient.error();
        EXPECT_TRUE(recipient.error().ends_with(row.reasonEnd)) << recipient.error();
    }
}

// The key encrypted to, told apart from the primary key: two primary keys that bind the
// same key material as their encryption subkey (gpg's "existing key"), a year apart, have
// subkeys of two fingerprints but one keygrip.
TEST_F(OpenPgpTest, TellsTheKeyEncryptedTo) {
    const auto one = OpenPgpRecipient::load(keys / "shared-one.asc");
    const auto two = OpenPgpRecipient::load(keys / "shared-two.asc");
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->fingerprint(), two->fingerprint());
    EXPECT_NE(one->encryptionKeyFingerprint(), one->fingerprint());
    EXPECT_EQ(one->encryptionKeyFingerprint().size(), 40u);
    EXPECT_NE(one->encryptionKeyFingerprint(), two->encryptionKeyFingerprint());
    EXPECT_EQ(one->encryptionKeygrip().size(), 40u);
    EXPECT_EQ(one->encryptionKeygrip(), two->encryptionKeygrip());

    const auto cv25519 = OpenPgpRecipient::load(keys / "cv25519.asc");
    ASSERT_TRUE(cv25519);
    EXPECT_NE(cv25519->encryptionKeygrip(), one->encryptionKeygrip());
}

// A library that cannot serve: absent (the usual case, answered with the package to
// install), not a library at all, or one without librnp's functions (the C library).
TEST(OpenPgpLibraryTest, RefusesALibraryThatCannotServe) {
    struct Row {
        const char* soname;
        const char* reason;
    };
    const Row rows[] = {
        {"librnp-absent.so.0", "OpenPGP library librnp-absent.so.0 not found (Debian package librnp0)"},
        {"/proc/self/status", "cannot load the OpenPGP library: /proc/self/status: "},
        {"libc.so.6", "OpenPGP library libc.so.6 lacks rnp_ffi_create (Debian package librnp0 0.16 or later)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.soname);
        const auto library = keysplit::custody::openRnpLibrary(row.soname);
        ASSERT_FALSE(library);
        EXPECT_TRUE(library.error().starts_with(row.reason)) << library.error();
    }
}

// The library as the programs open it: once, with every function found.
TEST(OpenPgpLibraryTest, OpensLibrnpOnce) {
    const auto first = keysplit::custody::rnpLibrary();
    ASSERT_TRUE(first) << first.error();
    const auto second = keysplit::custody::rnpLibrary();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
#define KEYSPLIT_EXPECT_FOUND(name) EXPECT_NE((*first)->name, nullptr) << #name;
    KEYSPLIT_RNP_FUNCTIONS(KEYSPLIT_EXPECT_FOUND)
#undef KEYSPLIT_EXPECT_FOUND
}

}  // namespace
