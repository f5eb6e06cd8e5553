/*
 * Turns a wrapped key block into a key ready for splitting, or into one line that says why it
 * cannot be split. readKeyFromBlock is a chain of steps in which the first failure ends the call:
 * the requested type, the protection key, the block's text, the unwrapping, then the rules on what
 * may be split. A key that passes them all is returned with the lines formLinesOf draws from the
 * block's header. No state is kept between calls.
 */
#include "key_block_input.hpp"

#include <algorithm>

#include "custody/key_block_file.hpp"
#include "custody/key_file.hpp"
#include "keysplit/key_block.hpp"

namespace keysplit::split {
namespace {

constexpr std::string_view kBlock = "key block (-input-tr31): ";
constexpr std::size_t kColumns = 80;

// "# Key block:   KS <data>", the data going on in lines of their own past 80 columns.
void putBlockLines(std::string& out, const KeyBlockOptionalBlock& block) {
    const std::string first = "# Key block:   " + block.id + " ";
    // The "#" takes one column and spaces fill the rest, so data carried over starts right below
    // the data of the first line.
    const std::string more = "#" + std::string(first.size() - 1, ' ');
    // With a two-character id the prefix is 18 columns, which leaves 62 for data: 100 characters
    // come out as a line of 62 and one of 38.
    const std::size_t width = kColumns - first.size();
    std::string_view data = block.data;
    bool firstLine = true;
    // The test comes last so that a block with no data still gets its one line.
    do {
        out += firstLine ? first : more;
        out += data.substr(0, width);
        out += '\n';
        // The last piece may be shorter than the width, and removing more than the view holds
        // would be undefined.
        data.remove_prefix(std::min(width, data.size()));
        firstLine = false;
    } while (!data.empty());
}

std::string formLinesOf(const KeyBlockHeader& header) {
    std::string out = "# Key block:   usage " + header.usage + ", mode of use " + std::string(1, header.modeOfUse) +
                      ", key version " + header.keyVersion + "\n";
    for (const auto& block : header.optionalBlocks)
        if (block.id == "KS" || block.id == "KV") putBlockLines(out, block);
    return out;
}

}  // namespace

// The key type's name is judged before any file is read, and the KBPK is read before the block, so
// a fault in either leaves `in` untouched.
std::expected<KeyFromBlock, std::string> readKeyFromBlock(std::string_view blockFile, std::string_view kbpkFile,
                                                          std::string_view keyTypeName, tool::Input& in) {
    std::optional<KeyType> wanted;
    if (!keyTypeName.empty()) {
        wanted = parseKeyType(keyTypeName);
        if (!wanted) return std::unexpected(std::string("key type (-key-type) not supported (should be AES or DES)"));
    }
    auto kbpk = custody::readKeyFile(kbpkFile);
    if (!kbpk) return std::unexpected("KBPK file (-kbpk-file): " + kbpk.error());
    const auto text = custody::readKeyBlockText(blockFile, in, kBlock);
    if (!text) return std::unexpected(std::string(kBlock) + text.error());
    // The KBPK's own faults are named as such when the header can be read at all; else the
    // unwrapping names what is wrong with the block.
    if (const auto header = checkKeyBlockHeader(std::string_view(*text).substr(0, kKeyBlockHeaderLength)))
        if (auto fits = checkKeyBlockProtectionKey(*header, *kbpk); !fits)
            return std::unexpected("KBPK (-kbpk-file): " + fits.error());
    auto opened = unwrapKeyBlock(*text, *kbpk);
    if (!opened) return std::unexpected(std::string(kBlock) + opened.error());

    const KeyBlockHeader& header = opened->header;
    // The type comes from the block itself, so the caller may leave the name out; every algorithm
    // letter but A counts as DES here.
    const KeyType keyType = header.algorithm == 'A' ? KeyType::aes : KeyType::des;
    const std::string_view typeName = keysplit::keyTypeName(keyType);
    if (wanted && *wanted != keyType)
        return std::unexpected(std::string(kBlock) + "algorithm " + header.algorithm + " (" +
                               (keyType == KeyType::aes ? "an AES key" : "a DES key") +
                               ") does not fit key type (-key-type) " + std::string(keysplit::keyTypeName(*wanted)));
    // X9.143 marks a block that holds one component of a key by its key version, "c" and
    // the component's number: splitting it would make components of a component.
    if (header.keyVersion.size() == 2 && header.keyVersion[0] == 'c')
        return std::unexpected(std::string(kBlock) + "key version " + header.keyVersion +
                               " (characters 10-11): the block holds component " + header.keyVersion[1] +
                               " of a key, not a whole key");
    if (header.exportability == 'N')
        return std::unexpected(std::string(kBlock) +
                               "exportability N (character 12): the key may not leave its protection, and components "
                               "would take it out");
    const std::size_t n = opened->key.size();
    const bool splittable = keyType == KeyType::aes ? n == 16 || n == 32 : n == 8 || n == 16 || n == 24;
    if (!splittable)
        return std::unexpected(
            std::string(kBlock) + "a " + std::to_string(n) + "-byte " + std::string(typeName) +
            " key; keysplit splits " +
            (keyType == KeyType::aes ? "AES keys of 16 or 32 bytes" : "DES keys of 8, 16 or 24 bytes"));
    // Only the key is moved out of `opened`; `header` refers to another member of it, so the form
    // lines can still be built from it.
    return KeyFromBlock{std::move(opened->key), keyType, formLinesOf(header)};
}

}  // namespace keysplit::split
