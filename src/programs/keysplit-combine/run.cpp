#include "run.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "custody/record.hpp"
#include "custody/record_check.hpp"
#include "options.hpp"
#include "pkcs11_output.hpp"
#include "session.hpp"
#include "tool/arguments.hpp"
#include "tool/exit_status.hpp"
#include "tool/held_signals.hpp"
#include "tool/option_answer.hpp"
#include "tool/process.hpp"
#include "tool/secret_input.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::combine {
namespace {

constexpr std::string_view kProgramName = "keysplit-combine";

int combine(const Settings& settings, tool::Input& in, Streams streams) {
    if (!settings.files.empty()) {
        // Read as lines, a terminal would show the components typed: they are asked for
        // only when standard input is the whole input.
        if (in.isTerminal() && std::ranges::find(settings.files, "-") != settings.files.end()) {
            return fail(streams, "standard input is a terminal: components are typed there without file operands");
        }
        if (settings.receipt) return receiptPiped(settings, in, streams);
        return combineFiles(settings, in, streams);
    }
    tool::LineReader reader(in);
    if (in.isTerminal() && settings.receipt) return receiptAtTerminal(settings, in, reader, streams);
    if (in.isTerminal()) return combineAtTerminal(settings, in, reader, streams);
    if (settings.receipt) return receiptPiped(settings, in, streams);
    return combinePiped(settings, reader, streams);
}

// -check-record: the record checked (its chain, its unended runs, its head if given);
// nothing else is done.
int checkRecord(const Request& request, std::string_view program, tool::Output& out, tool::Output& err) {
    if (!request.checkRecordAlone)
        return tool::answerOptionFailure(
            combineOptions(),
            {.message = "record check (-check-record) takes no other option but -record-head, and no file"},
            kProgramName, program, out, err);
    if (request.recordHead &&
        (request.recordHead->size() != 64 || !std::ranges::all_of(*request.recordHead, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         })))
        return tool::answerOptionFailure(
            combineOptions(), {.message = "record head (-record-head) must be a SHA-256: 64 hexadecimal digits"},
            kProgramName, program, out, err);
    const auto checked = custody::checkRecord(*request.checkRecord, request.recordHead);
    if (!checked) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + checked.error() + "\n"));
        return tool::kExitFailure;
    }
    tool::Lines lines(out);
    lines.print(custody::formatRecordCheck(*request.checkRecord, *checked, request.recordHead.has_value()));
    return tool::finishRun(kProgramName, tool::kExitSuccess, lines, err);
}

// -pkcs11-list: the module's slots and tokens, listed; nothing else is done.
int listTokens(const Request& request, std::string_view program, tool::Output& out, tool::Output& err) {
    if (request.token.module.empty() || !request.pkcs11ListAlone)
        return tool::answerOptionFailure(
            combineOptions(),
            {.message = "token list (-pkcs11-list) needs -pkcs11-module and takes no other option or file"},
            kProgramName, program, out, err);
    const auto list = tokenList(request.token.module);
    if (!list) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + list.error() + "\n"));
        return tool::kExitFailure;
    }
    tool::Lines lines(out);
    lines.print(*list);
    return tool::finishRun(kProgramName, tool::kExitSuccess, lines, err);
}

