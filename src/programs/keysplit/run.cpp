#include "run.hpp"

#include <string>

#include "forms.hpp"
#include "key_block_input.hpp"
#include "keysplit/part_code.hpp"
#include "options.hpp"
#include "recipients.hpp"
#include "report.hpp"
#include "text/as_text.hpp"
#include "text/hex.hpp"
#include "tool/arguments.hpp"
#include "tool/exit_status.hpp"
#include "custody/form_files.hpp"
#include "tool/option_answer.hpp"
#include "tool/process.hpp"
#include "tool/secret_input.hpp"
#include "tool/secret_text.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::split {
namespace {

using tool::kExitFailure;
using tool::kExitSuccess;

constexpr std::string_view kProgramName = "keysplit";
constexpr std::string_view kKeyPrompt = "key value (-input): ";

// The key's text from the first line of `in`; no line at all counts as an empty text.
std::expected<SecretBytes, std::string> readKeyText(tool::Input& in) {
    tool::LineReader reader(in);
    auto line = in.isTerminal() ? tool::ask(in, reader, kKeyPrompt, tool::Echo::off) : reader.next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return SecretBytes();
    return std::move(**line);
}

// "keysplit: warning: 5 arguments after word 7 were ignored; ..." on `err`.
void warnOfIgnored(const IgnoredArguments& ignored, tool::Output& err) {
    const std::string what = ignored.count == 1 ? "1 argument" : std::to_string(ignored.count) + " arguments";
    const std::string after = ignored.afterWord == 0 ? "the program name" : "word " + std::to_string(ignored.afterWord);
    static_cast<void>(err.write(std::string(kProgramName) + ": warning: " + what + " after " + after +
                                (ignored.count == 1 ? " was" : " were") +
                                " ignored; options end at the first word that is not an option\n"));
}

// The key from its text. An argument that is not hexadecimal is used as its own bytes after
// two warning lines, as it always was; a key typed or piped in must be hexadecimal (digits
// in either case, in groups with single spaces between them), and its fault names a column,
// never the text.
std::expected<SecretBytes, std::string> decodeKey(std::string_view keyText, bool fromStandardInput,
                                                  tool::Lines& lines) {
    if (fromStandardInput) return text::decodeGroupedHex(keyText);
    return tool::decodeHexOrOwnBytes(keyText, "key value (-input)", "key value", lines);
}

// The recipients of a request whose ceremony options can be carried out, or the failure
// line; judged before any key is read.
std::expected<std::vector<RecipientFile>, std::string> readCeremony(const Request& r) {
    if (r.generate != 0 && !r.input.empty())
        return std::unexpected(std::string("key value (-input) and -generate given together (give one)"));
    if (!r.inputTr31.empty() && !r.input.empty())
        return std::unexpected(std::string("key block (-input-tr31) and key value (-input) given together (give one)"));
    if (!r.inputTr31.empty() && r.generate != 0)
        return std::unexpected(std::string("key block (-input-tr31) and -generate given together (give one)"));
    if (!r.inputTr31.empty() && r.kbpkFile.empty())
        return std::unexpected(std::string("key block (-input-tr31) needs its KBPK (-kbpk-file)"));
    if (r.inputTr31.empty() && !r.kbpkFile.empty())
        return std::unexpected(std::string("KBPK file (-kbpk-file) is for a key block (-input-tr31)"));
    if (!r.label.empty() && r.forms.empty())
        return std::unexpected(std::string("label (-label) is written on forms only (-forms)"));
    auto recipients = readRecipients(r.recipients, r.parts, !r.forms.empty());
    if (!recipients) return recipients;
    if (auto refused = refuseLabel(r.label)) return std::unexpected(std::move(*refused));
    return recipients;
}

// Writes one form per part into r.forms, all or none; returns their paths, or the failure
// line for standard error.
std::expected<std::vector<std::string>, std::string> writeForms(const Request& r, const PartCodes& codes,
                                                                std::size_t keyLength,
                                                                std::span<const Recipient> recipients,
                                                                std::string_view keyBlockLines) {
    const auto keyType = parseKeyType(r.keyType);
    const auto method = r.kcvMethod.empty() ? defaultKcvMethod(*keyType) : *parseKcvMethod(r.kcvMethod);
    const std::string tool = tool::versionText(kProgramName);
    const FormHeader header{.label = r.label,
                            .keyType = *keyType,
                            .keyLength = keyLength,
                            .kcvMethod = method,
                            .created = tool::sys::now(),
                            .tool = std::string_view(tool).substr(0, tool.size() - 1),
                            .keyBlock = keyBlockLines};
    std::vector<custody::FormFile> forms = buildForms(codes, header);
    // Every form is made; this is the one place where a form's name and content may still be
    // replaced before they are written: sealed for its custodian, the clear form is gone.
    if (auto sealed = sealForms(forms, recipients); !sealed) return std::unexpected(std::move(sealed.error()));
    return custody::writeFormFiles(r.forms, forms);
}

// Splits `key`, or a key drawn now when the request asks for one (`key` is then empty).
// `keyBlockLines` go on the forms of a key taken from a key block.
int split(const Request& r, std::span<const Recipient> recipients, SecretBytes key, tool::Lines& lines,
          tool::Output& err, std::string_view keyBlockLines = {}) {
    if (r.keyType.empty()) {
        lines.print("key type (-key-type) not specified\n");
        return kExitFailure;
    }
    if (r.blockMode.empty()) {
        lines.print("block mode (-block-mode) not specified\n");
        return kExitFailure;
    }
    SecretBytes iv;  // empty: CBC starts from a zero block
    if (!r.iv.empty()) iv = tool::decodeHexOrOwnBytes(r.iv, "IV (-iv)", "IV", lines);
    if (r.generate != 0) {
        auto drawn = generateKey(r.generate, r.keyType);
        if (!drawn) {
            lines.print("generate key failed: " + drawn.error() + "\n");
            return kExitFailure;
        }
        key = std::move(*drawn);
    }
    // Forms always carry KCVs; with KCVs, the MACs are optional.
    const bool forms = !r.forms.empty();
    const bool kcv = r.kcv || forms;
    if (r.outputRange.empty() && !kcv) {
        lines.print("mac range (-output-range) not specified\n");
        return kExitFailure;
    }

    // The library reads the key type, block mode, KCV method and parity in any letter case.
    const SplitOptions options{
        .kcv = kcv, .kcvMethod = r.kcvMethod, .parity = r.parity, .macs = !r.outputRange.empty()};
    const auto codes = generatePartCode(r.parts, r.zeroSecret, key, iv, r.keyType, r.blockMode, r.outputRange, options);
    if (!codes) {
        lines.print("generate part code failed: " + codes.error() + "\n");
        return kExitFailure;
    }
    std::vector<std::string> formPaths;
    if (forms) {
        auto written = writeForms(r, *codes, key.size(), recipients, keyBlockLines);
        if (!written) {
            static_cast<void>(err.write(std::string(kProgramName) + ": " + written.error() + "\n"));
            return kExitFailure;
        }
        formPaths = std::move(*written);
    }
    const SecretBytes report = formatReport(*codes, formPaths);
    lines.print(text::asText(report));
    return kExitSuccess;
}

// Splits the key of the block that -input-tr31 names, as a key given with -input of the
// block's key type; the key never leaves wiped memory.
int splitKeyBlock(const Request& r, std::span<const Recipient> recipients, tool::Input& in, tool::Lines& lines,
                  tool::Output& err) {
    auto opened = readKeyFromBlock(r.inputTr31, r.kbpkFile, r.keyType, in);
    if (!opened) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + opened.error() + "\n"));
        return kExitFailure;
    }
    Request typed = r;
    typed.keyType = opened->keyType == KeyType::aes ? "AES" : "DES";
    return split(typed, recipients, std::move(opened->key), lines, err, opened->formLines);
}

