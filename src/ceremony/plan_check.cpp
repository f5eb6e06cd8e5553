/*
 * Walks a plan from top to bottom and builds a report of two parts: summary text for a reader, and
 * a list of faults tied to the plan's lines. The record and the people come first, then the split
 * if the plan has a key, then the load with its deliveries. A failed check records a fault and the
 * walk goes on to the next item, so one run can gather several faults. Both parts grow in shared
 * state, so the order of the calls is the order of the text. The plan must already have passed the
 * reader, because its optional parts are used here without a second test.
 */
#include "ceremony/plan_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "custody/form_files.hpp"
#include "custody/key_file.hpp"
#include "custody/key_wrap.hpp"
#include "custody/openpgp.hpp"
#include "custody/pkcs11_load.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/key_block.hpp"
#include "text/hex.hpp"

namespace keysplit::ceremony {
namespace {

// Masks off the file type bits that stat puts above the permissions, so 0100644 becomes "0644". At
// most four digits are left, which fit the buffer with their terminator.
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Two upper-case digits for each byte, high half first: 0x3F gives index 3 and index 15, so "3F".
std::string kcvText(const Kcv& kcv) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : kcv) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Puts a space before each group of four but the first: "ABCDEF" becomes "ABCD EF". It is for
// display; comparisons use the ungrouped text.
std::string grouped(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 4) out += (i == 0 ? "" : " ") + hex.substr(i, 4);
    return out;
}

// State for one pass over one plan. It keeps a reference to the plan, which has to outlive it, and
// run() moves the report out at its end, so an instance serves for a single run.
class Checker {
public:
    explicit Checker(const Plan& plan) : plan_(plan) {}

    CheckReport run() {
        line("Plan     : " + plan_.path + "  SHA-256 " + plan_.sha256);
        line("Ceremony : " + plan_.ceremony.value + ", " + plan_.date.value + ", " + plan_.place.value + " (" +
             std::string(nameOf(plan_.mode.value)) + ", " + (plan_.paper.value == Paper::a4 ? "A4" : "Letter") + ")");
        if (plan_.image) line("Image    : SHA-256 " + plan_.image->value);
        // The record and the people are checked for every plan. The split and the load depend on
        // their own parts, so a plan with both goes through both here.
        record();
        people();
        if (plan_.key) split();
        if (plan_.load) load();
        // The count has to come last, when all the checks above have had their chance to add a
        // fault.
        line(report_.faults.empty() ? "No fault found."
                                    : std::to_string(report_.faults.size()) +
                                          (report_.faults.size() == 1 ? " fault found." : " faults found."));
        // A member is not moved by a plain return, so without std::move the whole report would be
        // copied.
        return std::move(report_);
    }

private:
    void line(const std::string& text) { report_.summary += text + "\n"; }

    // Records the fault and does not stop anything: the caller decides whether to return. Its text
    // goes into the list alone; the summary shows just the final count.
    void fault(int lineNumber, std::string key, std::string reason) {
        report_.faults.push_back({plan_.path, lineNumber, std::move(key), std::move(reason)});
    }

    // A file anyone but its owner could change is no safe input to a ceremony.
    bool safeFile(const At<std::string>& file, const std::string& key) {
        struct stat st {};
        const std::string path = plan_.resolve(file.value);
        // stat follows symbolic links, so the mode tested below is that of the file the link leads
        // to.
        if (::stat(path.c_str(), &st) != 0) {
            fault(file.line, key, file.value + ": " + std::strerror(errno));
            return false;
        }
        // 022 is the write bit of the group and of others. Mode 0644 passes, while 0664 leaves 020
        // and is a fault. Being readable by others is accepted, since these files hold no secret.
        if ((st.st_mode & 022) != 0) {
            fault(file.line, key,
                  file.value + " can be changed by its group or others (mode " + octal(st.st_mode) + "); chmod go-w " +
                      file.value);
            return false;
        }
        return true;
    }

