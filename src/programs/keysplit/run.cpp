#include "run.hpp"

#include <string>

#include "custody/form_files.hpp"
#include "custody/record.hpp"
#include "forms.hpp"
#include "key_block_input.hpp"
#include "keysplit/parity.hpp"
#include "keysplit/part_code.hpp"
#include "options.hpp"
#include "recipients.hpp"
#include "report.hpp"
#include "text/as_text.hpp"
#include "text/hex.hpp"
#include "text/unicode.hpp"
#include "threshold_split.hpp"
#include "tool/arguments.hpp"
#include "tool/exit_status.hpp"
#include "tool/held_signals.hpp"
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

// Where a run says how it failed: the line goes to standard output or, with the program's
// name, to standard error, as it always did, and is noted for the ceremony record.
struct Said {
    tool::Lines& lines;
    tool::Output& err;
    custody::RunRecorder& recorder;

    int onOutput(std::string_view line) {
        lines.print(std::string(line) + "\n");
        recorder.record().failure = line;
        return status();
    }
    int onError(std::string_view line) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + std::string(line) + "\n"));
        recorder.record().failure = line;
        return status();
    }
    // A failure's status: 128 + the number of a signal that stopped the run, else 1.
    static int status() {
        const auto stop = tool::RunHold::stopped();
        return stop ? stop->status() : kExitFailure;
    }
};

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
// two warning lines, as it always was, on a command line of the original options alone; a
// key typed or piped in, or given with any later option, must be hexadecimal (digits in
// either case, in groups with single spaces between them), and its fault names a column,
// never the text.
std::expected<SecretBytes, std::string> decodeKey(std::string_view keyText, bool strict, tool::Lines& lines) {
    if (strict) return text::decodeGroupedHex(keyText);
    return tool::decodeHexOrOwnBytes(keyText, "key value (-input)", "key value", lines);
}

// The recipients of a request whose ceremony options can be carried out, or the failure
// line; judged before any key is read.
std::expected<std::vector<RecipientFile>, std::string> readCeremony(const Request& r) {
    if (r.threshold != 0 || !r.scheme.empty())
        if (auto refused = refuseThresholdRequest(r)) return std::unexpected(std::move(*refused));
    if (r.generate != 0 && !r.input.empty())
        return std::unexpected(std::string("key value (-input) and -generate given together (give one)"));
    // A MAC under an all-zero key is the key or part encrypted under a key everybody knows:
    // it would show a key nobody is to see (drawn, or taken from a key block), and on
    // standard output each part that went into a form.
    if (r.zeroSecret && (r.generate != 0 || !r.inputTr31.empty() || !r.forms.empty()))
        return std::unexpected(
            std::string("zero secret (-zero-secret) can't be used with -generate, -input-tr31 or -forms: its MACs "
                        "would show the key and the parts"));
    if (!r.inputTr31.empty() && !r.input.empty())
        return std::unexpected(std::string("key block (-input-tr31) and key value (-input) given together (give one)"));
    if (!r.inputTr31.empty() && r.generate != 0)
        return std::unexpected(std::string("key block (-input-tr31) and -generate given together (give one)"));
    if (!r.inputTr31.empty() && r.kbpkFile.empty())
        return std::unexpected(std::string("key block (-input-tr31) needs its KBPK (-kbpk-file)"));
    if (r.inputTr31.empty() && !r.kbpkFile.empty())
        return std::unexpected(std::string("KBPK file (-kbpk-file) is for a key block (-input-tr31)"));
    if (r.recordPlan && !custody::recordPlanOf(*r.recordPlan))
        return std::unexpected(std::string(custody::kRecordPlanNotHex));
    if (r.recordPlan && !r.record) return std::unexpected(std::string(custody::kRecordPlanAlone));
    if (!r.label.empty() && r.forms.empty())
        return std::unexpected(std::string("label (-label) is written on forms only (-forms)"));
    // Nothing to seal or label: no recipient's code is called.
    std::expected<std::vector<RecipientFile>, std::string> recipients;
    if (!r.recipients.empty() || !r.label.empty()) {
        recipients =
            readRecipients(r.recipients, r.parts, !r.forms.empty(), r.threshold != 0 ? kCustodianLetters : "ABC");
        if (!recipients) return recipients;
    }
    // On one standard output the parts of a key nobody is to see, drawn or taken from a key
    // block, would be that key: each part goes to its own custodian's form.
    if (r.generate != 0 && r.forms.empty())
        return std::unexpected(
            std::string("key drawn (-generate) needs forms (-forms): its parts on standard output would show it"));
    if (!r.inputTr31.empty() && r.forms.empty())
        return std::unexpected(std::string(
            "key block (-input-tr31) needs forms (-forms): its key's parts on standard output would show it"));
    if (r.recipients.empty() && r.label.empty()) return recipients;
    if (auto refused = refuseLabel(r.label)) return std::unexpected(std::move(*refused));
    return recipients;
}

