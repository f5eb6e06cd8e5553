// A key split for threshold custody, with the check values its report and forms show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"
#include "keysplit/threshold.hpp"

namespace keysplit::split {

struct ThresholdCodes {
    Threshold threshold;
    KeyType keyType;
    KcvMethod method;
    bool oddParity;                          // every byte of every XOR component has odd parity
    std::vector<CustodianShare> custodians;  // A, B, ...
    // Shamir: the KCV of each custodian's share; XOR sets: of each component, by number - 1.
    // A share's KCV is made by `shareKcv`; a component's is that of its bytes taken as a key
    // of the key's type, as an HSM console shows it: a fingerprint that catches a mistyped
    // value, not a key.
    std::vector<Kcv> kcvs;
    std::vector<std::uint16_t> holders;   // XOR sets: who holds each component (xorSetHolders)
    Kcv keyKcv;                           // by `method`
    std::optional<Kcv> keyEcbKcv;         // the key's ECB KCV too, when `method` is CMAC
    std::size_t checkedSets = 0;          // the sets of K that formed the key again (checkEverySet)
    ShareKcv shareKcv = ShareKcv::asKey;  // how the Shamir shares' KCVs are made (shareKcvFor)
    bool keyOddParity = false;            // a DES key of odd parity: its forms say so, and the key formed is checked

    // Component `number` (from 1) of an XOR-set split: its first holder's copy.
    const SecretBytes& component(std::size_t number) const;
};

// "shamir, any 3 of 5": what the report's and the forms' Scheme line say.
std::string schemeLine(const Threshold& threshold);

// "B, C": the custodians of `mask` (bit 0 for A).
std::string holderList(std::uint16_t mask);

// "Checked : every 3 of 5 form the key (10 sets)": the report's last line.
std::string checkedLine(const ThresholdCodes& codes);

// The report: an empty line; "Scheme  : shamir, any 3 of 5"; "Shares  : KCV by SHA-256"
// when the shares' KCVs are made so (ShareKcv::sha256); then for Shamir, for each
// custodian, "  A Share: <hex>" (or "  A Form: <path>" when `formPaths` has one for it) and
// "  A KCV : <hex>"; for XOR sets, each custodian's form line when there are forms, then for
// each component "  1 Part: <hex>" (without forms), "  1 Held: B, C" and "  1 KCV : <hex>";
// then "Key KCV : <hex>"; last "Checked : every 3 of 5 form the key (10 sets)". Made in wiped memory, sized once.
SecretBytes formatThresholdReport(const ThresholdCodes& codes, std::span<const std::string> formPaths);

}  // namespace keysplit::split