    // A file holding a secret: the owner's alone. Its content is not read.
    bool privateFile(const At<std::string>& file, const std::string& key) {
        const std::string path = plan_.resolve(file.value);
        // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer, and
        // O_NOCTTY keeps a terminal from becoming the controlling one. The check then works on the
        // descriptor, so it concerns the very file that was opened and not whatever the path names
        // a moment later.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            fault(file.line, key, file.value + ": " + std::strerror(errno));
            return false;
        }
        const auto checked = custody::checkPrivateFile(fd, file.value);
        ::close(fd);
        if (!checked) fault(file.line, key, checked.error());
        return checked.has_value();
    }

    // A record that does not exist yet is no fault. One that does must pass the test for private
    // files, and the size from stat is shown so that a reader can see there is something in it
    // already.
    void record() {
        const std::string path = plan_.resolve(plan_.record.value);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            line("Record   : " + plan_.record.value + " (new: the first run makes it)");
            return;
        }
        if (privateFile(plan_.record, "record"))
            line("Record   : " + plan_.record.value + " (exists, " + std::to_string(st.st_size) +
                 " bytes: the runs append to it)");
    }

    void people() {
        line("");
        line("People");
        for (const Person& p : plan_.people) {
            std::string text = "  " + std::string(nameOf(p.role.value));
            if (p.letter) text += " " + std::string(1, p.letter->value);
            // Pads the role to 17 columns so that the names line up. The max matters: resize alone
            // would cut a longer text short.
            text.resize(std::max<std::size_t>(text.size(), 17), ' ');
            text += p.name.value;
            line(text);
            if (p.openpgp) openpgp(p);
        }
    }

    // Three steps, each needing the one before: the file's mode, then loading the key, then
    // comparing its fingerprint. The summary line appears only when all three pass.
    void openpgp(const Person& p) {
        // The index comes from the address of p, so p must be a reference to an element of
        // plan_.people and not a copy. The third person has offset 2 and is named people[3],
        // counting from 1 as the plan's faults do.
        const std::string key = "people[" + std::to_string(&p - plan_.people.data() + 1) + "].openpgp";
        if (!safeFile(*p.openpgp, key)) return;
        auto recipient = custody::OpenPgpRecipient::load(plan_.resolve(p.openpgp->value));
        if (!recipient) {
            fault(p.openpgp->line, key, p.openpgp->value + ": " + recipient.error());
            return;
        }
        // An exact text comparison, which relies on the plan's fingerprint being upper-case hex
        // without spaces. A plan that gives no fingerprint skips it, and the summary then leaves
        // out "as the plan says". The fault points at the fingerprint's line, not at the key
        // file's.
        if (p.fingerprint && p.fingerprint->value != recipient->fingerprint()) {
            fault(p.fingerprint->line, "people[" + std::to_string(&p - plan_.people.data() + 1) + "].fingerprint",
                  "the key in " + p.openpgp->value + " is " + grouped(recipient->fingerprint()) + ", not " +
                      grouped(p.fingerprint->value));
            return;
        }
        line("                   OpenPGP " + grouped(recipient->fingerprint()) + " (" + p.openpgp->value + ")" +
             (p.fingerprint ? ", as the plan says," : ",") + " can encrypt");
    }

    // Needs both the key and the custody part. For a key that is not generated, the block and KBPK
    // files must be set too, as they are dereferenced untested.
    void split() {
        const KeyPart& key = *plan_.key;
        const CustodyPart& custody = *plan_.custody;
        line("");
        line("Split");
        if (key.source.value == KeySource::generate) {
            line("  key      : \"" + key.label.value + "\", " + key.type.value + " " +
                 std::to_string(key.length.value) + " bytes, drawn in the program");
        } else {
            line("  key      : \"" + key.label.value + "\", from the TR-31 key block " + key.block->value);
            if (safeFile(*key.block, "key.block")) {
                // The first byte of a TR-31 key block is its version, and it tells which cipher
                // the KBPK's check value is computed with: 'B' gives TDES, 'D' gives AES. If the
                // byte cannot be read, the 'D' set here stands.
                char version = 'D';
                const int fd = ::open(plan_.resolve(key.block->value).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
                if (fd >= 0) {
                    char first = 0;
                    if (::read(fd, &first, 1) == 1) version = first;
                    ::close(fd);
                }
                kbpk(*key.kbpk, "key.kbpk", version == 'B' || version == 'A' ? KeyType::des : KeyType::aes);
            }
        }
        std::string how;
        switch (custody.scheme.value) {
            case Scheme::xorAll:
                // The number here is the count of custodians, not the threshold, since every
                // component is needed. The other two schemes show both, such as "any 3 of 5".
                how = "XOR components, all " + std::to_string(plan_.custodians().size()) + " needed";
                break;
            case Scheme::shamir:
                how = "Shamir shares, any " + std::to_string(custody.threshold.value) + " of " +
                      std::to_string(plan_.custodians().size());
                break;
            case Scheme::xorSets:
                how = "sets of XOR components, any " + std::to_string(custody.threshold.value) + " of " +
                      std::to_string(plan_.custodians().size());
                break;
        }
        line("  custody  : " + how + (custody.bags.value ? ", each form in a numbered bag" : ""));
        formsFolder();
    }

    // Where the split writes the forms: the ceremony's own folder, private and empty.
    void formsFolder() {
        // The tests run from the general to the particular: the folder exists, is a folder, is
        // private, is empty, and takes the forms. Each returns on a fault, because the later ones
        // would make no sense or only repeat it.
        const CustodyPart& custody = *plan_.custody;
        const std::string path = plan_.resolve(custody.forms.value);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            fault(custody.forms.line, "custody.forms",
                  custody.forms.value + ": " + std::strerror(errno) + " (mkdir -m 700 " + custody.forms.value + ")");
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            fault(custody.forms.line, "custody.forms", custody.forms.value + " is not a folder");
            return;
        }
        // 077 covers every permission of the group and of others: 0700 passes, while 0750 leaves
        // 050 and fails. The owner is compared with the effective user, the identity that file
        // access goes by.
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            fault(custody.forms.line, "custody.forms",
                  custody.forms.value + " is not private (mode " + octal(st.st_mode) +
                      (st.st_uid != ::geteuid() ? ", another user's" : "") + "); chmod 700 " + custody.forms.value);
            return;
        }
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            fault(custody.forms.line, "custody.forms", custody.forms.value + ": " + std::strerror(errno));
            return;
        }
        std::vector<std::string> found;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // readdir also returns the folder itself and its parent, which would make an empty
            // folder look full.
            if (name != "." && name != "..") found.push_back(name);
        }
        ::closedir(dir);
        if (!found.empty()) {
            // readdir promises no order, so sorting makes the entry named in the fault the same
            // from run to run. With three entries the fault names the first and adds "and 2 more".
            std::ranges::sort(found);
            fault(custody.forms.line, "custody.forms",
                  custody.forms.value + " is not empty: it holds " + found.front() +
                      (found.size() > 1 ? " and " + std::to_string(found.size() - 1) + " more" : ""));
            return;
        }
        // The file names expected for the forms: custodian A gives "A.txt.asc" with an OpenPGP key
        // and "A.txt" without. formsThere() builds the same names, so the two must change
        // together.
        std::vector<std::string> names;
        for (const Person* p : plan_.custodians())
            names.push_back(std::string(1, p->letter->value) + (p->openpgp ? ".txt.asc" : ".txt"));
        if (auto writable = custody::checkFormDirectory(path, names); !writable) {
            fault(custody.forms.line, "custody.forms", writable.error());
            return;
        }
        line("  forms    : " + custody.forms.value + " (private, empty)");
    }

    // Unlike the other private files in the split, this one has its content read, and only after
    // its mode has passed. The key itself never reaches the report, just its two check values.
    void kbpk(const At<std::string>& file, const std::string& key, KeyType type) {
        if (!privateFile(file, key)) return;
        const auto value = custody::readKeyFile(plan_.resolve(file.value));
        if (!value) {
            fault(file.line, key, value.error());
            return;
        }
        const auto cmac = computeKcv(*value, type, KcvMethod::cmac);
        const auto ecb = computeKcv(*value, type, KcvMethod::ecb);
        // Both check values must come out. A failure is reported as the file not holding a key of
        // the expected type.
        if (!cmac || !ecb) {
            fault(file.line, key,
                  file.value + ": not a " + std::string(type == KeyType::aes ? "AES" : "TDES") + " key");
            return;
        }
        line("  KBPK     : " + file.value + " (private), KCV " + kcvText(*cmac) + " (CMAC), " + kcvText(*ecb) +
             " (ECB)");
    }

    void load() {
        const LoadPart& load = *plan_.load;
        line("");
        line("Load");
        std::string who;
        // Every letter present must belong to a custodian of the plan, because the result of the
        // lookup is dereferenced at once. The reader checks this.
        for (char letter : load.present.value)
            who += (who.empty() ? "" : ", ") + std::string(1, letter) + " " + plan_.custodian(letter)->name.value;
        line("  present  : " + who +
             (load.input.value == LoadInput::sealedForms ? " (their forms, opened into one pipe)"
                                                         : " (typed at the terminal)"));
        // With a key in the plan, the split comes first and its folder has to be empty now, so
        // looking for forms would contradict formsFolder(). Typed input needs no form files at
        // all.
        if (!plan_.key && load.input.value == LoadInput::sealedForms) formsThere();
        for (std::size_t i = 0; i < load.deliver.size(); ++i) {
            const Delivery& d = load.deliver[i];
            // Counted from 1, so the first delivery is load.deliver[1], the same name that the
            // reader's tables give it.
            const std::string key = "load.deliver[" + std::to_string(i + 1) + "]";
            switch (d.to) {
                case DeliverTo::pkcs11:
                    token(d, key);
                    break;
                case DeliverTo::tr31:
                    keyBlock(d, key);
                    break;
                case DeliverTo::wrap:
                    wrap(d, key);
                    break;
            }
        }
    }

    // A load of its own: the forms of the custodians present are already there.
    void formsThere() {
        // Goes through all the letters without stopping, so two missing forms give two faults,
        // both on the line of the list of custodians present.
        for (char letter : plan_.load->present.value) {
            const Person* p = plan_.custodian(letter);
            const std::string name =
                plan_.custody->forms.value + "/" + std::string(1, letter) + (p->openpgp ? ".txt.asc" : ".txt");
            struct stat st {};
            if (::stat(plan_.resolve(name).c_str(), &st) != 0)
                fault(plan_.load->present.line, "load.present", "form " + name + ": " + std::strerror(errno));
        }
    }

    void token(const Delivery& d, const std::string& key) {
        // The result is kept instead of returning on it: a faulty PIN file has its own fault, and
        // the module and the token are still checked. The last line then merely leaves out the PIN
        // file.
        const bool pinPrivate = privateFile(d.pinFile, key + ".pin-file");
        // A PKCS#11 module is a shared library whose code runs in this process once loaded, so its
        // mode has to be checked before it is opened below. The label and the usage are tested in
        // between, as they need no module.
        if (!safeFile(d.module, key + ".module")) return;
        if (auto label = custody::checkKeyLabel(d.label.value); !label) {
            fault(d.label.line, key + ".label", "key label " + label.error());
            return;
        }
        if (d.usage)
            if (auto usage = custody::parseKeyUsage(d.usage->value); !usage) {
                fault(d.usage->line, key + ".usage", usage.error());
                return;
            }
        auto loader = custody::TokenLoader::open(plan_.resolve(d.module.value));
        if (!loader) {
            fault(d.module.line, key + ".module", loader.error());
            return;
        }
        const auto slots = loader->slots();
        if (!slots) {
            fault(d.module.line, key + ".module", slots.error());
            return;
        }
        // Empty slots and tokens not yet initialised are passed over. Exactly one match is needed:
        // with none there is nowhere to load the key, and with two the label would not say which
        // token is meant.
        const auto found = std::ranges::count_if(*slots, [&](const custody::TokenSlot& s) {
            return s.present && s.initialised && s.label == d.token.value;
        });
        if (found != 1) {
            fault(d.token.line, key + ".token",
                  found == 0 ? "no initialised token labelled \"" + d.token.value + "\" in " + d.module.value
                             : std::to_string(found) + " tokens labelled \"" + d.token.value + "\" in " +
                                   d.module.value + "; give each a label of its own");
            return;
        }
        line("  pkcs11   : token \"" + d.token.value + "\" reachable through " + d.module.value + "; key \"" +
             d.label.value + "\"" + (pinPrivate ? ", PIN file " + d.pinFile.value + " (private)" : ""));
    }

    // The header comes first because its version decides both the KBPK's type and the test of the
    // KBPK against it. The tr31 line is written before the KBPK is looked at, so it can stand in
    // the summary even when the KBPK has a fault.
    void keyBlock(const Delivery& d, const std::string& key) {
        const auto header = checkKeyBlockHeader(d.header.value);
        if (!header) {
            fault(d.header.line, key + ".header", header.error());
            return;
        }
        const KeyType type = header->version == 'B' || header->version == 'A' ? KeyType::des : KeyType::aes;
        std::string blocks;
        for (const auto& b : d.blocks) blocks += (blocks.empty() ? "" : ", ") + b.value;
        line("  tr31     : header " + d.header.value + (blocks.empty() ? "" : ", blocks " + blocks));
        if (!privateFile(d.kbpk, key + ".kbpk")) return;
        const auto value = custody::readKeyFile(plan_.resolve(d.kbpk.value));
        if (!value) {
            fault(d.kbpk.line, key + ".kbpk", value.error());
            return;
        }
        // This test needs the parsed header as well as the key, which is why the KBPK is handled
        // here and not by kbpk().
        if (auto fits = checkKeyBlockProtectionKey(*header, *value); !fits) {
            fault(d.kbpk.line, key + ".kbpk", "KBPK " + d.kbpk.value + ": " + fits.error());
            return;
        }
        const auto cmac = computeKcv(*value, type, KcvMethod::cmac);
        const auto ecb = computeKcv(*value, type, KcvMethod::ecb);
        if (cmac && ecb)
            line("  KBPK     : " + d.kbpk.value + " (private), KCV " + kcvText(*cmac) + " (CMAC), " + kcvText(*ecb) +
                 " (ECB)");
    }

    void wrap(const Delivery& d, const std::string& key) {
        if (!safeFile(d.key, key + ".key")) return;
        const auto bytes = readFile(plan_.resolve(d.key.value));
        if (!bytes) {
            fault(d.key.line, key + ".key", d.key.value + ": " + bytes.error());
            return;
        }
        // Starts out holding an empty key, not an error, so both branches below must assign it
        // before it is tested.
        std::expected<custody::WrappingKey, std::string> wrapping;
        // A CA in the plan means the key file is a certificate to be read together with that CA;
        // otherwise it is read as a bare public key. The certificate reader has an error type of
        // its own, so its message is taken out to fit the common result.
        if (d.ca) {
            const auto ca = readFile(plan_.resolve(d.ca->value));
            if (!ca) {
                fault(d.ca->line, key + ".ca", d.ca->value + ": " + ca.error());
                return;
            }
            auto certified = custody::readWrappingCertificate(*bytes, *ca);
            if (certified)
                wrapping = std::move(*certified);
            else
                wrapping = std::unexpected(std::move(certified.error().message));
        } else {
            wrapping = custody::readWrappingKey(*bytes);
        }
        if (!wrapping) {
            fault(d.key.line, key + ".key", d.key.value + ": " + wrapping.error());
            return;
        }
        // Tested last, once the key is known to be usable; the fault goes to the output's line.
        if (auto out = custody::checkOutputFile(plan_.resolve(d.out.value)); !out) {
            fault(d.out.line, key + ".out", out.error());
            return;
        }
        line("  wrap     : " + d.service.value + ", RSA-" + std::to_string(wrapping->bits) + " key " + d.key.value +
             (wrapping->subject.empty() ? "" : " (" + wrapping->subject + ")") + " -> " + d.out.value + " (new)");
    }

    // Reads a whole file of up to 1 MiB, or gives the reason as text without the file's name,
    // which the caller puts in front.
    static std::expected<std::vector<std::uint8_t>, std::string> readFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal can interrupt a read before any byte has arrived; that is no failure, so
            // the read is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // close may change errno, so the read's own error is saved first.
                const int error = errno;
                ::close(fd);
                return std::unexpected(std::string(std::strerror(error)));
            }
            if (n == 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
            // Tested after each piece, so a source that never ends is stopped too. A file of
            // exactly 1048576 bytes passes, and at most one 8192-byte buffer is held beyond the
            // limit.
            if (bytes.size() > (1U << 20)) {
                ::close(fd);
                return std::unexpected(std::string("larger than 1 MiB"));
            }
        }
        ::close(fd);
        return bytes;
    }

    const Plan& plan_;
    CheckReport report_;
};

}  // namespace

// Each call makes a fresh Checker, so no fault carries over from one plan to the next. Faults come
// back as data in the report, and an empty list means that none was found.
CheckReport checkPlan(const Plan& plan) {
    return Checker(plan).run();
}

}  // namespace keysplit::ceremony
