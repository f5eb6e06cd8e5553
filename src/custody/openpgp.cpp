#include "custody/openpgp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "custody/rnp_library.hpp"
#include "tool/descriptor.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::custody {
namespace {

// Public keys with many signatures run to some hundred kilobytes; a file far larger is no
// key file, and reading it whole would only waste memory.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// RSA, DSA and ElGamal keys shorter than this many bits are refused (NIST SP 800-131A
// disallows them for new protection).
constexpr std::uint32_t kMinFactoringBits = 2048;

// A librnp object, released by the library's own function when the owner goes.
template <class Handle>
class Owned {
public:
    using Release = rnp_result_t (*)(Handle);
    explicit Owned(Release release) noexcept : release_(release) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (handle_ != nullptr) release_(handle_);
    }
    Handle* out() noexcept { return &handle_; }
    Handle get() const noexcept { return handle_; }
    Handle take() noexcept { return std::exchange(handle_, nullptr); }

private:
    Release release_;
    Handle handle_ = nullptr;
};

// Why a file of type `mode` is no key file, or nothing for a regular file.
std::optional<std::string> refuseFileType(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    const char* what = S_ISDIR(mode)                    ? "a directory"
                       : S_ISFIFO(mode)                 ? "a named pipe"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : "not a regular file";
    return std::string("is ") + what + ", not a key file";
}

std::unexpected<std::string> cannotRead() {
    return std::unexpected("cannot read: " + std::string(std::strerror(errno)));
}

// A public key file's bytes: nothing secret, so ordinary memory. Only a regular file of at
// most kMaxKeyFileBytes is read: a named pipe would hold the run until someone writes to
// it, a device (/dev/zero) would never end. Its type is looked at before it is opened, and
// it is opened without waiting (O_NONBLOCK) and looked at again, should it have been
// replaced meanwhile.
std::expected<std::vector<std::uint8_t>, std::string> readPublicKeyFile(const std::string& path) {
    struct stat status {};
    if (tool::sys::fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) return cannotRead();
    if (auto refused = refuseFileType(status.st_mode)) return std::unexpected(std::move(*refused));
    const tool::Descriptor fd(
        tool::sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
    if (fd.get() < 0) return cannotRead();
    if (tool::sys::fstatat(fd.get(), "", &status, AT_EMPTY_PATH) != 0) return cannotRead();
    if (auto refused = refuseFileType(status.st_mode)) return std::unexpected(std::move(*refused));
    const auto tooLarge = [] {
        return std::unexpected(std::string("is larger than 1 MiB; a custodian's public key file is far smaller"));
    };
    if (static_cast<std::uint64_t>(status.st_size) > kMaxKeyFileBytes) return tooLarge();
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannotRead();
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxKeyFileBytes) return tooLarge();  // it grew
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// The first bytes of the first OpenPGP packet in `bytes`, binary or ASCII-armoured (the
// armour's base64 decoded as far as `want` bytes), or fewer bytes when there are none.
std::vector<std::uint8_t> firstPacketBytes(std::span<const std::uint8_t> bytes, std::size_t want) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t begin = text.find("-----BEGIN PGP ");
    if (begin == std::string_view::npos) {
        const auto first = bytes.first(std::min(want, bytes.size()));
        return {first.begin(), first.end()};
    }
    // The armour header line, then header lines ("Comment: ..."), then an empty line; the
    // base64 starts after it (or at the first line that is no header, in a sloppy armour).
    std::size_t at = text.find('\n', begin);
    while (at != std::string_view::npos) {
        const std::size_t next = text.find('\n', at + 1);
        const std::string_view line = text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) break;
        if (line.find(':') == std::string_view::npos) break;
        at = next;
    }
    std::vector<std::uint8_t> decoded;
    if (at == std::string_view::npos) return decoded;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = at; i < text.size() && decoded.size() < want; ++i) {
        const std::size_t value = kAlphabet.find(text[i]);
        if (text[i] == '=' || text[i] == '-') break;
        if (value == std::string_view::npos) continue;  // line ends
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if ((count += 6) >= 8) {
            count -= 8;
            decoded.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return decoded;
}

// The version of the key in `bytes` when its first packet is a public or secret key
// packet, else 0.
int firstKeyVersion(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> p = firstPacketBytes(bytes, 8);
    if (p.size() < 2 || (p[0] & 0x80) == 0) return 0;
    std::size_t header = 0;
    unsigned tag = 0;
    if ((p[0] & 0x40) != 0) {  // the new packet format: one to five length octets
        tag = p[0] & 0x3fu;
        header = p[1] < 192 ? 2 : p[1] < 224 ? 3 : p[1] == 255 ? 6 : 0;
    } else {  // the old one: the length's size in the tag octet
        tag = (p[0] >> 2) & 0x0fu;
        constexpr std::size_t kLengthOctets[] = {1, 2, 4, 0};  // 0: up to the end of the file
        header = 1 + kLengthOctets[p[0] & 3];
    }
    if ((tag != 5 && tag != 6) || header == 0 || header >= p.size()) return 0;
    return p[header];
}

// Notes the library writes through its context's log (standard error unless told otherwise)
// go nowhere: this program's own messages say what failed. The library owns the descriptor
// from here on and closes it with the context.
void quiet(const RnpLibrary& rnp, rnp_ffi_t ffi) {
    const int null = tool::sys::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && rnp.rnp_ffi_set_log_fd(ffi, null) != RNP_SUCCESS) tool::sys::close(null);
}

