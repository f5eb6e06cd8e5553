// Sealing a custodian's form to their OpenPGP public key: the form leaves as an
// ASCII-armoured OpenPGP message that only the custodian's private key (gpg, a smart card
// behind gpg) opens. The OpenPGP library, librnp, is opened at the first call that needs it
// (tool/rnp_library.hpp), so that a run without recipients never loads it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace keysplit::custody {

// Opens the OpenPGP library if it is not yet open. On failure returns the one-line reason,
// naming the Debian package that provides the library.
std::expected<void, std::string> openPgpAvailable();

// One custodian's public key, read from a key file and checked: ready to encrypt to.
class OpenPgpRecipient {
public:
    // Reads the key file at `path`: a transferable public key, binary or ASCII-armoured, as
    // `gpg --export [--armor]` writes it. No keyring is read or written, no helper process
    // started. The file must be a regular file of at most 1 MiB (a named pipe, a device or a
    // directory is refused without waiting on it or reading it) and hold exactly one key (a
    // primary key with its subkeys) of OpenPGP version 4, no secret key material, and that
    // key must be able to encrypt: the primary key or one of its subkeys is marked for
    // encryption, valid, not expired and not revoked. Of several such subkeys the newest is
    // encrypted to, as gpg does. An RSA, DSA or ElGamal key (the primary key, or the key
    // encrypted to) shorter than 2048 bits is refused. On failure returns one line saying
    // why, without the path (the caller names the file): that the file cannot be read
    // ("cannot read: <strerror>"), is no regular file ("is a named pipe, not a key file"), is
    // larger than 1 MiB, holds no public key, a key of a later version, more than one key or
    // a secret key, or that the key is revoked, expired, too short or cannot encrypt; or why
    // the OpenPGP library could not be opened.
    static std::expected<OpenPgpRecipient, std::string> load(const std::string& path);

    OpenPgpRecipient(OpenPgpRecipient&&) noexcept;
    OpenPgpRecipient& operator=(OpenPgpRecipient&&) noexcept;
    ~OpenPgpRecipient();

    // The fingerprint of the primary key, 40 (or 64) upper-case hex digits.
    const std::string& fingerprint() const;

    // The key that seal() encrypts to (an encryption subkey, or the primary key itself): its
    // fingerprint, and its keygrip, which depends on the key material alone (the same
    // material bound under another primary key, or made again at another time, has the same
    // keygrip), both in upper-case hex; empty where the library could not tell.
    const std::string& encryptionKeyFingerprint() const;
    const std::string& encryptionKeygrip() const;

    // Encrypts `plaintext` to this key and returns the ASCII-armoured OpenPGP message
    // ("-----BEGIN PGP MESSAGE-----" ...): AES-256, no compression. The plaintext is handed
    // to the library where it lies, never copied by this code; the library's own working
    // copies are out of this program's reach. On failure returns the library's reason.
    std::expected<std::string, std::string> seal(std::span<const std::uint8_t> plaintext) const;

private:
    struct State;
    explicit OpenPgpRecipient(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace keysplit::custody
