#include "custody/openpgp.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tool/descriptor.hpp"
#include "custody/rnp_library.hpp"

namespace keysplit::custody {
namespace {

// Public keys with many signatures run to some hundred kilobytes; a file far larger is no
// key file, and reading it whole would only waste memory.
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024 * 1024;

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

// A public key file's bytes: nothing secret, so ordinary memory.
std::expected<std::vector<std::uint8_t>, std::string> readPublicKeyFile(const std::string& path) {
    const tool::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected("cannot read: " + std::string(std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("cannot read: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxKeyFileBytes)
            return std::unexpected(std::string("holds no OpenPGP public key (larger than 16 MiB)"));
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// Notes the library writes through its context's log (standard error unless told otherwise)
// go nowhere: this program's own messages say what failed. The library owns the descriptor
// from here on and closes it with the context.
void quiet(const RnpLibrary& rnp, rnp_ffi_t ffi) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && rnp.rnp_ffi_set_log_fd(ffi, null) != RNP_SUCCESS) ::close(null);
}

// Standard error sent to /dev/null while the object lives. The library's key parser reports
// what it could not parse straight on standard error, not through the context's log; this
// program's own message says what was wrong with the file, and says it once.
//
// The descriptors are copied through syscall(2), which the program uses anyway: fcntl and
// dup2 of the C library would be two more symbols to bind at the start of every run, for a
// feature most runs never use.
class SilencedStandardError {
public:
    SilencedStandardError() noexcept
        : saved_(static_cast<int>(::syscall(SYS_fcntl, STDERR_FILENO, F_DUPFD_CLOEXEC, 3))) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::syscall(SYS_dup3, null, STDERR_FILENO, 0);
        if (null >= 0) ::close(null);
    }
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;
    ~SilencedStandardError() {
        if (saved_ < 0) return;
        ::syscall(SYS_dup3, saved_, STDERR_FILENO, 0);
        ::close(saved_);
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

std::string fingerprintOf(const RnpLibrary& rnp, rnp_key_handle_t key) {
    char* text = nullptr;
    if (rnp.rnp_key_get_fprint(key, &text) != RNP_SUCCESS || text == nullptr) return "?";
    std::string fingerprint(text);
    rnp.rnp_buffer_destroy(text);
    return fingerprint;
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
// are usable, the last (the newest, as a key's owner adds them), else the primary key
// itself when it may encrypt.
std::expected<rnp_key_handle_t, std::string> encryptionKey(const RnpLibrary& rnp, rnp_ffi_t ffi,
                                                           rnp_key_handle_t primary, const std::string& fingerprint) {
    const std::string name = "the key " + fingerprint;
    if (has(rnp.rnp_key_is_revoked, primary)) return std::unexpected(name + " is revoked");
    if (has(rnp.rnp_key_is_expired, primary)) return std::unexpected(name + " has expired");
    if (!has(rnp.rnp_key_is_valid, primary)) return std::unexpected(name + " is not valid");

    std::size_t subkeys = 0;
    if (const auto r = rnp.rnp_key_get_subkey_count(primary, &subkeys); r != RNP_SUCCESS)
        return failed(rnp, "cannot list the subkeys of " + name, r);
    bool anyForEncryption = false;
    Owned<rnp_key_handle_t> chosen(rnp.rnp_key_handle_destroy);
    for (std::size_t i = 0; i < subkeys; ++i) {
        Owned<rnp_key_handle_t> subkey(rnp.rnp_key_handle_destroy);
        if (rnp.rnp_key_get_subkey_at(primary, i, subkey.out()) != RNP_SUCCESS || subkey.get() == nullptr) continue;
        if (!canEncrypt(rnp, subkey.get())) continue;
        anyForEncryption = true;
        if (!usable(rnp, subkey.get())) continue;
        if (chosen.get() != nullptr) rnp.rnp_key_handle_destroy(chosen.take());
        *chosen.out() = subkey.take();
    }
    if (chosen.get() != nullptr) return chosen.take();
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

std::expected<OpenPgpRecipient, std::string> OpenPgpRecipient::load(const std::string& path) {
    const auto library = rnpLibrary();
    if (!library) return std::unexpected(library.error());
    const RnpLibrary& rnp = **library;
    const auto bytes = readPublicKeyFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return std::unexpected(std::string("holds no OpenPGP public key (the file is empty)"));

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