// The run once its record, if any, is open: every outcome is told to `recorder`; the report
// goes to `lines`.
int combineRecorded(const Request& request, std::string_view program, tool::Input& in, tool::Output& out,
                    tool::Output& err, tool::Lines& lines, custody::RunRecorder& recorder) {
    // The IV's warning lines, the same as keysplit's, go with the other messages.
    tool::Lines warnings(err);
    auto settings = readSettings(request, warnings);
    if (!settings) {
        recorder.record().failure = settings.error().message;
        return tool::answerOptionFailure(combineOptions(), settings.error(), kProgramName, program, out, err);
    }
    // Typed at a terminal, components come without forms: the options must say it all.
    if (in.isTerminal() && settings->files.empty())
        if (auto checks = checkSpecOf(settings->given); !checks) {
            recorder.record().failure = checks.error();
            return tool::answerOptionFailure(combineOptions(), {false, checks.error()}, kProgramName, program, out,
                                             err);
        }
    // A run with something to take back meets a closed pipe as a write error, as it does a
    // full disk.
    if (recorder.active() || settings->token || settings->wrap || settings->keyBlock || settings->printKey)
        tool::ignoreClosedPipes();
    // Started in the record before any key (a KBPK, a PIN, a component) is read, with the
    // token the key is to go to: a run that never ends shows there, and where it was going.
    if (auto started = settings->token
                           ? recorder.start(settings->token->target.tokenLabel, settings->token->target.keyLabel)
                           : recorder.start();
        !started) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + started.error() + "\n"));
        return tool::kExitFailure;
    }
    custody::RunRecord& record = recorder.record();
    const auto keyType = settings->given.keyType ? std::optional(settings->given.keyType->value) : std::nullopt;
    record.keyType = keyType;
    if (settings->given.kcvMethod) record.kcvMethod = settings->given.kcvMethod->value;

    tool::warnIfSecretMemoryUnlocked(kProgramName, err);
    const Streams streams{lines, err, recorder};
    // The KBPK is read before any component is: a custodian should not type a component in vain.
    // (Ceremony code is called only for its ceremony: a plain run never maps it in.)
    if (settings->keyBlock)
        if (auto loaded = loadKeyBlockKey(settings->keyBlock, keyType, tool::sys::now()); !loaded)
            return fail(streams, loaded.error());
    // So are the wrapping key for a cloud service and the file it goes to.
    if (settings->wrap)
        if (auto prepared = prepareWrap(settings->wrap, keyType); !prepared) return fail(streams, prepared.error());
    // So are the token, its PIN and the key's label on it.
    if (settings->token)
        if (auto prepared = prepareToken(settings->token, in); !prepared) return fail(streams, prepared.error());

    const int status = combine(*settings, in, streams);
    wipeStack();  // whatever the reading, decoding and check values left in stack slots
    return status;
}

}  // namespace

int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    const std::string_view program = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
    const auto args = argv.empty() ? argv : argv.subspan(1);
    const auto request = readRequest(args);
    if (!request) {
        const int status =
            tool::answerOptionFailure(combineOptions(), request.error(), kProgramName, program, out, err);
        if (auto recorded = custody::recordOptionFailure(kProgramName, args, request.error(), {}); !recorded)
            static_cast<void>(err.write(std::string(kProgramName) + ": " + recorded.error() + "\n"));
        return status;
    }
    if (request->checkRecord) return checkRecord(*request, program, out, err);
    if (request->pkcs11List) return listTokens(*request, program, out, err);

    // The record is judged before anything else: a ceremony that cannot be recorded does not start.
    custody::RunRecorder recorder;
    if (request->record) {
        // No argument is secret (components come from files or standard input), and the
        // operands are the files read.
        auto opened = custody::RunRecorder::open(*request->record, kProgramName, tool::argumentsShown(args, {}, 0, {}));
        if (!opened) {
            static_cast<void>(err.write(std::string(kProgramName) + ": " + opened.error() + "\n"));
            return tool::kExitFailure;
        }
        // Every line of the run carries the plan; a malformed one is refused with the options.
        if (request->recordPlan)
            if (auto plan = custody::recordPlanOf(*request->recordPlan)) opened->record().plan = std::move(*plan);
        recorder = std::move(*opened);
    }
    tool::Lines lines(out);
    const int status = combineRecorded(*request, program, in, out, err, lines, recorder);
    if (recorder.active()) return recorder.end(kProgramName, status, lines, err);
    return tool::finishRun(kProgramName, status, lines, err);
}

}  // namespace keysplit::combine