// Standard error sent to /dev/null while the object lives. The library's key parser reports
// what it could not parse straight on standard error, not through the context's log; this
// program's own message says what was wrong with the file, and says it once.
class SilencedStandardError {
public:
    SilencedStandardError() noexcept : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
        const int null = tool::sys::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) tool::sys::close(null);
    }
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;
    ~SilencedStandardError() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        tool::sys::close(saved_);
    }

private:
    int saved_;
};

// The failure of a library call, in the library's words.
std::unexpected<std::string> failed(const RnpLibrary& rnp, std::string_view what, rnp_result_t result) {
    return std::unexpected(std::string(what) + ": " + rnp.rnp_result_to_string(result));
}

// A yes-or-no property of a key; a property the library cannot tell counts as no.
bool has(rnp_result_t (*property)(rnp_key_handle_t, bool*), rnp_key_handle_t key) {
    bool result = false;
    return property(key, &result) == RNP_SUCCESS && result;
}

bool canEncrypt(const RnpLibrary& rnp, rnp_key_handle_t key) {
    bool allows = false;
    return rnp.rnp_key_allows_usage(key, "encrypt", &allows) == RNP_SUCCESS && allows;
}

bool usable(const RnpLibrary& rnp, rnp_key_handle_t key) {
    return has(rnp.rnp_key_is_valid, key) && !has(rnp.rnp_key_is_expired, key) && !has(rnp.rnp_key_is_revoked, key);
}

// A text the library returns (a fingerprint, a keygrip, an algorithm), or "?".
std::string textOf(const RnpLibrary& rnp, rnp_result_t (*property)(rnp_key_handle_t, char**), rnp_key_handle_t key) {
    char* text = nullptr;
    if (property(key, &text) != RNP_SUCCESS || text == nullptr) return "?";
    std::string result(text);
    rnp.rnp_buffer_destroy(text);
    return result;
}

std::string fingerprintOf(const RnpLibrary& rnp, rnp_key_handle_t key) {
    return textOf(rnp, rnp.rnp_key_get_fprint, key);
}

std::uint32_t creationOf(const RnpLibrary& rnp, rnp_key_handle_t key) {
    std::uint32_t created = 0;
    return rnp.rnp_key_get_creation(key, &created) == RNP_SUCCESS ? created : 0;
}