// `writable` is `argv` again when its strings may be overwritten, else empty.
int runOn(std::span<const char* const> argv, std::span<char* const> writable, tool::Input& in, tool::Output& out,
          tool::Output& err) {
    const std::string_view program = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
    const auto request = readRequest(argv.empty() ? argv : argv.subspan(1));
    if (!request) return tool::answerOptionFailure(keysplitOptions(), request.error(), kProgramName, program, out, err);
    if (request->ignoredOptions) warnOfIgnored(*request->ignoredOptions, err);
    tool::warnIfSecretMemoryUnlocked(kProgramName, err);
    const auto ceremony = readCeremony(*request);
    if (!ceremony) {
        tool::Lines lines(out);
        lines.print(ceremony.error() + "\n");
        tool::scrubArguments(writable, request->keyTexts);
        return tool::finishRun(kProgramName, kExitFailure, lines, err);
    }
    // Every custodian's key is loaded and checked before a key is read or drawn.
    const auto recipients = loadRecipients(*ceremony);
    if (!recipients) {
        tool::scrubArguments(writable, request->keyTexts);
        static_cast<void>(err.write(std::string(kProgramName) + ": " + recipients.error() + "\n"));
        return kExitFailure;
    }

    // From here on the key's text lives only in locked memory: copied out of the arguments,
    // which are overwritten at once, before standard input is read (a prompt may wait for
    // long), or read from standard input. "-" is looked at first: it is overwritten too.
    const bool fromStandardInput = request->input == kFromStandardInput;
    SecretBytes copied;
    if (!fromStandardInput) copied.assign(request->input.begin(), request->input.end());
    tool::scrubArguments(writable, request->keyTexts);
    auto keyText = fromStandardInput ? readKeyText(in) : std::expected<SecretBytes, std::string>(std::move(copied));

    tool::Lines lines(out);
    int status = kExitFailure;
    const auto fail = [&](std::string_view why) {
        static_cast<void>(err.write(std::string(kProgramName) + ": key value (-input): " + std::string(why) + "\n"));
    };
    if (request->generate != 0) {
        status = split(*request, *recipients, SecretBytes(), lines, err);
    } else if (!request->inputTr31.empty()) {
        status = splitKeyBlock(*request, *recipients, in, lines, err);
    } else if (!keyText) {
        fail(keyText.error());
    } else if (keyText->empty()) {
        lines.print("key value (-input) not specified\n");
    } else if (auto key = decodeKey(text::asText(*keyText), fromStandardInput, lines); !key) {
        fail(key.error());
    } else {
        status = split(*request, *recipients, std::move(*key), lines, err);
    }
    keyText = SecretBytes();
    wipeStack();  // whatever the reading, the split and the decoding left in stack slots
    return tool::finishRun(kProgramName, status, lines, err);
}

}  // namespace

int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    return runOn(argv, {}, in, out, err);
}

int run(std::span<char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    return runOn(argv, argv, in, out, err);
}

}  // namespace keysplit::split