// The directory of the forms judged as the writer will judge it, with the names the forms
// will get: before a key is read or drawn, so that nobody types a key in vain.
std::expected<void, std::string> checkFormsDirectory(const Request& r, std::span<const RecipientFile> sealed) {
    if (r.forms.empty()) return {};
    std::string letters;
    for (const RecipientFile& file : sealed) letters += file.letter;
    const auto names = r.threshold != 0 ? custodianFormNames(r.parts, letters) : formNames(r.parts, letters);
    return custody::checkFormDirectory(r.forms, names);
}

// What the record says of the key and its parts: their check values (made here when the
// report has none, so that a run without -kcv is recorded alike), never a part or a MAC.
void recordCodes(custody::RunRecord& record, const SplitCodes& codes, const SecretBytes& key, KeyType keyType,
                 KcvMethod method) {
    record.keyLength = key.size();
    record.components = codes.partCount();
    record.keyKcv = codes.keyKcv();
    record.componentKcvs.assign(codes.partKcvs().begin(), codes.partKcvs().end());
    if (!codes.keyKcv()) {
        if (auto kcv = computeKcv(key, keyType, method)) record.keyKcv = *kcv;
        for (std::size_t i = 0; i < codes.partCount(); ++i)
            if (auto kcv = computeKcv(codes.part(i), keyType, method)) record.componentKcvs.push_back(*kcv);
    }
}

// The parity the parts get: as -parity says ("none" for none), or, when it is not given,
// odd for the forms of a DES key of odd parity, whose components go into HSMs that refuse
// any other. A key without it (a test vector, say) keeps its parity bits: odd parts would
// form it again with other ones.
std::string_view partsParity(const Request& r, bool forms, std::span<const std::uint8_t> key) {
    if (!r.parity.empty()) return text::toUpperSimple(r.parity) == "NONE" ? std::string_view() : r.parity;
    if (forms && parseKeyType(r.keyType) == KeyType::des && hasOddParity(key)) return "odd";
    return {};
}

// Writes one form per part into r.forms, then the record and the report that names them
// through `lines`, all or none: a record or a report that cannot be written takes the forms
// away again. A warning goes to `err` when the directory cannot take them unnamed. A failure
// is said on standard error, or is the report's, which `lines` holds.
std::expected<void, SplitFailure> writeForms(const Request& r, const SplitCodes& codes,
                                             std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                             std::span<const Recipient> recipients, tool::Lines& lines,
                                             tool::Output& err, custody::RunRecorder& recorder,
                                             std::string_view keyBlockLines) {
    const auto keyType = parseKeyType(r.keyType);
    const auto method = r.kcvMethod.empty() ? defaultKcvMethod(*keyType) : *parseKcvMethod(r.kcvMethod);
    const std::string tool = tool::versionText(kProgramName);
    FormHeader header{.label = r.label,
                      .keyType = *keyType,
                      .keyLength = key.size(),
                      .oddParity = !partsParity(r, true, key).empty(),
                      .kcvMethod = method,
                      .ecbKcv = std::nullopt,
                      .created = tool::sys::now(),
                      .tool = std::string_view(tool).substr(0, tool.size() - 1),
                      .mac = std::nullopt,
                      .keyBlock = keyBlockLines};
    // An AES key's KCV by CMAC is not what a token or an HSM console shows: its forms carry
    // the ECB KCV too. The split has checked the key, so the KCV can be made.
    if (*keyType == KeyType::aes && method == KcvMethod::cmac)
        if (auto ecb = computeKcv(key, *keyType, KcvMethod::ecb)) header.ecbKcv = *ecb;
    if (!r.outputRange.empty())  // the split made MACs
        header.mac = FormMac{r.outputRange, *parseBlockMode(r.blockMode), iv, r.zeroSecret};
    return writeFormSet(r.forms, buildForms(codes, header), recipients, recorder, lines, err,
                        [&](std::span<const std::string> paths) { return formatReport(codes, paths); });
}

