// The key wrap module against outside answers: RFC 5649's own vectors and OpenSSL's command
// line tool, which opens what the module wraps (openssl pkeyutl -decrypt with the OAEP
// options a service's guide gives, openssl enc -d -id-aes256-wrap-pad), and makes the RSA
// keys and the small CA (root, intermediate, leaf) the readers are tried on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "custody/crypto_library.hpp"
#include "custody/key_wrap.hpp"
#include "support/hex.hpp"
#include "support/temp_files.hpp"
#include "text/hex.hpp"

namespace keysplit::custody {
namespace {

using keysplit_test::contentOf;
using keysplit_test::TempDir;

// The result is dereferenced without a check, so pass well-formed hex only: an even number of
// digits and no newline.
SecretBytes bytes(std::string_view hex) {
    return *text::decodeHex(hex);
}

// The string gets its full size first, two characters a byte, because encodeHexUpper writes
// straight into its buffer. Upper case matters: the expected values are compared as text.
std::string hexOf(std::span<const std::uint8_t> b) {
    std::string out(2 * b.size(), '\0');
    text::encodeHexUpper(b, out.data());
    return out;
}

// A view, not a copy: the string must outlive it. A call such as
// readWrappingKey(spanOf(file(name))) is fine because the temporary string lives until the end of
// the full expression; keeping the span in a variable would leave it dangling.
std::span<const std::uint8_t> spanOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs a shell command in `dir`; true when it succeeded.
bool sh(const TempDir& dir, const std::string& command) {
    // The parentheses make the redirection cover the whole command chain, not just its last part.
    // Output is dropped, so a failed command shows up only as false. The command goes to /bin/sh,
    // so keep to plain POSIX syntax; the path stands in single quotes and must contain none
    // itself.
    return std::system(("cd '" + dir.path() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST(KeyWrapTest, KwpMatchesPublishedAnswers) {
    // KWP pads the key with zeros to a multiple of 8 bytes and adds 8 more: the 20-byte key
    // becomes 24 + 8 = 32 bytes, the 7-byte one 8 + 8 = 16, and the 16-byte one, needing no
    // padding, 24.
    const struct {
        const char* kek;
        const char* key;
        const char* wrapped;
    } cases[] = {
        // RFC 5649 section 6, both vectors (AES-192).
        {"5840DF6E29B02AF1AB493B705BF16EA1AE8338F4DCC176A8", "C37B7E6492584340BED12207808941155068F738",
         "138BDEAA9B8FA7FC61F97742E72248EE5AE6AE5360D1AE6A5F54F373FA543B6A"},
        {"5840DF6E29B02AF1AB493B705BF16EA1AE8338F4DCC176A8", "466F7250617369", "AFBEB0F07DFBF5419200F2CCB50BB24F"},
        // AES-256, as `openssl enc -id-aes256-wrap-pad -K <kek> -iv A65959A6` wraps them.
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
         "AFC860015FFE2D75BEDF43C444FE58F4AD9D89C4EC71E23B"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF0102030405060708",
         "C21289C7818C1C4F11B76F10319373D569F8957CD9BBC6DD3CDF09F6DF0664FC"},
    };
    for (const auto& c : cases) {
        const auto wrapped = kwpWrap(bytes(c.kek), bytes(c.key));
        ASSERT_TRUE(wrapped) << wrapped.error();
        EXPECT_EQ(hexOf(*wrapped), c.wrapped) << c.key;
    }
    // The one-byte key to wrap is acceptable, so the length of the wrapping key is the sole cause
    // of this error.
    EXPECT_EQ(kwpWrap(bytes("0011"), bytes("00")).error(), "KWP: a 2-byte key is no AES key");
}

// RSA keys and a CA made once for every test below.
class KeyWrapFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Looked for first, so that a missing tool is named; in the long chain below it would be
        // just one more silent failure.
        for (const char* tool : {"openssl", "base64", "xxd"})
            ASSERT_TRUE(sh(*dir_, std::string("command -v ") + tool)) << "not found: " << tool;
        // The serial is fixed so that the certificate test can expect "1234AB". The trailing space
        // lets further options be appended directly.
        const std::string x509 = "openssl x509 -req -sha256 -set_serial 0x1234AB ";
        // One && chain, so a single failing step fails the setup. Both root.pem and other.pem are
        // called CN=Root but have different keys, so matching the issuer by name alone would
        // wrongly accept other.pem. The leaves are requested with rsa2048.key, which lets a key
        // read from a certificate be compared with rsa2048.pem. A validity of -1 days makes
        // expired.pem already out of date.
        ASSERT_TRUE(sh(
            *dir_,
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.key && "
            "openssl pkey -in rsa2048.key -pubout -out rsa2048.pem && "
            "openssl pkey -in rsa2048.key -pubout -outform DER -out rsa2048.der && "
            "base64 rsa2048.der > rsa2048.b64 && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.key && "
            "openssl pkey -in rsa1024.key -pubout -out rsa1024.pem && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
            "openssl pkey -in ec.key -pubout -out ec.pem && "
            "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > ca.ext && "
            "printf 'keyUsage=critical,keyEncipherment\\n' > leaf.ext && "
            "printf 'keyUsage=critical,digitalSignature\\n' > signer.ext && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj /CN=Root "
            "-days 30 && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=Root "
            "-days 30 && "
            "openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=Intermediate && " +
                x509 +
                "-in inter.csr -CA root.pem -CAkey root.key -days 30 -extfile ca.ext -out inter.pem && "
                "openssl req -new -key rsa2048.key -out leaf.csr -subj /O=Bank/CN=Wrapping && " +
                x509 + "-in leaf.csr -CA inter.pem -CAkey inter.key -days 30 -extfile leaf.ext -out leaf.pem && " +
                x509 + "-in leaf.csr -CA inter.pem -CAkey inter.key -days -1 -extfile leaf.ext -out expired.pem && " +
                x509 +
                "-in leaf.csr -CA inter.pem -CAkey inter.key -days 30 -extfile signer.ext -out signer.pem && "
                "cat leaf.pem inter.pem > chain.pem && base64 -w0 chain.pem > chain.b64 && "
                "cat expired.pem inter.pem > expired_chain.pem && cat signer.pem inter.pem > signer_chain.pem && "
                // A leaf that is a CA too, and a leaf that signs itself (given as its own CA).
                "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyEncipherment,keyCertSign\\n' "
                "> ca_leaf.ext && " +
                x509 +
                "-in leaf.csr -CA inter.pem -CAkey inter.key -days 30 -extfile ca_leaf.ext -out ca_leaf.pem && "
                "cat ca_leaf.pem inter.pem > ca_leaf_chain.pem && "
                "openssl req -x509 -new -key rsa2048.key -subj /CN=Self -days 30 -addext "
                "basicConstraints=critical,CA:FALSE -addext keyUsage=critical,keyEncipherment -out self.pem && "
                // Public exponents no key generator should make: 3 by openssl itself; 1 and
                // the even 65538 on rsa2048's modulus, as SubjectPublicKeyInfo DER written by
                // openssl asn1parse from a description of its ASN.1.
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 "
                "-out e3.key && openssl pkey -in e3.key -pubout -out e3.pem && "
                "n=$(openssl rsa -pubin -in rsa2048.pem -noout -modulus | cut -d= -f2) && "
                "for e in 1 65538; do printf 'asn1=SEQUENCE:spki\\n[spki]\\nalg=SEQUENCE:alg\\n"
                "key=BITWRAP,SEQUENCE:rsa\\n[alg]\\noid=OID:rsaEncryption\\nnull=NULL\\n[rsa]\\n"
                "n=INTEGER:0x%s\\ne=INTEGER:%s\\n' $n $e > e$e.cnf && "
                "openssl asn1parse -genconf e$e.cnf -noout -out e$e.der || exit 1; done"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const char* name) { return contentOf(dir_->path(name)); }
    // Static because the suite's setup and teardown are static and the tests share one set of
    // files; null outside the time between the two.
    static TempDir* dir_;
};
TempDir* KeyWrapFiles::dir_ = nullptr;

TEST_F(KeyWrapFiles, PublicKeyIsReadInEachEncodingOrRefused) {
    const auto pem = readWrappingKey(spanOf(file("rsa2048.pem")));
    ASSERT_TRUE(pem) << pem.error();
    EXPECT_EQ(pem->bits, 2048u);
    // The stored key must be byte for byte the SubjectPublicKeyInfo DER that openssl writes,
    // whatever encoding it was read from.
    EXPECT_EQ(hexOf(pem->publicKeyInfo), hexOf(spanOf(file("rsa2048.der"))));
    for (const char* name : {"rsa2048.der", "rsa2048.b64"}) {
        const auto other = readWrappingKey(spanOf(file(name)));
        ASSERT_TRUE(other) << name << ": " << other.error();
        EXPECT_EQ(other->publicKeyInfo, pem->publicKeyInfo) << name;
    }
    // Each row has a single thing wrong. The private key file is refused although a public key
    // could be derived from it, and one extra byte after valid DER is enough to refuse the whole.
    // 65538 is above the 65537 minimum, so it gets past that check and fails for being even; with
    // exponent 1, RSA would leave the padded message unchanged.
    const struct {
        std::string content;
        const char* error;
    } refused[] = {
        {file("rsa1024.pem"), "RSA-1024 is under 2048 bits"},
        {file("ec.pem"), "not an RSA key"},
        {file("rsa2048.key"), "not a public key (PEM, DER or base64 DER)"},
        {"not a key", "not a public key (PEM, DER or base64 DER)"},
        {file("rsa2048.der") + "x", "not a public key (PEM, DER or base64 DER)"},
        {file("e3.pem"), "public exponent 3 is under 65537"},
        {file("e1.der"), "public exponent 1 is under 65537"},
        {file("e65538.der"), "public exponent is even"},
    };
    for (const auto& r : refused) EXPECT_EQ(readWrappingKey(spanOf(r.content)).error(), r.error);
}

TEST_F(KeyWrapFiles, ModulusAndExponentGiveTheSameKey) {
    // The modulus as `openssl rsa -pubin -modulus` prints it.
    ASSERT_TRUE(sh(*dir_, "openssl rsa -pubin -in rsa2048.pem -noout -modulus | cut -d= -f2 | tr -d '\\n' > modulus"));
    // The file holds bare hex digits, its newline removed by tr, as bytes() needs. 010001 is 65536
    // + 1 = 65537, the exponent of rsa2048.key.
    const auto key = rsaWrappingKey(bytes(file("modulus")), bytes("010001"));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hexOf(key->publicKeyInfo), hexOf(spanOf(file("rsa2048.der"))));
}

TEST_F(KeyWrapFiles, CertificateIsVerifiedUpToTheRoot) {
    // The leaf comes first and the intermediate after it; the root is passed separately as the CA.
    // chain.b64 is base64 over the whole PEM text, on one line.
    for (const char* name : {"chain.pem", "chain.b64"}) {
        const auto key = readWrappingCertificate(spanOf(file(name)), spanOf(file("root.pem")));
        ASSERT_TRUE(key) << name << ": " << key.error().message;
        EXPECT_EQ(key->publicKeyInfo, readWrappingKey(spanOf(file("rsa2048.pem")))->publicKeyInfo);
        EXPECT_EQ(key->subject, "/O=Bank/CN=Wrapping");
        EXPECT_EQ(key->serial, "1234AB");
    }

    const struct {
        const char* certificate;
        const char* ca;
        const char* error;
        // Tells which of the two inputs is to blame. Most rows fault the certificate, so that is
        // the default and only the row with a bad CA file names another.
        CertificateFault fault = CertificateFault::certificate;
    } refused[] = {
        {"chain.pem", "other.pem", "does not chain to the CA: unable to get local issuer certificate"},
        {"leaf.pem", "root.pem", "does not chain to the CA: unable to get local issuer certificate"},
        {"expired_chain.pem", "root.pem", "does not chain to the CA: certificate has expired"},
        {"signer_chain.pem", "root.pem", "lacks key encipherment use"},
        {"ca_leaf_chain.pem", "root.pem", "is a CA certificate (CA:TRUE), not a leaf"},
        {"self.pem", "self.pem", "is its own root, not a certificate the CA issued"},
        {"root.pem", "root.pem", "is its own root, not a certificate the CA issued"},
        {"rsa2048.pem", "root.pem", "no certificate in PEM"},
        {"chain.pem", "rsa2048.pem", "no certificate in PEM", CertificateFault::caFile},
    };
    // The rows isolate their reasons: leaf.pem is good but comes without its intermediate,
    // ca_leaf.pem has key encipherment use and fails for CA:TRUE alone, and self.pem is a proper
    // non-CA leaf that fails only for having signed itself.
    for (const auto& r : refused) {
        const auto key = readWrappingCertificate(spanOf(file(r.certificate)), spanOf(file(r.ca)));
        ASSERT_FALSE(key) << r.certificate << " under " << r.ca;
        EXPECT_EQ(key.error().message, r.error) << r.certificate << " under " << r.ca;
        EXPECT_EQ(key.error().fault, r.fault) << r.certificate << " under " << r.ca;
    }
}

// Each wrap opened by openssl as the services' guides run it, in reverse.
TEST_F(KeyWrapFiles, OpenSslOpensEveryWrap) {
    const auto to = readWrappingKey(spanOf(file("rsa2048.pem")));
    ASSERT_TRUE(to);
    // 32 bytes fit directly into OAEP under each hash here: with SHA-512 a 256-byte modulus leaves
    // room for 256 - 2 * 64 - 2 = 126.
    const SecretBytes key = bytes("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");
    const struct {
        OaepHash hash;
        const char* md;
    } hashes[] = {{OaepHash::sha1, "sha1"}, {OaepHash::sha256, "sha256"}, {OaepHash::sha512, "sha512"}};
    for (const auto& h : hashes) {
        // The label digest and the MGF1 digest are both set to the same hash, so a wrap that mixed
        // two hashes would not open. The key's relative name works because sh() changes to the
        // directory first.
        const std::string oaep = std::string(
                                     "openssl pkeyutl -decrypt -inkey rsa2048.key -pkeyopt "
                                     "rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:") +
                                 h.md + " -pkeyopt rsa_mgf1_md:" + h.md;
        const auto direct = oaepWrap(*to, h.hash, key);
        ASSERT_TRUE(direct) << direct.error();
        // RSA output is as long as the modulus, 2048 / 8 = 256 bytes, whatever the hash or the
        // length of the key inside.
        EXPECT_EQ(direct->size(), 256u);
        dir_->write("direct", std::string(direct->begin(), direct->end()));
        ASSERT_TRUE(sh(*dir_, oaep + " -in direct -out direct.out")) << h.md;
        EXPECT_EQ(hexOf(spanOf(file("direct.out"))), hexOf(key)) << h.md;

        const auto both = rsaAesKeyWrap(*to, h.hash, key);
        ASSERT_TRUE(both) << both.error();
        // 256 bytes of OAEP around an AES key, then the KWP of the 32-byte key: 32 + 8 = 40. This
        // has to be an ASSERT, since the split below steps 256 bytes into the result.
        ASSERT_EQ(both->size(), 256u + 40u);
        dir_->write("aes", std::string(both->begin(), both->begin() + 256));
        dir_->write("kwp", std::string(both->begin() + 256, both->end()));
        ASSERT_TRUE(sh(*dir_, oaep + " -in aes -out aes.out")) << h.md;
        // The AES key recovered in the step before opens the second part. xxd needs -c 64 to print
        // its hex on one line; at the default width a 32-byte key would break over two lines and
        // reach -K as two arguments.
        ASSERT_TRUE(sh(*dir_,
                       "openssl enc -d -id-aes256-wrap-pad -iv A65959A6 -K $(xxd -p -c 64 aes.out) -in kwp "
                       "-out kwp.out"))
            << h.md;
        EXPECT_EQ(hexOf(spanOf(file("kwp.out"))), hexOf(key)) << h.md;
    }
    // Checked after the loop, when the wraps have already made use of the library.
    EXPECT_TRUE(cryptoLibraryLoaded());
    // Opened before it allocated anything: its memory goes through the wiping functions.
    EXPECT_TRUE(cryptoMemoryWiped());
}

}  // namespace
}  // namespace keysplit::custody
