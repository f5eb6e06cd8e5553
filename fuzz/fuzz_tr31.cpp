// A received TR-31 key block, as -input-tr31 reads it: the text of its file or standard
// input, read as one line, then opened under its KBPK.
//
// Input layout: the first byte picks what the rest is.
//   bit 0 clear: the text of a block that arrived, read through the key block reader from a
//     piped standard input ("-") and opened under a TDES KBPK (a block of version B) or an
//     AES one (anything else). A block nobody made under that KBPK does not open: what
//     counts is that every refusal is one line of printable ASCII and that nothing crashes.
//   bit 0 set: a block made here, to reach what lies behind the MAC. The rest is a 16-
//     character header, the key's bytes after it (16 or 32 of them at most), and, after a
//     0x1E byte, the index of one character to change. The header and key are wrapped under
//     the KBPK of the header's version, and the block must open again to the same key and
//     header fields; with a character changed, it must not open to another key, and no
//     refusal may show the key.
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custody/key_block_file.hpp"
#include "keysplit/key_block.hpp"
#include "support/hex.hpp"
#include "support/streams.hpp"

namespace {

// The KBPKs blocks are opened under: fixed, so that a committed input replays alike.
constexpr std::array<std::uint8_t, 16> kTdesKbpk = {0xDD, 0x75, 0x15, 0xF2, 0xBF, 0xC1, 0x7F, 0x85,
                                                    0xCE, 0x48, 0xF3, 0xCA, 0x25, 0xCB, 0x21, 0xF6};
constexpr std::array<std::uint8_t, 32> kAesKbpk = {0x88, 0xE1, 0xAB, 0x2A, 0x2E, 0x3D, 0xD3, 0x8C, 0x1F, 0xA0, 0x39,
                                                   0xA5, 0x36, 0x50, 0x0C, 0xC8, 0xA8, 0x7A, 0xB9, 0xD6, 0x2D, 0xC9,
                                                   0x2C, 0x01, 0x05, 0x8F, 0xA7, 0x9F, 0x44, 0x65, 0x7D, 0xE6};

std::span<const std::uint8_t> kbpkFor(std::string_view block) {
    if (!block.empty() && block[0] == 'B') return kTdesKbpk;
    return kAesKbpk;
}

[[noreturn]] void fault(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_tr31: %.*s\n--- %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void require(bool ok, std::string_view what, std::string_view detail) {
    if (!ok) fault(what, detail);
}

// A refusal as the program prints it after "key block (-input-tr31): ": one line, printable
// ASCII (a block's own bytes are named by position, never shown raw).
void checkRefusal(std::string_view error) {
    require(!error.empty(), "an empty refusal", error);
    require(std::all_of(error.begin(), error.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
            "a refusal that is not one line of printable ASCII", error);
}

void receivedBlock(std::string_view text) {
    keysplit_test::StringInput in{std::string(text), 7, false};
    const auto read = keysplit::custody::readKeyBlockText("-", in, "key block (-input-tr31): ");
    if (!read) {
        checkRefusal(read.error());
        return;
    }
    // What the reader hands on is one line: no line feed, no spaces or tabs around it (a
    // carriage return is taken off once, with the line's end: one more is the block's own).
    require(read->find('\n') == std::string::npos, "a block read with a line feed in it", *read);
    require(read->size() <= keysplit::custody::kMaxKeyBlockText, "a block read longer than a header can name", *read);
    require(read->empty() || (read->front() != ' ' && read->front() != '\t' && read->back() != ' ' &&
                              read->back() != '\t'),
            "a block read with blanks around it", *read);
    const auto opened = keysplit::unwrapKeyBlock(*read, kbpkFor(*read));
    if (!opened) {
        checkRefusal(opened.error());
        return;
    }
    // Opened: its header reads back as the block's own.
    require(read->substr(0, 1) == std::string(1, opened->header.version), "a block opened under another version",
            *read);
}

void madeBlock(std::string_view rest) {
    const auto separator = rest.find('\x1e');
    const std::string_view made = rest.substr(0, separator);
    if (made.size() < keysplit::kKeyBlockHeaderLength) return;
    const std::string_view headerText = made.substr(0, keysplit::kKeyBlockHeaderLength);
    const std::string_view keyText = made.substr(keysplit::kKeyBlockHeaderLength);
    const std::vector<std::uint8_t> key(keyText.begin(), keyText.begin() + std::min<std::size_t>(keyText.size(), 32));
    const auto header = keysplit::checkKeyBlockHeader(headerText);
    if (!header) {
        checkRefusal(header.error());
        return;
    }
    const auto kbpk = kbpkFor(headerText);
    const std::vector<std::uint8_t> padding(keysplit::keyBlockPaddingLength(*header, key.size()), 0x5A);
    const auto block = keysplit::wrapKeyBlock(*header, kbpk, key, padding);
    if (!block) {
        checkRefusal(block.error());
        return;
    }
    const std::string keyHex = keysplit_test::toHex(key);
    require(block->size() == keysplit::keyBlockLength(*header, key.size()), "a block of another length than promised",
            *block);
    const auto opened = keysplit::unwrapKeyBlock(*block, kbpk);
    if (!opened) fault("a block made here does not open: " + opened.error(), *block);
    require(std::equal(opened->key.begin(), opened->key.end(), key.begin(), key.end()),
            "a block opened to another key than was wrapped", *block);
    const auto& h = opened->header;
    require(h.version == header->version && h.usage == header->usage && h.algorithm == header->algorithm &&
                h.modeOfUse == header->modeOfUse && h.keyVersion == header->keyVersion &&
                h.exportability == header->exportability && h.reserved == header->reserved,
            "a block opened under other header fields than it was made with", *block);

    // One character changed: the block never opens to another key, and nothing shows the key.
    if (separator == std::string_view::npos || separator + 1 >= rest.size()) return;
    std::size_t index = 0;
    for (const char c : rest.substr(separator + 1, 2)) index = index * 256 + static_cast<unsigned char>(c);
    std::string changed = *block;
    index %= changed.size();
    changed[index] = changed[index] == '0' ? '1' : '0';
    const auto reopened = keysplit::unwrapKeyBlock(changed, kbpk);
    if (reopened) {
        require(std::equal(reopened->key.begin(), reopened->key.end(), key.begin(), key.end()),
                "a changed block opened to another key", changed);
        return;
    }
    checkRefusal(reopened.error());
    if (keyHex.size() >= 16)
        require(reopened.error().find(keyHex) == std::string::npos, "a refusal shows the key", reopened.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0)
        receivedBlock(rest);
    else
        madeBlock(rest);
    return 0;
}