// Why `key` is too weak to serve, or nothing: an RSA, DSA or ElGamal key of fewer than
// kMinFactoringBits bits. `name` names the key in the message.
std::optional<std::string> refuseWeak(const RnpLibrary& rnp, rnp_key_handle_t key, const std::string& name) {
    const std::string algorithm = textOf(rnp, rnp.rnp_key_get_alg, key);
    const char* shown = algorithm == RNP_ALGNAME_RSA       ? "RSA"
                        : algorithm == RNP_ALGNAME_DSA     ? "DSA"
                        : algorithm == RNP_ALGNAME_ELGAMAL ? "ElGamal"
                                                           : nullptr;
    if (shown == nullptr) return std::nullopt;
    std::uint32_t bits = 0;
    if (rnp.rnp_key_get_bits(key, &bits) == RNP_SUCCESS && bits >= kMinFactoringBits) return std::nullopt;
    return name + " is " + shown + " of " + std::to_string(bits) + " bits; RSA, DSA and ElGamal keys need " +
           std::to_string(kMinFactoringBits) + " bits at least";
}

// Every primary key among the keys `ffi` holds.
std::expected<std::vector<rnp_key_handle_t>, std::string> primaryKeys(const RnpLibrary& rnp, rnp_ffi_t ffi) {
    Owned<rnp_identifier_iterator_t> iterator(rnp.rnp_identifier_iterator_destroy);
    if (const auto r = rnp.rnp_identifier_iterator_create(ffi, iterator.out(), "fingerprint"); r != RNP_SUCCESS)
        return failed(rnp, "cannot list its keys", r);
    std::vector<rnp_key_handle_t> primaries;
    const auto releaseAll = [&] {
        for (rnp_key_handle_t key : primaries) rnp.rnp_key_handle_destroy(key);
    };
    for (;;) {
        const char* fingerprint = nullptr;
        if (const auto r = rnp.rnp_identifier_iterator_next(iterator.get(), &fingerprint); r != RNP_SUCCESS) {
            releaseAll();
            return failed(rnp, "cannot list its keys", r);
        }
        if (fingerprint == nullptr) break;
        Owned<rnp_key_handle_t> key(rnp.rnp_key_handle_destroy);
        if (rnp.rnp_locate_key(ffi, "fingerprint", fingerprint, key.out()) != RNP_SUCCESS || key.get() == nullptr)
            continue;
        if (has(rnp.rnp_key_is_primary, key.get())) primaries.push_back(key.take());
    }
    return primaries;
}

// The key to encrypt to, a new handle: of the primary key's subkeys that may encrypt and
// are usable, the newest (the latest creation time; of equal times the last), as gpg
// chooses, else the primary key itself when it may encrypt. The primary key and the key
// chosen must both be strong enough (refuseWeak).
std::expected<rnp_key_handle_t, std::string> encryptionKey(const RnpLibrary& rnp, rnp_ffi_t ffi,
                                                           rnp_key_handle_t primary, const std::string& fingerprint) {
    const std::string name = "the key " + fingerprint;
    if (has(rnp.rnp_key_is_revoked, primary)) return std::unexpected(name + " is revoked");
    if (has(rnp.rnp_key_is_expired, primary)) return std::unexpected(name + " has expired");
    if (!has(rnp.rnp_key_is_valid, primary)) return std::unexpected(name + " is not valid");
    if (auto weak = refuseWeak(rnp, primary, name)) return std::unexpected(std::move(*weak));

    std::size_t subkeys = 0;
    if (const auto r = rnp.rnp_key_get_subkey_count(primary, &subkeys); r != RNP_SUCCESS)
        return failed(rnp, "cannot list the subkeys of " + name, r);
    bool anyForEncryption = false;
    Owned<rnp_key_handle_t> chosen(rnp.rnp_key_handle_destroy);
    std::uint32_t chosenCreated = 0;
    for (std::size_t i = 0; i < subkeys; ++i) {
        Owned<rnp_key_handle_t> subkey(rnp.rnp_key_handle_destroy);
        if (rnp.rnp_key_get_subkey_at(primary, i, subkey.out()) != RNP_SUCCESS || subkey.get() == nullptr) continue;
        if (!canEncrypt(rnp, subkey.get())) continue;
        anyForEncryption = true;
        if (!usable(rnp, subkey.get())) continue;
        const std::uint32_t created = creationOf(rnp, subkey.get());
        if (chosen.get() != nullptr && created < chosenCreated) continue;
        if (chosen.get() != nullptr) rnp.rnp_key_handle_destroy(chosen.take());
        *chosen.out() = subkey.take();
        chosenCreated = created;
    }
    if (chosen.get() != nullptr) {
        const std::string subkeyName = "the encryption subkey " + fingerprintOf(rnp, chosen.get()) + " of " + name;
        if (auto weak = refuseWeak(rnp, chosen.get(), subkeyName)) return std::unexpected(std::move(*weak));
        return chosen.take();
    }
    if (canEncrypt(rnp, primary)) {
        Owned<rnp_key_handle_t> again(rnp.rnp_key_handle_destroy);
        if (const auto r = rnp.rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), again.out()); r != RNP_SUCCESS)
            return failed(rnp, "cannot read " + name, r);
        if (again.get() != nullptr) return again.take();
    }
    if (!anyForEncryption) return std::unexpected(name + " cannot encrypt (it has no encryption subkey)");
    return std::unexpected(name + " cannot encrypt (its encryption subkeys are expired, revoked or not valid)");
}

}  // namespace