// Splits `key`, or a key drawn now when the request asks for one (`key` is then empty).
// `keyBlockLines` go on the forms of a key taken from a key block.
int split(const Request& r, std::span<const Recipient> recipients, SecretBytes key, Said said,
          std::string_view keyBlockLines = {}) {
    tool::Lines& lines = said.lines;
    custody::RunRecord& record = said.recorder.record();
    if (r.keyType.empty()) return said.onOutput("key type (-key-type) not specified");
    if (r.blockMode.empty()) return said.onOutput("block mode (-block-mode) not specified");
    SecretBytes iv;  // empty: CBC starts from a zero block
    if (!r.iv.empty()) iv = tool::decodeHexOrOwnBytes(r.iv, "IV (-iv)", "IV", lines);
    if (r.generate != 0) {
        auto drawn = generateKey(r.generate, r.keyType);
        if (!drawn) return said.onOutput("generate key failed: " + drawn.error());
        key = std::move(*drawn);
    }
    // From here to the run's end, signals are held and memory set aside (tool::RunHold): a
    // run with forms or a record takes back what it wrote when it is stopped before its
    // report is out.
    if (!r.forms.empty() || said.recorder.active()) tool::RunHold::begin();
    if (r.threshold != 0) {
        auto done = splitInCustody(r, recipients, key, lines, said.err, said.recorder, keyBlockLines);
        if (done) return kExitSuccess;
        if (done.error().reportUnwritten) return Said::status();  // finishRun says why
        if (!done.error().onStandardError) return said.onOutput(done.error().line);
        return said.onError(done.error().line);
    }
    // Forms always carry KCVs; with KCVs, the MACs are optional.
    const bool forms = !r.forms.empty();
    const bool kcv = r.kcv || forms;
    if (r.outputRange.empty() && !kcv) return said.onOutput("mac range (-output-range) not specified");

    // The library reads the key type, block mode, KCV method and parity in any letter case.
    const SplitOptions options{
        .kcv = kcv, .kcvMethod = r.kcvMethod, .parity = partsParity(r, forms, key), .macs = !r.outputRange.empty()};
    const auto codes = splitKey(r.parts, r.zeroSecret, key, iv, r.keyType, r.blockMode, r.outputRange, options);
    if (!codes) return said.onOutput("generate part code failed: " + codes.error());
    // The split succeeded, so the key type and KCV method are sound.
    const KeyType keyType = *parseKeyType(r.keyType);
    const KcvMethod method = r.kcvMethod.empty() ? defaultKcvMethod(keyType) : *parseKcvMethod(r.kcvMethod);
    record.keyType = keyType;
    record.kcvMethod = method;
    if (said.recorder.active()) recordCodes(record, *codes, key, keyType, method);
    if (forms) {
        auto written = writeForms(r, *codes, key, iv, recipients, lines, said.err, said.recorder, keyBlockLines);
        if (written) return kExitSuccess;
        if (written.error().reportUnwritten) return Said::status();  // finishRun says why
        return said.onError(written.error().line);
    }
    if (auto recorded = said.recorder.write(kExitSuccess); !recorded)
        return said.onError(recorded.error());  // the parts are not shown
    if (const auto stop = tool::RunHold::stopped()) return said.onError(stop->line() + "; the parts are not shown");
    const SecretBytes report = formatReport(*codes);
    lines.print(text::asText(report));
    if (said.recorder.active())
        if (auto line = said.recorder.takeReportLine()) lines.print(*line);
    return kExitSuccess;
}

// Splits the key of the block that -input-tr31 names, as a key given with -input of the
// block's key type; the key never leaves wiped memory.
int splitKeyBlock(const Request& r, std::span<const Recipient> recipients, tool::Input& in, Said said) {
    auto opened = readKeyFromBlock(r.inputTr31, r.kbpkFile, r.keyType, in);
    if (!opened) return said.onError(opened.error());
    Request typed = r;
    typed.keyType = keyTypeName(opened->keyType);
    return split(typed, recipients, std::move(opened->key), said, opened->formLines);
}

