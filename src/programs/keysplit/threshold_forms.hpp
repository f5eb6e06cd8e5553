// The forms of threshold custody: one per custodian, each saying the scheme, K and N, whose
// form it is, its share (x) or XOR components with their KCVs, the key's KCV in both methods
// where they differ, and in words what happens next.
#pragma once

#include <string_view>
#include <vector>

#include "custody/form_files.hpp"
#include "forms.hpp"
#include "threshold_codes.hpp"

namespace keysplit::split {

// One form per custodian, "A.txt", "B.txt", ..., each plain text of at most 80 columns:
//   # keysplit key share form: for its custodian's eyes only
//   # Key:         <label>                      (when there is one)
//   # Scheme:      shamir, any 3 of 5
//   # Custodian:   B, share x = 2               (XOR sets: "B, components 1 and 3")
//   # Key type:    AES, 16 bytes
//   <the key block's lines, for a key taken from one>
//   # Parity:      odd                          (XOR components with odd parity, or Shamir
//                                               shares of a DES key of odd parity)
//   # KCV method:  CMAC
//   # Share KCV:   SHA-256                      (Shamir shares of a DES key: ShareKcv::sha256)
//   # ECB KCV:     9F1E2D                       (the key's, when the method is CMAC)
//   # Created:, # Made by:
//   # Any 3 of the custodians A, B, C, D, E form the key; this is B's share.
//   then "  B Share: <hex in groups of four>" and "  B KCV : <hex>" (Shamir), or for each
//   component held "  1 Part: ...", "  1 Held: B, C", "  1 KCV : ..." (XOR sets); "Key KCV : ",
//   and the lines for the custodian's name, signature and date. Each form lives in wiped memory.
// `header` gives the label, key type and length, parity, ECB KCV, creation time and tool; its
// MAC is unused.
std::vector<custody::FormFile> buildThresholdForms(const ThresholdCodes& codes, const FormHeader& header);

}  // namespace keysplit::split