struct OpenPgpRecipient::State {
    const RnpLibrary* rnp = nullptr;
    rnp_ffi_t ffi = nullptr;
    rnp_key_handle_t key = nullptr;  // the key encrypted to: a subkey or the primary key
    std::string fingerprint;         // of the primary key
    std::string keyFingerprint;      // of `key`
    std::string keygrip;             // of `key`

    State(const RnpLibrary* library) noexcept : rnp(library) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (key != nullptr) rnp->rnp_key_handle_destroy(key);
        if (ffi != nullptr) rnp->rnp_ffi_destroy(ffi);
    }
};

std::expected<void, std::string> openPgpAvailable() {
    const auto library = rnpLibrary();
    if (!library) return std::unexpected(library.error());
    return {};
}

OpenPgpRecipient::OpenPgpRecipient(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
OpenPgpRecipient::OpenPgpRecipient(OpenPgpRecipient&&) noexcept = default;
OpenPgpRecipient& OpenPgpRecipient::operator=(OpenPgpRecipient&&) noexcept = default;
OpenPgpRecipient::~OpenPgpRecipient() = default;

const std::string& OpenPgpRecipient::fingerprint() const {
    return state_->fingerprint;
}

const std::string& OpenPgpRecipient::encryptionKeyFingerprint() const {
    return state_->keyFingerprint;
}

const std::string& OpenPgpRecipient::encryptionKeygrip() const {
    return state_->keygrip;
}

std::expected<OpenPgpRecipient, std::string> OpenPgpRecipient::load(const std::string& path) {
    const auto library = rnpLibrary();
    if (!library) return std::unexpected(library.error());
    const RnpLibrary& rnp = **library;
    const auto bytes = readPublicKeyFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return std::unexpected(std::string("holds no OpenPGP public key (the file is empty)"));
    // Keys of the versions after 4 (RFC 9580's version 6, LibrePGP's 5) are not what the
    // library reads; said so rather than as a file without a key.
    if (const int version = firstKeyVersion(*bytes); version > 4)
        return std::unexpected("holds a version " + std::to_string(version) +
                               " OpenPGP key; such keys are not supported yet");

    auto state = std::make_unique<State>(&rnp);
    if (const auto r = rnp.rnp_ffi_create(&state->ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG); r != RNP_SUCCESS)
        return failed(rnp, "cannot start the OpenPGP library", r);
    quiet(rnp, state->ffi);
    {
        Owned<rnp_input_t> input(rnp.rnp_input_destroy);
        if (const auto r = rnp.rnp_input_from_memory(input.out(), bytes->data(), bytes->size(), false);
            r != RNP_SUCCESS)
            return failed(rnp, "cannot read its keys", r);
        // Secret keys are read too, only to refuse a file that carries one.
        const SilencedStandardError quietly;
        const auto r = rnp.rnp_import_keys(state->ffi, input.get(),
                                           RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
        if (r != RNP_SUCCESS) return std::unexpected(std::string("holds no OpenPGP public key"));
    }
    std::size_t secretKeys = 0;
    if (rnp.rnp_get_secret_key_count(state->ffi, &secretKeys) != RNP_SUCCESS || secretKeys != 0)
        return std::unexpected(std::string("holds a secret key; give the custodian's public key only (gpg --export)"));

    auto primaries = primaryKeys(rnp, state->ffi);
    if (!primaries) return std::unexpected(primaries.error());
    const auto releasePrimaries = [&] {
        for (rnp_key_handle_t key : *primaries) rnp.rnp_key_handle_destroy(key);
    };
    if (primaries->empty()) return std::unexpected(std::string("holds no OpenPGP public key"));
    if (primaries->size() > 1) {
        const std::size_t count = primaries->size();
        releasePrimaries();
        return std::unexpected("holds " + std::to_string(count) + " keys; give one custodian's key only");
    }
    state->fingerprint = fingerprintOf(rnp, primaries->front());
    auto key = encryptionKey(rnp, state->ffi, primaries->front(), state->fingerprint);
    releasePrimaries();
    if (!key) return std::unexpected(key.error());
    state->key = *key;
    state->keyFingerprint = fingerprintOf(rnp, state->key);
    state->keygrip = textOf(rnp, rnp.rnp_key_get_grip, state->key);
    for (std::string* unknown : {&state->keyFingerprint, &state->keygrip})
        if (*unknown == "?") unknown->clear();
    return OpenPgpRecipient(std::move(state));
}

std::expected<std::string, std::string> OpenPgpRecipient::seal(std::span<const std::uint8_t> plaintext) const {
    const RnpLibrary& rnp = *state_->rnp;
    static constexpr std::uint8_t kNothing = 0;  // the library wants a buffer even for no bytes
    Owned<rnp_input_t> input(rnp.rnp_input_destroy);
    if (const auto r = rnp.rnp_input_from_memory(input.out(), plaintext.empty() ? &kNothing : plaintext.data(),
                                                 plaintext.size(), false);
        r != RNP_SUCCESS)
        return failed(rnp, "cannot encrypt", r);
    Owned<rnp_output_t> output(rnp.rnp_output_destroy);
    if (const auto r = rnp.rnp_output_to_memory(output.out(), 0); r != RNP_SUCCESS)
        return failed(rnp, "cannot encrypt", r);
    Owned<rnp_op_encrypt_t> operation(rnp.rnp_op_encrypt_destroy);
    rnp_result_t r = rnp.rnp_op_encrypt_create(operation.out(), state_->ffi, input.get(), output.get());
    const rnp_op_encrypt_t op = operation.get();
    if (r == RNP_SUCCESS) r = rnp.rnp_op_encrypt_add_recipient(op, state_->key);
    if (r == RNP_SUCCESS) r = rnp.rnp_op_encrypt_set_armor(op, true);
    if (r == RNP_SUCCESS) r = rnp.rnp_op_encrypt_set_cipher(op, "AES256");
    // Compressing would only make more working copies of the plaintext.
    if (r == RNP_SUCCESS) r = rnp.rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
    if (r == RNP_SUCCESS) r = rnp.rnp_op_encrypt_execute(op);
    std::uint8_t* armoured = nullptr;
    std::size_t length = 0;
    if (r == RNP_SUCCESS) r = rnp.rnp_output_memory_get_buf(output.get(), &armoured, &length, false);
    if (r != RNP_SUCCESS) return failed(rnp, "cannot encrypt", r);
    // The armour comes with the line ends of mail (CR LF) and without a final line end: a
    // text file on this system has neither.
    std::string text;
    text.reserve(length + 1);
    for (const char c : std::string_view(reinterpret_cast<const char*>(armoured), length))
        if (c != '\r') text.push_back(c);
    if (!text.ends_with('\n')) text.push_back('\n');
    return text;
}

}  // namespace keysplit::custody