// The run after its options were read, the record open if asked for, the arguments already
// overwritten: `copied` holds the key's text when it was an argument, and
// `fromStandardInput` says whether it was "-" (which is overwritten too).
int runCeremony(const Request& request, bool fromStandardInput, SecretBytes copied, tool::Input& in, Said said) {
    said.recorder.record().label = request.label;
    const auto ceremony = readCeremony(request);
    if (!ceremony) return said.onOutput(ceremony.error());
    if (auto directory = checkFormsDirectory(request, *ceremony); !directory) return said.onError(directory.error());
    // Every custodian's key is loaded and checked before a key is read or drawn.
    const auto recipients = ceremony->empty() ? std::vector<Recipient>() : loadRecipients(*ceremony);
    if (!recipients) return said.onError(recipients.error());

    if (!request.inputTr31.empty()) {
        const int status = splitKeyBlock(request, *recipients, in, said);
        wipeStack();  // whatever the unwrapping and the split left in stack slots
        return status;
    }
    auto keyText = fromStandardInput ? readKeyText(in) : std::expected<SecretBytes, std::string>(std::move(copied));
    int status = kExitFailure;
    if (request.generate != 0) {
        status = split(request, *recipients, SecretBytes(), said);
    } else if (!keyText) {
        said.onError("key value (-input): " + keyText.error());
    } else if (keyText->empty()) {
        said.onOutput("key value (-input) not specified");
    } else if (auto key = decodeKey(text::asText(*keyText), fromStandardInput || request.laterOptions, said.lines);
               !key) {
        said.onError("key value (-input): " + key.error());
    } else {
        status = split(request, *recipients, std::move(*key), said);
    }
    keyText = SecretBytes();
    wipeStack();  // whatever the reading, the split and the decoding left in stack slots
    return status;
}

// `writable` is `argv` again when its strings may be overwritten, else empty.
int runOn(std::span<const char* const> argv, std::span<char* const> writable, tool::Input& in, tool::Output& out,
          tool::Output& err) {
    const std::string_view program = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
    const auto args = argv.empty() ? argv : argv.subspan(1);
    const auto request = readRequest(args);
    if (!request) {
        const int status =
            tool::answerOptionFailure(keysplitOptions(), request.error(), kProgramName, program, out, err);
        constexpr std::string_view kSecretOptions[] = {"input"};
        if (auto recorded = custody::recordOptionFailure(kProgramName, args, request.error(), kSecretOptions);
            !recorded)
            static_cast<void>(err.write(std::string(kProgramName) + ": " + recorded.error() + "\n"));
        return status;
    }
    if (request->ignoredOptions) warnOfIgnored(*request->ignoredOptions, err);
    tool::warnIfSecretMemoryUnlocked(kProgramName, err);
    // From here on the key's text lives only in locked memory: copied out of the arguments,
    // which are overwritten at once, before any file is opened or library loaded (a key file
    // may take long to read, a prompt longer), or read from standard input. "-" is looked at
    // first: it is overwritten too. The record keeps the arguments as shown, secrets left out.
    const bool fromStandardInput = request->input == kFromStandardInput;
    SecretBytes copied;
    if (!fromStandardInput) copied.assign(request->input.begin(), request->input.end());
    std::vector<std::string> shown;
    if (request->record) shown = tool::argumentsShown(args, request->keyTexts, request->optionWords, "<ignored>");
    tool::scrubArguments(writable, request->keyTexts);

    // The record is judged before anything else: a ceremony that cannot be recorded does not
    // start, and one that can is started in it before any key is read or drawn.
    custody::RunRecorder recorder;
    if (request->record) {
        auto opened = custody::RunRecorder::open(*request->record, kProgramName, std::move(shown));
        if (!opened) {
            static_cast<void>(err.write(std::string(kProgramName) + ": " + opened.error() + "\n"));
            return kExitFailure;
        }
        // Every line of the run carries the plan; a malformed one is refused with the ceremony's options.
        if (request->recordPlan)
            if (auto plan = custody::recordPlanOf(*request->recordPlan)) opened->record().plan = std::move(*plan);
        if (auto started = opened->start(); !started) {
            static_cast<void>(err.write(std::string(kProgramName) + ": " + started.error() + "\n"));
            return kExitFailure;
        }
        recorder = std::move(*opened);
    }

    // A run with something to take back meets a closed pipe as a write error, as it does a
    // full disk.
    if (request->record || !request->forms.empty()) tool::ignoreClosedPipes();
    tool::Lines lines(out);
    const int status = runCeremony(*request, fromStandardInput, std::move(copied), in, Said{lines, err, recorder});
    if (recorder.active()) return recorder.end(kProgramName, status, lines, err);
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
